// Base64 with the standard alphabet and "=" padding. Decoding stays with each format, as they
// differ in what they skip and how strictly they read the padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padded Base64 text of `bytes`, without line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The six-bit value of a symbol of the alphabet; -1 for any other character ("=" included).
int base64_value(char symbol);

}  // namespace platform::text
