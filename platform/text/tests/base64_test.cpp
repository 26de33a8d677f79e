/*
 * Checks the encoder against known pairs covering each tail length, and the symbol lookup against
 * the alphabet itself.
 */
#include "platform/text/base64.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// The span borrows the text, which must outlive it; the string literals used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
  }
  // These bytes split into 62, 63, 62, 63, reaching the last two symbols, which the text cases
  // never produce.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, ValueOfEachSymbol) {
  for (std::size_t index = 0; index < kBase64Alphabet.size(); ++index) {
    SCOPED_TRACE(kBase64Alphabet[index]);
    EXPECT_EQ(base64_value(kBase64Alphabet[index]), static_cast<int>(index));
  }
  // '\0' must miss too: the alphabet view ends before the literal's terminator.
  for (const char other : {'=', '-', '_', ' ', '\n', '\0', '\xFF'}) {
    SCOPED_TRACE(static_cast<int>(other));
    EXPECT_EQ(base64_value(other), -1);
  }
}

}  // namespace
}  // namespace platform::text
