#include "corvane/util/error.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"

namespace corvane {

namespace {

using platform::report::debug_quoted;

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++index;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - index < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[index + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    index += length;
  }
  return true;
}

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
    case Kind::TethraError:
      return tethra::tethra_error_display(*tethra_);
  }
  return {};
}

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

std::string HttpErrorFormatter::operator()(const platform::http::HttpError& error) const {
  std::string text = error.message + "\n";
  for (const std::string& cause : error.causes) text += "Caused by: " + cause + "\n";
  return text;
}

std::string SensitivePlistAttachment::text() const {
  // Read at every rendering so that a change of the variable applies to reports made earlier.
  const char* value = std::getenv("DEBUG_SENSITIVE");
  if (value != nullptr && valid_utf8(value)) {
    return platform::plist::describe(platform::plist::Value(dictionary_)) + "\n";
  }
  return std::string(kSensitivePlaceholder);
}

void install_error_report_hooks() {
  platform::report::HookSet hooks = platform::report::HookSet::defaults();
  hooks.format<platform::http::HttpError>(HttpErrorFormatter{});
  if (!platform::report::install_hooks(std::move(hooks))) {
    throw platform::report::Report(platform::report::HooksAlreadyInstalled{})
        .push_context(kHooksInstallFailed);
  }
}

}  // namespace corvane
