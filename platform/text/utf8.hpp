// UTF-8 for the whole program: a std::string may hold any bytes, while names, passwords, property
// lists and replies must be Unicode text. Well-formed means no overlong forms, no surrogates and
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

// U+FFFD REPLACEMENT CHARACTER, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);
inline bool valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal ill-formed part (the longest start of a sequence that the
// next byte breaks, or else one byte) replaced by one U+FFFD; well-formed input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// Decodes the code point that starts at `at` and moves `at` past it; nullopt, with `at` unchanged,
// when the bytes there are not one well-formed sequence. `at` must be below `text.size()`.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of `code`, which must be below U+110000 and no surrogate.
void append_utf8(std::string& out, char32_t code);

// nullopt when `text` is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// nullopt when `units` holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace platform::text
