// UTF-8 checks and UTF-8/UTF-16 conversion for the codecs: property-list text is Unicode, while a
// std::string may hold any bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::plist::unicode {

// The length of the longest prefix of `text` that is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view text);
inline bool valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

// Appends the UTF-8 form of a code point below U+110000 that is no surrogate.
void append_utf8(std::string& out, char32_t code);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// nullopt when `text` is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace platform::plist::unicode
