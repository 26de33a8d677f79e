/*
 * Checks UTF-8 validation against well-formed text and several kinds of broken sequences, each
 * case named so that a failure shows which one it was.
 */
#include "tethra/text.hpp"

#include <gtest/gtest.h>

namespace tethra {
namespace {

TEST(Utf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool valid;
  };
  // The case that is cut short holds the first two bytes of the three-byte E2 82 AC from the valid
  // case.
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
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace tethra
