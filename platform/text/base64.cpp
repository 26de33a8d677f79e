/*
 * Splits every three bytes into four six-bit values, highest bits first, and looks each up in the
 * alphabet, while base64_value searches the same string for the way back.
 */
#include "platform/text/base64.hpp"

namespace platform::text {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; bytes.size() - at >= 3; at += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(group >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" (0x66) gives 0x660000, values 25 and 32, so "Zg==".
    const std::uint32_t group =
        (std::uint32_t{bytes[at]} << 16) | (rest == 2 ? std::uint32_t{bytes[at + 1]} << 8 : 0);
    out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

int base64_value(char symbol) {
  const std::size_t position = kBase64Alphabet.find(symbol);
  return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

}  // namespace platform::text
