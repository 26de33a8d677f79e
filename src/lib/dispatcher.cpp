/*
 * Finds the page's command by name in a static table, runs its body and answers the call exactly
 * where the body ends. Inline commands run on the calling thread; the others move the call into a
 * spawned task that owns it from then on. Both ways go through the same function, which turns a
 * returned value into a resolve and the three known exception types into rejects. Argument
 * decoding happens inside the bodies, so a bad argument takes the same path as a failed command.
 */
#include "src/lib/dispatcher.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/report/report.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/account/command_bodies.hpp"
#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "src/lib/error_classification.hpp"
#include "src/pairing/pairing_dispatch.hpp"
#include "src/secure_storage.hpp"
#include "src/sideload/commands.hpp"
#include "src/sideload/companion_operation.hpp"
#include "src/sideload/palomire_operations.hpp"

namespace palomire {

namespace {

// serde-style names of JSON kinds, with the value where it is short.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", platform::report::debug_quoted(value.get_ref<const std::string&>()));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Numbers are written as JSON would write them: 5 compared with an expected boolean gives
      // "invalid type: integer `5`, expected a boolean".
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::array:
      // Arrays and objects are named without their contents, which could be of any length.
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Runs one body and answers its call. Bad arguments are rejected with plain text, application
// errors with the {type, message} object. An exception of another type passes through to the
// caller, and the call is then not answered here.
void run_body(const Command& command, platform::shell::Call& call) {
  Json result;
  try {
    result = command.body(call);
  } catch (const ArgsError& error) {
    call.responder.reject(error.what());
    return;
  } catch (const AppError& error) {
    call.responder.reject(app_error_json(error));
    return;
  } catch (platform::report::Report& report) {
    // A library report that a body let through whole is classified like any other.
    call.responder.reject(app_error_json(app_error_from_report(std::move(report))));
    return;
  }
  // Stands outside the try block so that an exception from answering is not mistaken for a failed
  // body and answered a second time.
  call.responder.resolve(std::move(result));
}

}  // namespace

// A missing "force" of force_disable_keyring reads: invalid args `force` for command
// `force_disable_keyring`: command force_disable_keyring missing required key force.
ArgsError::ArgsError(std::string_view key, std::string_view command, std::string_view reason)
    : std::runtime_error(fmt::format(kInvalidArgsTemplate, key, command, reason)) {}

std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Strict: 1 or "true" is refused, not converted. The exception carries only the reason;
// required_arg and optional_arg catch it and add the key and the command.
bool JsonDecoder::boolean(const Json& value) {
  if (!value.is_boolean()) throw std::invalid_argument(invalid_type_reason(value, "a boolean"));
  return value.get<bool>();
}

std::string JsonDecoder::text(const Json& value) {
  if (!value.is_string()) throw std::invalid_argument(invalid_type_reason(value, "a string"));
  return value.get<std::string>();
}

bool dispatch(std::span<const Command> table, platform::shell::Call& call, const Spawn& spawn) {
  const Command* command = nullptr;
  // The scan does not stop at a match, so with duplicate names the last row wins.
  for (const Command& candidate : table)
    if (candidate.name == call.name) command = &candidate;
  // Must come before the call is moved from, because the caller keeps an unknown call and may
  // still use it.
  if (command == nullptr) return false;
  if (command->runs == Runs::Inline) {
    run_body(*command, call);
    return true;
  }
  // The task owns the call; its responder answers when the body ends (or rejects if the
  // task dies before that).
  auto owned = std::make_shared<platform::shell::Call>(std::move(call));
  // The lambda keeps a bare pointer to the row, so the table must outlive the task; the static
  // table does. The call sits in a shared_ptr because std::function needs a copyable target.
  // Returning true afterwards means the call was taken over, not that it has been answered.
  spawn([command, owned] { run_body(*command, *owned); }, std::string{command->name});
  return true;
}

std::span<const Command> command_table() {
  // Commands whose bodies are not in the program yet are absent and draw "not found".
  static const Command table[] = {
      {"force_disable_keyring", Runs::Inline,
       [](const platform::shell::Call& call) {
         // The argument is decoded before the function is entered, so a bad value changes nothing.
         // The null result is what the page receives on success.
         force_disable_keyring(required_arg(call.args, "force", call.name, JsonDecoder::boolean));
         return Json();
       }},
      {"keyring_available", Runs::Inline,
       [](const platform::shell::Call&) { return Json(keyring_available()); }},
      {"list_devices", Runs::Task, [](const platform::shell::Call&) { return list_devices(); }},
      {"logged_in_as", Runs::Inline, account_commands::logged_in_as},
      {"delete_account", Runs::Inline, account_commands::delete_account},
      {"invalidate_account", Runs::Inline, account_commands::invalidate_account},
      {"reset_anisette_state", Runs::Inline, account_commands::reset_anisette_state},
      {"signing_records", Runs::Inline, account_commands::signing_records},
      {"login_new", Runs::Task, account_commands::login_new},
      {"login_stored", Runs::Task, account_commands::login_stored},
      {"get_certificates", Runs::Task, account_commands::get_certificates},
      {"revoke_certificate", Runs::Task, account_commands::revoke_certificate},
      {"list_app_ids", Runs::Task, account_commands::list_app_ids},
      {"delete_app_id", Runs::Task, account_commands::delete_app_id},
      {"set_selected_device", Runs::Task, set_selected_device_command},
      {"cancel_pairing", Runs::Task, cancel_pairing_command},
      {"installed_pairing_apps", Runs::Task, installed_pairing_apps_command},
      {"place_pairing_cmd", Runs::Task, place_pairing_command},
      {"export_pairing_cmd", Runs::Task, export_pairing_command},
      {"delete_stored_rppairing", Runs::Task, delete_stored_rppairing_command},
      {"has_stored_rppairing", Runs::Task, has_stored_rppairing_command},
      {"sideload_operation", Runs::Task, sideload_operation_command},
      {"install_sidestore_operation", Runs::Task, install_sidestore_operation_command},
      {"install_palomire_operation", Runs::Task, install_palomire_operation_command},
      {"refresh_palomire_operation", Runs::Task, refresh_palomire_operation_command},
  };
  return table;
}

// The spawner is built once, on the first call, and kept for later ones. False is passed on to the
// shell when the name is unknown.
bool invoke_handler(platform::shell::Call& call) {
  static const Spawn spawn = [](std::function<void()> work, std::string name) {
    platform::tasks::spawn(std::move(work), std::move(name));
  };
  return dispatch(command_table(), call, spawn);
}

}  // namespace palomire
