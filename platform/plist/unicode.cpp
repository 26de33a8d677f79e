/*
 * Converts text between UTF-8 and UTF-16 and finds where a byte string stops being well-formed
 * UTF-8. Reading UTF-8 goes through one strict decoder, which both the prefix check and the UTF-16
 * conversion call in a loop until the text ends or a sequence fails. The opposite direction pairs
 * surrogates itself and hands each code point to the UTF-8 encoder. No state is kept between
 * calls, and malformed input yields nullopt or a shorter prefix, never a replacement character.
 */
#include "platform/plist/unicode.hpp"

#include <cstdint>

namespace platform::plist::unicode {
namespace {

// Decodes one code point at `at`, advancing it; nullopt on any malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // `at` must be below text.size(), which both callers' loop conditions ensure.
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text is
  // never read past it.
  if (length > text.size() - at) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t continuation = byte(at + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (continuation & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80. `at` moves only after this
  // test, so on failure it still marks the lead byte, which valid_utf8_prefix returns as the
  // prefix length.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  at += length;
  return code;
}

}  // namespace

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!next_code_point(text, at)) return at;
  }
  return at;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: one to three bytes become one unit, and four bytes become two.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto code = next_code_point(text, at);
    if (!code) return std::nullopt;
    if (*code < 0x10000) {
      out.push_back(static_cast<char16_t>(*code));
    } else {
      // U+1F600 gives offset 0xF600: the top ten bits, 0x3D, make D83D and the low ten, 0x200,
      // make DE00.
      const char32_t offset = *code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one; the bounds test comes first
      // because the high one may be the last unit.
      if (at + 1 >= text.size() || text[at + 1] < 0xDC00 || text[at + 1] > 0xDFFF) return std::nullopt;
      const char32_t code =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at + 1] - 0xDC00);
      append_utf8(out, code);
      // Skips the low half, which would otherwise be refused as unpaired on the next pass.
      ++at;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace platform::plist::unicode
