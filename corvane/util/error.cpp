/*
 * Turns the library's errors and attachments into report text. An error is rendered either as a
 * readable sentence or as its variant name with its payload, chosen by its kind. Installing the
 * hooks adds the HTTP formatter to the report facility's default set, after which reports use it
 * throughout the process.
 */
#include "corvane/util/error.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"
#include "platform/text/utf8.hpp"

namespace corvane {

namespace {

using platform::report::debug_quoted;

}  // namespace

std::string SideloadError::display() const {
  switch (kind_) {
    case Kind::AuthWithMessage:
      return fmt::format("Auth error {}: {}", code_, message_);
    case Kind::PlistParseError:
      return fmt::format("Plist parse error: {}", message_);
    case Kind::DeveloperError:
      return fmt::format("Developer error {}: {}", code_, message_);
    case Kind::InvalidBundle:
      return fmt::format("Invalid bundle: {}", message_);
    // The wrapped error can be dereferenced unchecked: the constructor is private, and the one
    // factory that sets this kind also supplies the error.
    case Kind::TethraError:
      return tethra::tethra_error_display(*tethra_);
  }
  // The listed kinds have all returned by now. Having no default label lets the compiler warn when
  // a new kind is not handled.
  return {};
}

// Quoting keeps a message distinct from the punctuation around it; codes are printed bare.
std::string SideloadError::debug() const {
  switch (kind_) {
    case Kind::AuthWithMessage:
      return fmt::format("AuthWithMessage({}, {})", code_, debug_quoted(message_));
    case Kind::PlistParseError:
      return fmt::format("PlistParseError({})", debug_quoted(message_));
    case Kind::DeveloperError:
      return fmt::format("DeveloperError({}, {})", code_, debug_quoted(message_));
    case Kind::InvalidBundle:
      return fmt::format("InvalidBundle({})", debug_quoted(message_));
    case Kind::TethraError:
      return fmt::format("TethraError({})", tethra_->debug());
  }
  return {};
}

// A message "m" with causes "a" and "b" gives three lines: "m", "Caused by: a" and "Caused by: b".
// The last line ends with a newline too.
std::string HttpErrorFormatter::operator()(const platform::http::HttpError& error) const {
  std::string text = error.message + "\n";
  for (const std::string& cause : error.causes) text += "Caused by: " + cause + "\n";
  return text;
}

std::string SensitivePlistAttachment::text() const {
  // Read at every rendering so that a change of the variable applies to reports made earlier.
  const char* value = std::getenv("DEBUG_SENSITIVE");
  // An empty value counts as set. A value that is not valid UTF-8 counts as unset, so the contents
  // stay hidden.
  if (value != nullptr && platform::text::valid_utf8(value)) {
    return platform::plist::describe(platform::plist::Value(dictionary_)) + "\n";
  }
  return std::string(kSensitivePlaceholder);
}

void install_error_report_hooks() {
  // Starting from the defaults keeps the formatters already in that set.
  platform::report::HookSet hooks = platform::report::HookSet::defaults();
  hooks.format<platform::http::HttpError>(HttpErrorFormatter{});
  if (!platform::report::install_hooks(std::move(hooks))) {
    throw platform::report::Report(platform::report::HooksAlreadyInstalled{})
        .push_context(kHooksInstallFailed);
  }
}

}  // namespace corvane
