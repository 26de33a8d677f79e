/*
 * Turns PEM text into DER bytes. first_pem_section walks the text from marker to marker and hands
 * the body of the first section with a wanted label to base64_decode, which can also be called by
 * itself. Both keep no state between calls and report bad input by throwing PemError.
 */
#include "tethra/pem.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/text/base64.hpp"

namespace tethra {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  // White space is stripped first, so a group of four may span a line break, and the offset in an
  // error counts symbols, not characters of `text`.
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) symbols.push_back(c);
  if (symbols.size() % 4 != 0) throw PemError("Base64 error: length is not a multiple of 4");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(symbols.size() / 4 * 3);
  for (std::size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    std::array<int, 4> values{};
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = symbols[i + j];
      // Padding is accepted only as the third or fourth symbol of the last group. Once seen,
      // another symbol after it fails: "TQ=A" is refused.
      if (c == '=' && last && j >= 2) {
        ++padding;
        values[j] = 0;
        continue;
      }
      if (padding > 0 || (values[j] = platform::text::base64_value(c)) < 0)
        throw PemError(fmt::format("Base64 error: invalid symbol at offset {}", i + j));
    }
    // Four 6-bit values make 24 bits, and each '=' takes one byte off the end: "TWE=" gives 4D 61.
    const std::uint32_t group =
        static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

PemSection first_pem_section(std::string_view text, std::initializer_list<std::string_view> labels) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) throw PemError("no PEM section found");
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    const std::size_t line_end = text.find('\n', label_start);
    // Without the newline test, a BEGIN line lacking its closing dashes would borrow those of a
    // later line and the label would span lines.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end))
      throw PemError("illegal PEM section start");
    const std::string_view label = text.substr(label_start, label_end - label_start);
    const std::string end_marker = fmt::format("{}{}{}", kEnd, label, kDashes);
    const std::size_t body_start = label_end + kDashes.size();
    const std::size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) throw PemError(fmt::format("PEM section {} has no end marker", label));
    // The search resumes after the end marker, so the body of a skipped section is neither
    // searched nor decoded.
    at = end + end_marker.size();
    for (std::string_view wanted : labels) {
      if (label == wanted)
        return {std::string(label), base64_decode(text.substr(body_start, end - body_start))};
    }
  }
}

}  // namespace tethra
