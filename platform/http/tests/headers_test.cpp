/*
 * Pins down how reply text is decoded, how the charset label is read and how header sets replace
 * and refuse entries. The decoding cases run through one table, each under its own trace name,
 * while the header tests build a small set and inspect what is left in it.
 */
#include "platform/http/headers.hpp"

#include <gtest/gtest.h>

#include "platform/http/error.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

TEST(DecodeText, ChoosesTheCharset) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string_view> charset;
    std::string text;
  };
  // Bodies with zero bytes are built with an explicit length, as a plain literal would end at the
  // first one. "a\xFF" and "b\xC3" are separate literals because b is a hex digit and would be
  // read into the escape.
  const Case cases[] = {
      {"no charset reads UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"latin-1 is converted", "caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"unknown charset falls back to UTF-8", "caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b\xC3",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"overlong form is invalid", "\xC0\xAF", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-16LE byte-order mark wins over the charset", std::string("\xFF\xFEh\0i\0", 6), "iso-8859-1",
       "hi"},
      {"UTF-16BE byte-order mark", std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"lone surrogate in UTF-16", std::string("\xFF\xFE\x00\xD8", 4), std::nullopt, "\xEF\xBF\xBD"},
      {"UTF-8 byte-order mark is dropped", "\xEF\xBB\xBFok", "iso-8859-1", "ok"},
      {"a label with a path is no charset", "caf\xC3\xA9", "../utf-8", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.body, c.charset), c.text);
  }
}

TEST(CharsetOf, ReadsTheParameter) {
  EXPECT_EQ(charset_of("text/x-xml-plist; charset=ISO-8859-1"), "iso-8859-1");
  // Covers three rules at once: the parameter is not the first, its name differs in case, and its
  // value is quoted.
  EXPECT_EQ(charset_of("text/plain;format=flowed; Charset=\"UTF-16\""), "utf-16");
  EXPECT_EQ(charset_of("text/plain"), std::nullopt);
  EXPECT_EQ(charset_of("text/plain; charset="), std::nullopt);
}

TEST(Headers, SetReplacesEveryHeaderOfTheName) {
  Headers headers;
  headers.add("Accept", "a");
  headers.add("X-One", "1");
  headers.add("accept", "b");
  headers.set("ACCEPT", "c");
  ASSERT_EQ(headers.size(), 2u);
  // The stored name keeps the spelling of the first add, not that of the set call.
  EXPECT_EQ(headers.begin()->first, "Accept");
  EXPECT_EQ(headers.get("accept"), "c");
}

TEST(Headers, RefusesControlCharactersWithoutEchoingThem) {
  Headers headers;
  // Tab is the one byte below 0x20 that a value may hold.
  EXPECT_NO_THROW(headers.set("X-Tab", "a\tb"));
  for (std::string_view bad : {std::string_view("line\nfeed"), std::string_view("carriage\r"),
                               std::string_view("nul\0", 4), std::string_view("del\x7F")}) {
    SCOPED_TRACE(bad);
    try {
      headers.set("X-Secret", bad);
      ADD_FAILURE() << "accepted";
    } catch (const report::Report& report) {
      ASSERT_NE(report.find<HttpError>(), nullptr);
      // Comparing the whole message, not a part of it, proves that the refused value is not in it.
      EXPECT_EQ(report.find<HttpError>()->message, "invalid HTTP header value");
    }
  }
  EXPECT_THROW(headers.set("Bad Name", "v"), report::Report);
  // The value is checked before the list changes, so the refused calls must leave no entry behind.
  EXPECT_FALSE(headers.contains("X-Secret"));
}

}  // namespace
}  // namespace platform::http
