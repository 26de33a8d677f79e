/*
 * Tests the helpers around the GrandSlam sign-in without a server: masking addresses, reading
 * status and resync replies, building client data and headers, finding URL bag entries and
 * prefixing URLs. Replies are dictionaries written out in the tests, and failures are judged by
 * the text of the Report or of the SideloadError inside it. Masking depends on an environment
 * variable, which the whole process shares, so the test that sets it also removes it at the end.
 */
#include "corvane/auth/grandslam.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "corvane/anisette/data.hpp"
#include "corvane/auth/middleware.hpp"
#include "corvane/util/error.hpp"

namespace corvane {
namespace {

using platform::plist::Data;
using platform::plist::Dictionary;

// The first @ ends the local part, so first@second@x keeps second@x. Three or more characters keep
// their first and last, one or two keep only the first, and text without an @ is hidden
// completely.
TEST(MaskEmail, HidesTheLocalPart) {
  ::unsetenv("DEBUG_SENSITIVE");
  struct Case {
    std::string_view email, masked;
  };
  // The last row begins with a character of two UTF-8 bytes. Masking has to keep it whole; keeping
  // a single byte would leave broken text before the stars.
  const Case cases[] = {
      {"johnny@example.com", "j***y@example.com"},
      {"abc@x.org", "a***c@x.org"},
      {"ab@x.org", "a***@x.org"},
      {"a@x.org", "a***@x.org"},
      {"no-at-sign", "***"},
      {"@x.org", "***@x.org"},
      {"first@second@x", "f***t@second@x"},
      {"\xC3\xA9mile@x", "\xC3\xA9***e@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(mask_email(c.email), c.masked);
  }
  ::setenv("DEBUG_SENSITIVE", "", 1);
  // Setting the variable is what turns masking off; even an empty value does it.
  EXPECT_EQ(mask_email("johnny@example.com"), "johnny@example.com");
  ::setenv("DEBUG_SENSITIVE", "\xFF", 1);  // not valid text: masking stays on
  EXPECT_EQ(mask_email("johnny@example.com"), "j***y@example.com");
  ::unsetenv("DEBUG_SENSITIVE");
}

// Prefers the SideloadError's own text and falls back to the whole report, so an unexpected error
// is readable when the comparison fails. "passed" means that nothing was thrown.
std::string status_failure(Dictionary reply) {
  try {
    check_grandslam_status(std::move(reply));
  } catch (const platform::report::Report& report) {
    const auto* error = report.find<SideloadError>();
    return error ? error->display() : report.text();
  }
  return "passed";
}

// With a Status dictionary, ec and em come from there; without one, or when Status is of another
// type, they come from the top level. The string "-1" passes because only an integer counts, and
// an em that is missing or no string becomes "Unknown error".
TEST(CheckGrandSlamStatus, FailsOnlyOnANonZeroIntegerEc) {
  struct Case {
    std::string_view name;
    Dictionary reply;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"ec in Status", {{"Status", Dictionary{{"ec", -22406}, {"em", "Bad"}}}}, "Auth error -22406: Bad"},
      {"ec at the top without Status", {{"ec", -20209}}, "Auth error -20209: Unknown error"},
      {"Status that is no dictionary", {{"Status", "x"}, {"ec", 5}, {"em", "top"}}, "Auth error 5: top"},
      {"ec zero", {{"Status", Dictionary{{"ec", 0}}}}, "passed"},
      {"ec a string", {{"Status", Dictionary{{"ec", "-1"}}}}, "passed"},
      {"no ec", {{"Status", Dictionary{{"hsc", 200}}}}, "passed"},
      {"em not a string", {{"ec", 7}, {"em", 3}}, "Auth error 7: Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_failure(c.reply), c.outcome);
  }
}

// Both the hsc of 434 and the data must be inside Status. Bytes come back as base64, so abcd gives
// YWJjZA==, while text is returned as it is.
TEST(ResyncMdData, AnswersOnlyForHsc434WithData) {
  struct Case {
    std::string_view name;
    Dictionary reply;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"data value",
       {{"Status", Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", Data{'a', 'b', 'c', 'd'}}}}},
       "YWJjZA=="},
      {"text value", {{"Status", Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", "AAAA"}}}}, "AAAA"},
      {"hsc 409", {{"Status", Dictionary{{"hsc", 409}, {"X-Apple-I-MD-DATA", "AAAA"}}}}, std::nullopt},
      {"434 without data", {{"Status", Dictionary{{"hsc", 434}}}}, std::nullopt},
      {"top level is not consulted", {{"hsc", 434}, {"X-Apple-I-MD-DATA", "AAAA"}}, std::nullopt},
      {"data of another kind",
       {{"Status", Dictionary{{"hsc", 434}, {"X-Apple-I-MD-DATA", 4}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anisette_resync_value(c.reply), c.value);
  }
}

TEST(ClientProvidedData, SixFixedEntriesThenTheAnisetteHeaders) {
  const AnisetteData data{"machine", "otp", "rinfo", "device", {}};
  const Dictionary cpd = build_cpd(data);
  // Six fixed entries and three anisette headers make nine.
  ASSERT_EQ(cpd.size(), 9u);
  const char* fixed[][2] = {{"bootstrap", "true"}, {"icscrec", "true"}, {"loc", "en_US"},
                            {"pbe", "false"},      {"prkgen", "true"},  {"svct", "iCloud"}};
  // Walks the dictionary from its start, so the fixed entries must come first and in this order.
  // Their values are strings, even "true" and "false".
  auto entry = cpd.begin();
  for (const auto& [key, value] : fixed) {
    EXPECT_EQ(entry->first, key);
    EXPECT_EQ(*entry->second.as_string(), value);
    ++entry;
  }
  EXPECT_EQ(*cpd.find("X-Apple-I-MD-M")->as_string(), "machine");
  EXPECT_EQ(*cpd.find("X-Apple-I-MD")->as_string(), "otp");
  EXPECT_EQ(*cpd.find("X-Mme-Device-Id")->as_string(), "device");
}

// The headers are compared as a list, so their order counts too. The json flag changes
// Content-Type and Accept and nothing else.
TEST(GsHeaders, StandardSetInOrder) {
  const GrandSlamClient client("info", "agent", {}, std::make_shared<const platform::http::Client>(),
                               "https://h");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    const auto headers = gs_headers(client, json);
    const std::string type = json ? "application/json" : "text/x-xml-plist";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", type},
        {"Accept", type},
        {"X-Mme-Client-Info", "info"},
        {"User-Agent", "agent"},
        {"X-Xcode-Version", "27.0 (27A5218g)"},
        {"X-Apple-App-Info", "com.apple.gs.xcode.auth"},
        {"Connection", "close"}};
    EXPECT_EQ(std::vector(headers.begin(), headers.end()), expected);
  }
  // The line feed cannot stand in a header value, so a post with this client info has to fail.
  const GrandSlamClient bad("info\n", "agent", {}, std::make_shared<const platform::http::Client>(),
                            "https://h");
  EXPECT_THROW(gs_post_plist(bad, "https://h/x"), platform::report::Report);
}

// An entry that is present but not a string, here n with the number 1, is reported like a missing
// one. The general text comes first and the key is named further inside the report.
TEST(UrlBagLookup, NamesTheMissingKey) {
  const GrandSlamClient client("i", "a", Dictionary{{"gsService", "https://h/gs"}, {"n", 1}},
                               std::make_shared<const platform::http::Client>(), "https://h");
  EXPECT_EQ(url_bag_lookup(client, "gsService"), "https://h/gs");
  for (const char* key : {"validateCode", "n"}) {
    SCOPED_TRACE(key);
    try {
      url_bag_lookup(client, key);
      ADD_FAILURE();
    } catch (const platform::report::Report& report) {
      EXPECT_EQ(report.root().context->text(), "Unable to find key in URL bag");
      EXPECT_NE(report.text().find(std::string("Plist missing string for key '") + key + "'"),
                std::string::npos);
    }
  }
}

// The separators of the URL are encoded too, so that the whole address fits into one query value
// of the proxy; the characters - _ . ~ stay as they are.
TEST(UrlPrefixMiddleware, PercentEncodesTheWholeUrl) {
  EXPECT_EQ(percent_encode_url("https://gsa.apple.com/a_b-c.d~e?x=1"),
            "https%3A%2F%2Fgsa.apple.com%2Fa_b-c.d~e%3Fx%3D1");
  // Putting this prefix before the encoded address gives no valid URL, so handle must throw before
  // it calls the next step, and reached stays false.
  const UrlPrefixMiddleware bad("not a url/");
  platform::http::Request request{"GET", "https://h/", {}, {}};
  bool reached = false;
  EXPECT_THROW(bad.handle(request,
                          [&](platform::http::Request) {
                            reached = true;
                            return platform::http::Response{};
                          }),
               platform::report::Report);
  EXPECT_FALSE(reached);
  // The encoded address is joined directly to the prefix, so the prefix must end where the value
  // belongs, here right after u=.
  const UrlPrefixMiddleware good("https://proxy.example/fetch?u=");
  std::string sent;
  good.handle(request, [&](platform::http::Request next) {
    sent = next.url;
    return platform::http::Response{};
  });
  EXPECT_EQ(sent, "https://proxy.example/fetch?u=https%3A%2F%2Fh%2F");
}

}  // namespace
}  // namespace corvane
