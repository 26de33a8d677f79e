/*
 * Turns the progress of an operation's steps into events with a fixed payload of update type, step
 * and details. The public methods all go through emit, which checks the event name, builds the
 * payload and converts a delivery error into an OperationUpdate AppError.
 */
#include "src/sideload/operation.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace palomire {
namespace {

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

void Operation::emit(std::string_view update_type, std::string_view step, nlohmann::ordered_json details) {
  std::string event = "operation_" + id_;
  // The id "install_palomire" gives "operation_install_palomire", which passes; an id with a space
  // or a dot is refused before anything is delivered.
  if (!valid_event_name(event)) throw AppError::operation_update(fmt::format("invalid event name {}", event));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["updateType"] = update_type;
  payload["stepId"] = step;
  payload["extraDetails"] = std::move(details);
  try {
    emit_(std::move(event), std::move(payload));
  } catch (const std::exception& error) {
    throw AppError::operation_update(error.what());
  }
}

void Operation::emit_operation_started(std::string_view step) {
  emit("started", step, nullptr);
}

void Operation::emit_operation_finished(std::string_view step) {
  emit("finished", step, nullptr);
}

void Operation::emit_operation_next(std::string_view finished, std::string_view next) {
  // If this event cannot be delivered it throws, and the next step is never announced as started.
  emit_operation_finished(finished);
  emit_operation_started(next);
}

AppError Operation::emit_operation_failed(std::string_view step, AppError error) {
  try {
    // The payload is made from a clone so that `error` stays whole for the return below.
    emit("failed", step, app_error_json(clone_app_error(error)));
  } catch (AppError& emit_error) {
    return std::move(emit_error);
  }
  return error;
}

}  // namespace palomire
