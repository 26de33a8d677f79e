// The events of one running operation: "operation_" + id, each telling that a step started,
// finished or failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/lib/app_error.hpp"

namespace palomire {

class Operation {
 public:
  // Delivers one event; throws std::exception when it cannot.
  using Emit = std::function<void(std::string event, nlohmann::ordered_json payload)>;

  Operation(std::string id, Emit emit) : id_(std::move(id)), emit_(std::move(emit)) {}

  // Each throws AppError OperationUpdate when the event cannot be emitted.
  void emit_operation_started(std::string_view step);
  void emit_operation_finished(std::string_view step);
  void emit_operation_next(std::string_view finished, std::string_view next);
  // Announces the failure with a copy of `error` and gives the error back to be thrown; when the
  // announcement itself fails, the OperationUpdate error takes its place.
  AppError emit_operation_failed(std::string_view step, AppError error);

  // Runs `work`; an AppError it throws is announced as the step's failure and thrown on.
  template <class Work>
  auto emit_operation_failed_if_err(std::string_view step, Work&& work) {
    try {
      return std::forward<Work>(work)();
    } catch (AppError& error) {
      throw emit_operation_failed(step, std::move(error));
    }
  }

 private:
  void emit(std::string_view update_type, std::string_view step, nlohmann::ordered_json details);

  std::string id_;
  Emit emit_;
};

}  // namespace palomire
