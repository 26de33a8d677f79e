// The sideloading library's own error, its report formatting hooks and its attachments: a plain text,
// and property-list contents hidden unless DEBUG_SENSITIVE is set.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/error.hpp"
#include "platform/plist/value.hpp"
#include "platform/report/report.hpp"
#include "tethra/error.hpp"

namespace corvane {

class SideloadError {
 public:
  enum class Kind { AuthWithMessage, PlistParseError, DeveloperError, InvalidBundle, TethraError };

  // `code` is a status code of the sign-in service.
  static SideloadError auth_with_message(std::int64_t code, std::string message) {
    return SideloadError(Kind::AuthWithMessage, code, std::move(message), std::nullopt);
  }
  static SideloadError plist_parse_error(std::string message) {
    return SideloadError(Kind::PlistParseError, 0, std::move(message), std::nullopt);
  }
  // `code` is a result code of the developer services.
  static SideloadError developer_error(std::int64_t code, std::string message) {
    return SideloadError(Kind::DeveloperError, code, std::move(message), std::nullopt);
  }
  static SideloadError invalid_bundle(std::string message) {
    return SideloadError(Kind::InvalidBundle, 0, std::move(message), std::nullopt);
  }
  static SideloadError tethra(tethra::TethraError error) {
    return SideloadError(Kind::TethraError, 0, {}, std::move(error));
  }

  Kind kind() const noexcept { return kind_; }
  // The code of AuthWithMessage and DeveloperError; 0 for the others.
  std::int64_t code() const noexcept { return code_; }
  // The message of every kind but TethraError.
  const std::string& message() const noexcept { return message_; }
  // The wrapped device error of the TethraError kind, otherwise nullptr.
  const tethra::TethraError* tethra_error() const noexcept { return tethra_ ? &*tethra_ : nullptr; }

  // "Auth error {}: {}", "Plist parse error: {}", "Developer error {}: {}", "Invalid bundle: {}",
  // or the wrapped device error's own text.
  std::string display() const;
  // The variant name and its payload in parentheses, texts quoted.
  std::string debug() const;

 private:
  SideloadError(Kind kind, std::int64_t code, std::string message, std::optional<tethra::TethraError> error)
      : kind_(kind), code_(code), message_(std::move(message)), tethra_(std::move(error)) {}

  Kind kind_;
  std::int64_t code_;
  std::string message_;
  std::optional<tethra::TethraError> tethra_;
};

inline std::string report_display(const SideloadError& error) {
  return error.display();
}
inline std::string report_debug(const SideloadError& error) {
  return error.debug();
}

// Formats an HTTP-client error as its text and one "Caused by: " line per underlying cause.
struct HttpErrorFormatter {
  std::string operator()(const platform::http::HttpError& error) const;
};

inline constexpr std::string_view kSensitivePlaceholder =
    "<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see contents>\n";

// A text shown as it is, as one line of a report.
class TextAttachment final : public platform::report::Attachment {
 public:
  explicit TextAttachment(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_ + "\n"; }

 private:
  std::string text_;
};

// Holds a copy of a dictionary; shows it only while DEBUG_SENSITIVE is set (read at each rendering).
class SensitivePlistAttachment final : public platform::report::Attachment {
 public:
  explicit SensitivePlistAttachment(platform::plist::Dictionary dictionary)
      : dictionary_(std::move(dictionary)) {}
  std::string text() const override;
  const platform::plist::Dictionary& dictionary() const noexcept { return dictionary_; }

 private:
  platform::plist::Dictionary dictionary_;
};

inline constexpr std::string_view kHooksInstallFailed = "Failed to install error reporting hooks";

// Installs the library's report formatting process-wide. Throws a Report with kHooksInstallFailed
// above the facility's HooksAlreadyInstalled when hooks are installed already; those stay in force.
void install_error_report_hooks();

// Runs one step; a failure below it gets `line` as a new root above it. A device error becomes
// a report node of its own first.
template <class Step>
auto with_context(std::string_view line, Step&& step,
                  std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(step)();
  } catch (platform::report::Report& report) {
    throw std::move(report).push_context(line, where);
  } catch (const tethra::TethraError& error) {
    throw platform::report::Report(error, where).push_context(line, where);
  }
}

}  // namespace corvane
