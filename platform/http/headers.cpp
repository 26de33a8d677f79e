/*
 * Keeps a checked, ordered list of header entries and turns reply bodies into UTF-8 text. Both set
 * and add validate name and value before they touch the list, so a rejected header leaves it
 * unchanged. For text, charset_of takes the label out of a Content-Type value in lower case, and
 * decode_text compares labels in that form. It then picks between the UTF-8 reader, the UTF-16
 * decoder here and the system's iconv, with UTF-8 as the last resort.
 */
#include "platform/http/headers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <iconv.h>

#include "platform/http/error.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"

namespace platform::http {
namespace {

// Maps ASCII letters alone and ignores the locale, unlike std::tolower, so header names compare
// the same everywhere.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling
    // the combined unit.
    const auto a = static_cast<unsigned char>(in[at]);
    const auto b = static_cast<unsigned char>(in[at + 1]);
    return static_cast<std::uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  while (i + 1 < in.size()) {
    const std::uint32_t first = unit(i);
    i += 2;
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (i + 1 < in.size()) {
        // The second unit is only peeked at. Unless it is a low surrogate, i stays put, the lone
        // first unit becomes U+FFFD and the next round decodes the second unit on its own.
        const std::uint32_t second = unit(i);
        if (second >= 0xDC00 && second <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          text::append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
          continue;
        }
      }
      out += text::kReplacementCharacter;
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      out += text::kReplacementCharacter;
    } else {
      text::append_utf8(out, first);
    }
  }
  if (i < in.size()) out += text::kReplacementCharacter;  // odd trailing byte
  return out;
}

// Any other charset the system converter knows; nullopt when it does not know it.
std::optional<std::string> decode_iconv(std::string_view in, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  // iconv's signature wants a non-const pointer, though it does not write to the input.
  char* input = const_cast<char*>(in.data());
  std::size_t input_left = in.size();
  while (input_left > 0) {
    char* output = buffer;
    std::size_t output_left = sizeof buffer;
    const std::size_t result = iconv(converter, &input, &input_left, &output, &output_left);
    // Whatever was converted before an error is kept, so this append comes before the result is
    // examined.
    out.append(buffer, static_cast<std::size_t>(output - buffer));
    if (result == static_cast<std::size_t>(-1)) {
      // The buffer was merely full. It has just been emptied and iconv has advanced input past
      // what it consumed, so the loop can carry on from there.
      if (errno == E2BIG) continue;
      // EILSEQ or a truncated sequence at the end: replace one byte and go on.
      out += text::kReplacementCharacter;
      // iconv leaves input at the start of the bad sequence; skipping a byte guarantees progress,
      // without which the loop would meet the same error for ever.
      ++input;
      --input_left;
      // Null arguments return the converter to its initial shift state, so the bytes after the bad
      // one are read afresh.
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(converter);
  return out;
}

}  // namespace

bool valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; as
    // unsigned they pass. CR and LF are refused because they would end the header line early.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != 0x09) || byte == 0x7F;
  });
}

void check_header_name(std::string_view name) {
  if (!valid_header_name(name)) throw report::Report(HttpError{"invalid HTTP header name", {}, std::nullopt});
}

void check_header_value(std::string_view value) {
  if (!valid_header_value(value))
    throw report::Report(HttpError{"invalid HTTP header value", {}, std::nullopt});
}

void Headers::set(std::string_view name, std::string_view value) {
  check_header_name(name);
  check_header_value(value);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return same_name(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  const auto index = static_cast<std::size_t>(first - entries_.begin());
  // The search for duplicates starts one past the entry just updated. With Accept: a, X-One: 1 and
  // accept: b, setting ACCEPT to c leaves Accept: c and X-One: 1, the first spelling included.
  auto rest = std::remove_if(entries_.begin() + static_cast<std::ptrdiff_t>(index) + 1, entries_.end(),
                             [&](const Entry& e) { return same_name(e.first, name); });
  entries_.erase(rest, entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  check_header_name(name);
  check_header_value(value);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::merge(const Headers& other) {
  // Goes through set, so if other holds a name twice, its last value is the one that stays.
  for (const Entry& entry : other) set(entry.first, entry.second);
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (same_name(entry.first, name)) return entry.second;
  }
  return std::nullopt;
}

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view parameter = content_type.substr(at + 1);
    const std::size_t next = parameter.find(';');
    if (next != std::string_view::npos) parameter = parameter.substr(0, next);
    // Moves to the next semicolon before any continue below. In "text/plain;format=flowed;
    // Charset=x" at is 10 and next is 13, so at becomes 10 + 1 + 13 = 24, the second semicolon.
    at = next == std::string_view::npos ? next : at + 1 + next;
    while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t'))
      parameter.remove_prefix(1);
    while (!parameter.empty() && (parameter.back() == ' ' || parameter.back() == '\t'))
      parameter.remove_suffix(1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !same_name(parameter.substr(0, equals), "charset")) continue;
    std::string_view value = parameter.substr(equals + 1);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string result;
    for (char c : value) result.push_back(lower(c));
    // An empty value, bare or quoted, counts as no charset, and later parameters are not searched.
    if (result.empty()) return std::nullopt;
    return result;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view body, std::optional<std::string_view> charset) {
  // The mark is cut off before decoding, so it does not show up as U+FEFF at the start of the
  // text.
  if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (charset) {
    const std::string name(*charset);
    if (name == "utf-8" || name == "utf8") return text::lossy_utf8(body);
    if (name == "utf-16le") return decode_utf16(body, false);
    // Without a byte-order mark, plain "utf-16" is read as big-endian.
    if (name == "utf-16be" || name == "utf-16") return decode_utf16(body, true);
    // Only plain labels reach the converter; anything else is an unknown charset.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      // Leaving out the slash keeps iconv suffixes such as "//TRANSLIT" from coming in through a
      // reply's label.
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    });
    if (plain) {
      if (auto decoded = decode_iconv(body, name)) return *decoded;
    }
  }
  // Reached without a charset, with a label that is not plain, or with one iconv cannot open.
  return text::lossy_utf8(body);
}

}  // namespace platform::http
