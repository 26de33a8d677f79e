#include "platform/text/utf8.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Utf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
      {"0xFF", "a\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstBadSequence) {
  EXPECT_EQ(valid_utf8_prefix(""), 0u);
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9"), 4u);
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\x28"), 2u);
  EXPECT_EQ(valid_utf8_prefix("\xE2\x82\xAC\xE2\x82"), 3u);
  EXPECT_EQ(valid_utf8_prefix(std::string_view("a\0b", 3)), 3u);
  EXPECT_EQ(valid_utf8_prefix("\xF4\x8F\xBF\xBF\xF5"), 4u);
}

TEST(Utf8, NextCodePointDecodesOneSequence) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  const char32_t expected[] = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
  std::size_t at = 0;
  for (const char32_t code : expected) {
    SCOPED_TRACE(at);
    EXPECT_EQ(next_code_point(text, at), code);
  }
  EXPECT_EQ(at, text.size());
  for (const std::string_view bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    SCOPED_TRACE(bad);
    std::size_t start = 0;
    EXPECT_EQ(next_code_point(bad, start), std::nullopt);
    EXPECT_EQ(start, 0u);
  }
}

TEST(Utf8, AsciiIsBytesBelow0x80) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("plain \x7F"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(is_ascii("\x80"));
}

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  const std::string r(kReplacementCharacter);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"well-formed stays", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"lone bytes",
       "a\xFF"
       "b\xC3",
       "a" + r + "b" + r},
      {"cut-short start is one unit",
       "ok\xFF"
       "and\xE2\x82"
       "end",
       "ok" + r + "and" + r + "end"},
      {"cut-short four-byte start", "\xF0\x9F\x98", r},
      {"overlong lead bytes", "\xC0\xAF", r + r},
      {"overlong three: each byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate: each byte", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF: each byte", "\xF4\x90\x80\x80", r + r + r + r},
      {"start broken by a new start", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {"start broken by ascii", "\xE2(", r + "("},
      {"continuations alone", "\x80\xBF", r + r},
      {"already a replacement", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(lossy_utf8(std::span<const std::uint8_t>(bytes)), c.text);
  }
}

TEST(LossyUtf8, OutputIsAlwaysWellFormed) {
  // Every cut of a text with multi-byte sequences, glued to more text.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string glued = text.substr(0, cut) + "|" + text.substr(cut);
    EXPECT_TRUE(valid_utf8(lossy_utf8(glued)));
    EXPECT_TRUE(valid_utf8(lossy_utf8(text.substr(0, cut))));
  }
}

TEST(AppendUtf8, EncodesEachLength) {
  struct Case {
    char32_t code;
    std::string bytes;
  };
  const Case cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code));
    std::string out = "x";
    append_utf8(out, c.code);
    EXPECT_EQ(out, "x" + c.bytes);
    EXPECT_TRUE(valid_utf8(out));
  }
}

TEST(Utf16, ConvertsBothWays) {
  struct Case {
    std::string_view name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two and three bytes", "caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00e9 \u20ac"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, RefusesWhatCannotConvert) {
  EXPECT_EQ(utf8_to_utf16("ok\xFF"), std::nullopt);
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), std::nullopt);
  EXPECT_EQ(utf8_to_utf16("\xE2\x82"), std::nullopt);
  const char16_t lone_high[] = {u'a', 0xD83D};
  const char16_t lone_low[] = {0xDE00, u'a'};
  const char16_t high_then_text[] = {0xD83D, u'a'};
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(lone_high, 2)), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(lone_low, 2)), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(high_then_text, 2)), std::nullopt);
}

}  // namespace
}  // namespace platform::text
