/*
 * Turns an error's kind and texts into the strings that leave the program: the display text, the
 * page's JSON and the log form. One table, indexed by the kind's number, supplies the names and
 * the count of texts, so its rows must stand in the enumerators' order. The constructor fixes the
 * display text once and the JSON reuses it as its message, while the debug form is put together
 * from the kind and the raw texts on each call.
 */
#include "src/lib/app_error.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/report/report.hpp"

namespace palomire {

namespace {

struct KindInfo {
  std::string_view variant;
  std::string_view name;
  int texts;
};

// A new kind needs a row at its enumerator's position and a larger array size. Two swapped rows
// would still compile, but both kinds would then report the other's name and text count.
constexpr std::array<KindInfo, 23> kKinds = {{
    {"MaxApps", "max_apps", 1},
    {"NotEnoughAppIds", "not_enough_app_ids", 1},
    {"DeviceComs", "device_coms", 1},
    {"Underage", "underage", 1},
    {"AccountLocked", "account_locked", 1},
    {"Developer", "developer", 1},
    {"Auth", "auth", 1},
    {"Download", "download", 1},
    {"HouseArrest", "house_arrest", 2},
    {"RemotePairing", "remote_pairing", 1},
    {"LockdownPairing", "lockdown_pairing", 2},
    {"Canceled", "canceled", 1},
    {"OperationUpdate", "operation_update", 1},
    {"DeviceComsWithMessage", "device_coms_with_message", 2},
    {"Usbmuxd", "usbmuxd", 2},
    {"NotLoggedIn", "not_logged_in", 0},
    {"NoDeviceSelected", "no_device_selected", 0},
    {"Anisette", "anisette", 1},
    {"Keyring", "keyring", 1},
    {"KeyringWithMessage", "keyring_with_message", 2},
    {"Storage", "storage", 2},
    {"Misc", "misc", 1},
    {"Filesystem", "filesystem", 2},
}};

const KindInfo& info(AppError::Kind kind) {
  // The index is not checked, so a number cast to Kind must lie between 0 and 22.
  return kKinds[static_cast<std::size_t>(kind)];
}

std::string display_of(AppError::Kind kind, const std::string& first, const std::string& second) {
  using Kind = AppError::Kind;
  switch (kind) {
    case Kind::Canceled:
      return first + " canceled";
    case Kind::OperationUpdate:
      return "Failed to emit status to frontend: " + first;
    case Kind::NotLoggedIn:
      return "Not logged in";
    case Kind::NoDeviceSelected:
      return "No device selected";
    case Kind::KeyringWithMessage:
      return "Keyring error: " + first + " - " + second;
    default:
      // A two-text kind such as Storage with "a" and "b" reads "a: b"; a one-text kind shows its
      // text unchanged. The kinds without texts have their own cases above, since this line would
      // give them an empty string.
      return info(kind).texts == 2 ? first + ": " + second : first;
  }
}

}  // namespace

AppError::AppError(Kind kind, std::string first, std::string second)
    : kind_(kind),
      first_(std::move(first)),
      second_(std::move(second)),
      display_(display_of(kind_, first_, second_)) {}

int text_count(AppError::Kind kind) {
  return info(kind).texts;
}

std::string_view app_error_kind_name(AppError::Kind kind) {
  return info(kind).name;
}

std::string app_error_display(const AppError& error) {
  return error.what();
}

nlohmann::ordered_json app_error_json(const AppError& error) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["type"] = std::string(app_error_kind_name(error.kind()));
  json["message"] = app_error_display(error);
  return json;
}

void to_json(nlohmann::ordered_json& json, const AppError& error) {
  json = app_error_json(error);
}

// The table's text count picks the form: NotLoggedIn prints as the bare variant name without
// parentheses, Misc with one quoted text and Storage with two.
std::string app_error_debug(const AppError& error) {
  const KindInfo& kind = info(error.kind());
  using platform::report::debug_quoted;
  switch (kind.texts) {
    case 0:
      return std::string(kind.variant);
    case 1:
      return fmt::format("{}({})", kind.variant, debug_quoted(error.first()));
    default:
      return fmt::format("{}({}, {})", kind.variant, debug_quoted(error.first()),
                         debug_quoted(error.second()));
  }
}

AppError clone_app_error(const AppError& error) {
  return error;
}

}  // namespace palomire
