/*
 * Checks the two account prompts that block a worker thread until the page answers an event. A
 * test starts the callback on its own thread, pumps the page until the question shows up, emits
 * the answer and pumps again until the callback returns. The order matters, because an answer
 * emitted before the question has no one waiting for it. Both prompts also take a time limit, and
 * running past it ends in a report instead of a value.
 */
#include "src/account/prompts.hpp"

#include <future>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"
#include "src/tests/test_page.hpp"

namespace palomire {
namespace {

using namespace std::chrono_literals;
using testing::TestPage;

corvane::TwoFactorInfo question() {
  corvane::TwoFactorInfo info;
  info.numbers = {{"+1 (•••) •••-••12", "12", "sms", 1}};
  return info;
}

// The code prompt's outcome: the code, or the failure's text.
std::string ask_code(TestPage& page, std::chrono::milliseconds wait, const std::function<void()>& answer) {
  // Questions from earlier calls stay in the page's list, so the wait below looks for one more
  // than before. This lets a test ask twice on the same page.
  const std::size_t before = page.events(kTwoFactorRequired).size();
  // The callback blocks until it is answered, so it gets its own thread while this one keeps the
  // page running.
  auto asked = std::async(std::launch::async, [&] {
    try {
      return two_factor_callback(page.app, wait)(question())->code;
    } catch (const platform::report::Report& report) {
      return "failed: " + report.root().context->text();
    }
  });
  page.pump_until([&] { return page.events(kTwoFactorRequired).size() > before; });
  answer();
  // A wait of zero just polls the future, so the page's events are still handled while the
  // callback finishes.
  page.pump_until([&] { return asked.wait_for(0ms) == std::future_status::ready; });
  return asked.get();
}

TEST(TwoFactorPrompt, TakesTheFirstAnswerWithoutItsQuotes) {
  struct Case {
    std::string payload;
    std::string code;
  };
  // The payload is not decoded as JSON; just the outer quotes are taken off. So null becomes the
  // text "null", and an escaped quote inside keeps its backslash.
  const Case cases[] = {{R"("123456")", "123456"}, {"null", "null"}, {R"("")", ""}, {R"("a\"b")", R"(a\"b)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TestPage page;
    page.listen(kTwoFactorRequired);
    EXPECT_EQ(ask_code(page, 30s,
                       [&] {
                         page.emit(kTwoFactorReceived, c.payload);
                         // The second answer must be ignored: the code stays the first one.
                         page.emit(kTwoFactorReceived, R"("999999")");  // a doubled answer
                       }),
              c.code);
    const auto asked = page.events(kTwoFactorRequired);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].dump(), corvane::two_factor_info_json(question()));
  }
}

TEST(TwoFactorPrompt, NoAnswerInTimeFailsAndALateOneChangesNothing) {
  TestPage page;
  page.listen(kTwoFactorRequired);
  // The answer function does nothing, so the 100 ms run out and the callback fails.
  EXPECT_EQ(ask_code(page, 100ms, [] {}), "failed: timed out waiting on channel");
  page.emit(kTwoFactorReceived, R"("123456")");  // nobody waits any more
  // The next question gets its own answer, not the late one.
  EXPECT_EQ(ask_code(page, 30s, [&] { page.emit(kTwoFactorReceived, R"("654321")"); }), "654321");
}

TEST(MaxCertsPrompt, SendsTheCertificatesAndReadsTheAnswer) {
  struct Case {
    std::string payload;
    std::optional<std::vector<std::string>> serials;
  };
  // A null answer gives no list, while [] gives an empty one, and callers can tell the two apart.
  // Spaces around the array are allowed. An array with a number in it, or an object, is treated
  // like null and not as an error.
  const Case cases[] = {{"null", std::nullopt},
                        {"[]", std::vector<std::string>{}},
                        {R"( ["1A2B"] )", std::vector<std::string>{"1A2B"}},
                        {R"([1])", std::nullopt},
                        {R"({"serial":"1A2B"})", std::nullopt}};
  // The machine name is left unset, and the page receives it as null instead of missing the key.
  corvane::DevelopmentCertificate certificate;
  certificate.name = "Apple Development: Test";
  certificate.certificate_id = "CERT1";
  certificate.serial_number = "1A2B";
  certificate.machine_id = "MACHINE";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TestPage page;
    page.listen(kMaxCertsReached);
    auto asked = std::async(std::launch::async, [&] { return max_certs_callback(page.app, 30s)({certificate}); });
    page.pump_until([&] { return !page.events(kMaxCertsReached).empty(); });
    page.emit(kMaxCertsResponse, c.payload);
    page.pump_until([&] { return asked.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(asked.get(), c.serials);
    EXPECT_EQ(page.events(kMaxCertsReached)[0].dump(),
              R"([{"name":"Apple Development: Test","certificateId":"CERT1","serialNumber":"1A2B",)"
              R"("machineName":null,"machineId":"MACHINE"}])");
  }
}

TEST(MaxCertsPrompt, NoAnswerInTimeFails) {
  TestPage page;
  try {
    // The callback runs on this thread with nobody pumping the page, so the time limit alone has
    // to end the wait.
    max_certs_callback(page.app, 50ms)({});
    ADD_FAILURE() << "answered";
  } catch (const platform::report::Report& report) {
    EXPECT_EQ(report.root().context->text(), kPromptTimedOut);
  }
}

}  // namespace
}  // namespace palomire
