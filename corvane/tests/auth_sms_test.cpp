/*
 * Checks how replies to a request for an SMS code are read: which outcome a status and body lead
 * to, how much of a body an error text may show, and how service errors and trusted phone numbers
 * are parsed. One helper builds a challenge body from a few parameters, another turns the result,
 * returned or thrown, into a single string, so a table row can hold any expected outcome as text.
 * Row names go into the trace to tell failing rows apart. The excerpt test changes an environment
 * variable of the whole process, so the order of its steps matters.
 */
#include "corvane/auth/sms.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/auth/grandslam.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

// Used in two ways: pasted unescaped into the challenge body as a JSON array, and parsed alone by
// the trusted number test. The ids 1 and 2 matter, because the challenge rows pick one of them as
// the chosen number.
const char* kNumbers =
    R"([{"numberWithDialCode":"+1 (•••) •••-••12","lastTwoDigits":"12","pushMode":"sms","id":1},
                          {"numberWithDialCode":"+49 ••• •••34","lastTwoDigits":"34","pushMode":"sms","id":2}])";

// The text in extra lands after the closing brace of securityCode, still inside the outer object,
// so it must start with a comma. Doubled braces are fmt's escape for a literal brace.
std::string challenge(std::string_view mode, int length, bool locked, int chosen,
                      std::string_view extra = "") {
  return fmt::format(
      R"({{"mode":"{}","type":"verification","authenticationType":"hsa2","trustedPhoneNumbers":{},
      "trustedPhoneNumber":{{"numberWithDialCode":"x","lastTwoDigits":"12","pushMode":"sms","id":{}}},
      "securityCode":{{"length":{},"tooManyCodesSent":false,"tooManyCodesValidated":false,
      "securityCodeLocked":{},"securityCodeCooldown":false}}{}}})",
      mode, kNumbers, chosen, length, locked ? "true" : "false", extra);
}

// A refusal is thrown rather than returned, so the text of the report's root context stands in for
// the outcome.
std::string outcome_of(long status, const std::string& body, std::uint32_t id) {
  try {
    const SmsRequestOutcome outcome = classify_sms_request_response(status, body, id);
    switch (outcome.kind) {
      case SmsRequestOutcome::Kind::Sent:
        return "Sent";
      case SmsRequestOutcome::Kind::AlreadyActive:
        return "AlreadyActive";
      case SmsRequestOutcome::Kind::ServiceError:
        return "ServiceError " + outcome.error->code;
    }
  } catch (const platform::report::Report& report) {
    return report.root().context->text();
  }
  // The switch has no default, so a kind outside its three cases falls through to here and matches
  // no expected text.
  return "?";
}

TEST(CheckSmsRequestReply, ClassifiesInOrder) {
  const std::string errors = R"({"serviceErrors":[{"code":"-22981","title":"t","message":"m"}]})";
  struct Case {
    std::string_view name;
    long status;
    std::string body;
    std::string outcome;
  };
  // The status is judged first: 201 counts as Sent although the body carries serviceErrors. The
  // seven rows after AlreadyActive each change one thing in that row's input, and each change
  // alone turns it into a failure. Repeating the mode key with the same value is enough.
  const Case cases[] = {
      {"2xx even with serviceErrors", 201, errors, "Sent"},
      {"serviceErrors before the challenge", 412, errors, "ServiceError -22981"},
      {"a running challenge for the number", 412, challenge("sms", 6, false, 1), "AlreadyActive"},
      {"code of length 4", 412, challenge("sms", 4, false, 1),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("sms", 4, false, 1))},
      {"locked code", 412, challenge("sms", 6, true, 1),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("sms", 6, true, 1))},
      {"mode voice", 412, challenge("voice", 6, false, 1),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("voice", 6, false, 1))},
      {"challenge for another number", 412, challenge("sms", 6, false, 2),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("sms", 6, false, 2))},
      {"negative id", 412, challenge("sms", 6, false, -1),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("sms", 6, false, -1))},
      {"duplicate key", 412, challenge("sms", 6, false, 1, R"(,"mode":"sms")"),
       "SMS 2FA request failed with http status 412: " + reply_excerpt(challenge("sms", 6, false, 1, R"(,"mode":"sms")"))},
      {"a challenge with another status", 400, challenge("sms", 6, false, 1),
       "SMS 2FA request failed with http status 400: " + reply_excerpt(challenge("sms", 6, false, 1))},
      {"no JSON", 500, "oops", "SMS 2FA request failed with http status 500: oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id asked for is fixed at 1, so a challenge whose chosen number is 2 or -1 does not count
    // as running for it.
    EXPECT_EQ(outcome_of(c.status, c.body, 1), c.outcome);
  }
}

TEST(ReplyExcerpt, ShowsTheStartOfABodyAndHidesPropertyLists) {
  ::unsetenv("DEBUG_SENSITIVE");
  // CR and LF each become one blank, which keeps the excerpt on one line; the two bytes give two
  // blanks.
  EXPECT_EQ(reply_excerpt("oops\r\n"), "oops  ");
  // The two-byte é starts at the last byte within the limit, so a plain cut would split it. The
  // excerpt drops the whole character instead, and the size it reports is that of the full body,
  // the limit plus 101 bytes.
  const std::string long_body = std::string(kReplyExcerptBytes - 1, 'a') + "\u00e9" + std::string(100, 'b');
  EXPECT_EQ(reply_excerpt(long_body),
            std::string(kReplyExcerptBytes - 1, 'a') + fmt::format("… ({} bytes in all)", long_body.size()));
  const std::string plist = "<?xml version=\"1.0\"?><plist><dict><key>t</key><string>secret</string></dict></plist>";
  EXPECT_EQ(reply_excerpt(plist), fmt::format("<a property list of {} bytes, hidden>", plist.size()));
  ::setenv("DEBUG_SENSITIVE", "1", 1);
  // With the variable set, the same property list is shown in full, so it is read again on a later
  // call and not fixed at the first one.
  EXPECT_EQ(reply_excerpt(plist), plist);
  ::unsetenv("DEBUG_SENSITIVE");
}

TEST(ReadServiceError, TakesTheFirstEntryWithDefaults) {
  EXPECT_FALSE(parse_service_error(R"({"serviceErrors":[]})"));
  EXPECT_FALSE(parse_service_error(R"({"serviceErrors":{}})"));
  EXPECT_FALSE(parse_service_error("not json"));
  // The first entry's code is a number, not a string, so it falls back to the default. The usable
  // second entry is not consulted.
  const auto error = parse_service_error(R"({"serviceErrors":[{"code":5},{"code":"-1","title":"x"}]})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "unknown");
  EXPECT_EQ(error->title, "No title provided");
  EXPECT_EQ(error->message, "No message provided");
  // A submit reply without a service error still has to end in an error, so it throws instead of
  // returning an empty result.
  EXPECT_THROW(parse_sms_submit_error("{}", 401), platform::report::Report);
  EXPECT_EQ(parse_sms_submit_error(R"({"serviceErrors":[{"code":"-21669"}]})", 400).code, "-21669");
}

TEST(ReadTrustedNumbers, ObjectOrArrayFormStrictly) {
  const auto numbers = read_trusted_numbers(json::parse(kNumbers));
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[1].id, 2u);
  // The array form goes by position: number, last two digits, push mode, id.
  EXPECT_EQ(read_trusted_number(json::parse(R"(["+1", "12", "sms", 7])")).id, 7u);

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // The id must fit in 32 unsigned bits: 4294967296 is 2^32, one more than the largest value
  // allowed.
  const Case cases[] = {
      {"missing id", R"({"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c"})",
       "missing field `id`"},
      {"duplicate id", R"({"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":1,"id":2})",
       "duplicate field `id`"},
      {"id too large", R"(["a","b","c",4294967296])",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"short array", R"(["a","b","c"])", "invalid length 3, expected struct TrustedNumber with 4 elements"},
      {"a number", "5", "invalid type: integer `5`, expected struct TrustedNumber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_trusted_number(json::parse(c.text));
      // Reached only when nothing was thrown; without it a row that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const platform::report::Report& report) {
      EXPECT_EQ(report.root().context->text(), c.error);
    }
  }
  EXPECT_THROW(read_trusted_numbers(json::parse("{}")), platform::report::Report);
}

}  // namespace
}  // namespace corvane
