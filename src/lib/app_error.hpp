// The application's error: the one type with which every command answers the page.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palomire {

// A kind with up to two texts and the display text made from them. The constructor is private, so
// new errors come from the named factories, and each factory's parameters fix how many texts its
// kind takes. It derives from std::exception so that a command body can throw it, yet it is also
// copied and compared like a plain value.
class AppError : public std::exception {
 public:
  // In order; the order is the kind's number.
  enum class Kind {
    // Number 0, which selects the first row of the kind table.
    MaxApps,
    NotEnoughAppIds,
    DeviceComs,
    Underage,
    AccountLocked,
    Developer,
    Auth,
    Download,
    HouseArrest,
    RemotePairing,
    LockdownPairing,
    // The text names what was canceled: "Login" is displayed as "Login canceled".
    Canceled,
    OperationUpdate,
    DeviceComsWithMessage,
    Usbmuxd,
    NotLoggedIn,
    NoDeviceSelected,
    Anisette,
    Keyring,
    // Displayed as "Keyring error: first - second", whereas Keyring shows its single text without
    // a prefix.
    KeyringWithMessage,
    Storage,
    // Also the fallback when a library report has no cause that the classification recognises.
    Misc,
    Filesystem,
  };

  // The one-text factories take the string by value and move it on, so a temporary is not copied.
  // The second text keeps its empty default.
  static AppError max_apps(std::string text) { return AppError(Kind::MaxApps, std::move(text)); }
  static AppError not_enough_app_ids(std::string text) {
    return AppError(Kind::NotEnoughAppIds, std::move(text));
  }
  static AppError device_coms(std::string text) { return AppError(Kind::DeviceComs, std::move(text)); }
  static AppError underage(std::string text) { return AppError(Kind::Underage, std::move(text)); }
  static AppError account_locked(std::string text) { return AppError(Kind::AccountLocked, std::move(text)); }
  static AppError developer(std::string text) { return AppError(Kind::Developer, std::move(text)); }
  static AppError auth(std::string text) { return AppError(Kind::Auth, std::move(text)); }
  static AppError download(std::string text) { return AppError(Kind::Download, std::move(text)); }
  static AppError house_arrest(std::string first, std::string second) {
    return AppError(Kind::HouseArrest, std::move(first), std::move(second));
  }
  static AppError remote_pairing(std::string text) { return AppError(Kind::RemotePairing, std::move(text)); }
  static AppError lockdown_pairing(std::string first, std::string second) {
    return AppError(Kind::LockdownPairing, std::move(first), std::move(second));
  }
  static AppError canceled(std::string text) { return AppError(Kind::Canceled, std::move(text)); }
  static AppError operation_update(std::string text) {
    return AppError(Kind::OperationUpdate, std::move(text));
  }
  static AppError device_coms_with_message(std::string first, std::string second) {
    return AppError(Kind::DeviceComsWithMessage, std::move(first), std::move(second));
  }
  static AppError usbmuxd(std::string first, std::string second) {
    return AppError(Kind::Usbmuxd, std::move(first), std::move(second));
  }
  // With no texts to show, the display is a fixed phrase chosen by the kind alone.
  static AppError not_logged_in() { return AppError(Kind::NotLoggedIn); }
  static AppError no_device_selected() { return AppError(Kind::NoDeviceSelected); }
  static AppError anisette(std::string text) { return AppError(Kind::Anisette, std::move(text)); }
  static AppError keyring(std::string text) { return AppError(Kind::Keyring, std::move(text)); }
  static AppError keyring_with_message(std::string first, std::string second) {
    return AppError(Kind::KeyringWithMessage, std::move(first), std::move(second));
  }
  static AppError storage(std::string first, std::string second) {
    return AppError(Kind::Storage, std::move(first), std::move(second));
  }
  static AppError misc(std::string text) { return AppError(Kind::Misc, std::move(text)); }
  static AppError filesystem(std::string first, std::string second) {
    return AppError(Kind::Filesystem, std::move(first), std::move(second));
  }

  Kind kind() const noexcept { return kind_; }
  // The texts the kind carries (none, one or two); unused ones are empty.
  const std::string& first() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }

  // The text was built in the constructor, so nothing is allocated here and noexcept holds. The
  // pointer is good only while this object lives and is not assigned to.
  const char* what() const noexcept override { return display_.c_str(); }

  // The display text is left out because it follows entirely from the three members compared.
  friend bool operator==(const AppError& a, const AppError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  // Does not check that the number of texts suits the kind; the factories see to that.
  explicit AppError(Kind kind, std::string first = {}, std::string second = {});

  // Members are initialised in the order declared here. The display text is computed from the
  // three members before it, so it must stay last; moved up, it would read strings that do not
  // exist yet.
  Kind kind_;
  std::string first_;
  std::string second_;
  std::string display_;
};

// The number of texts a kind carries: 0, 1 or 2.
int text_count(AppError::Kind kind);
// The name the page receives ("max_apps", "not_logged_in", ...).
std::string_view app_error_kind_name(AppError::Kind kind);
// The same text as what(), but as an owned string that may outlive the error.
std::string app_error_display(const AppError& error);
// {"type": kind name, "message": display text}, in that order.
nlohmann::ordered_json app_error_json(const AppError& error);
// The variant name and its texts, quoted, in parentheses (for log lines).
std::string app_error_debug(const AppError& error);
// A full copy, display text included, that shares nothing with its source.
AppError clone_app_error(const AppError& error);

// Lets nlohmann serialise an AppError directly.
void to_json(nlohmann::ordered_json& json, const AppError& error);

}  // namespace palomire
