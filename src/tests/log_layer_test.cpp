/*
 * Checks how log records become text and events for the page. log_record_text() joins a record's
 * message with its fields, log_timestamp() formats the local time, and FrontendLogLayer turns a
 * record into a "log-record" event for the emit function it was given. The tests pass in their own
 * emit function, and one also a fixed clock, so that the payload can be checked without a window.
 */
#include "src/lib/log_layer.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace palomire {
namespace {

using platform::log::Field;
using platform::log::Level;
using platform::log::Record;

// The target is the same for all records made here; the emit test looks for it in the payload.
Record record(Level level, std::string message, std::vector<Field> fields = {}) {
  return Record{level, "palomire_setup_lib::account", std::move(message), std::move(fields), {}};
}

TEST(LogRecordText, JoinsMessageAndFields) {
  struct Case {
    const char* name;
    Record record;
    const char* text;
  };
  // A field called "message" replaces the record's own message and is left out of the brackets;
  // with two of them the last one counts. An empty message still leaves the blank before the
  // bracket, and an empty field value prints as "backtrace=".
  const Case cases[] = {
      {"message only", record(Level::Info, "Installing: 10%"), "Installing: 10%"},
      {"two fields", record(Level::Info, "M", {{"percent", "42"}, {"done", "false"}}),
       "M (percent=42, done=false)"},
      {"no message", record(Level::Info, "", {{"a", "1"}}), " (a=1)"},
      {"panic event",
       record(Level::Error, "panic captured",
              {{"thread", "<unnamed>"}, {"location", "src/a.cpp:3"}, {"message", "boom"}, {"backtrace", ""}}),
       "boom (thread=<unnamed>, location=src/a.cpp:3, backtrace=)"},
      {"later message wins", record(Level::Info, "x", {{"message", "first"}, {"message", "second"}}),
       "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_record_text(c.record), c.text);
  }
}

TEST(FrontendLogLayer, EmitsRecordsWithLevelNumbers) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  // The time ends in 7 milliseconds, so the output shows whether they are padded to three digits.
  const auto fixed = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'007}};
  FrontendLogLayer layer(
      [&](std::string event, nlohmann::ordered_json payload) { sent.emplace_back(event, payload); },
      [&] { return fixed; });
  for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    layer.write(record(level, "m"));
  ASSERT_EQ(sent.size(), 4u);  // TRACE never reaches the page
  // The numbers run from 2 for Debug through 3 and 4 to 5 for Error, in the order the records were
  // written.
  int expected = 2;
  for (const auto& [event, payload] : sent) {
    EXPECT_EQ(event, "log-record");
    EXPECT_EQ(payload["level"], expected++);
  }
  const auto& payload = sent[0].second;
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "message", "target", "timestamp"}));
  EXPECT_EQ(payload["target"], "palomire_setup_lib::account");
  const std::string timestamp = payload["timestamp"];
  // Date and hour depend on the time zone of the machine, so just their shape is checked; the
  // milliseconds are the same everywhere.
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.007)"))) << timestamp;
}

TEST(LogTimestamp, LocalTimeWithMillisecondsAndNoZone) {
  const char* saved = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  const auto time = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'007}};
  struct Case {
    const char* zone;
    const char* text;
  };
  // In POSIX zone strings the sign is reversed: "EAST-02" is two hours ahead of UTC, so 22:13:20
  // becomes 00:13:20 of the next day, and "WEST+05" is five hours behind, giving 17:13:20.
  const Case cases[] = {
      {"UTC0", "2023-11-14 22:13:20.007"},
      {"EAST-02", "2023-11-15 00:13:20.007"},
      {"WEST+05", "2023-11-14 17:13:20.007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(log_timestamp(time), c.text);
  }
  if (saved != nullptr)
    ::setenv("TZ", previous.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(FrontendLogLayer, DropsFailedEmits) {
  int attempts = 0;
  FrontendLogLayer layer([&](std::string, nlohmann::ordered_json) {
    ++attempts;
    throw std::runtime_error("no window");
  });
  // A failing emit must not throw into the code that logs, and the count below shows that it is
  // not tried again.
  EXPECT_NO_THROW(layer.write(record(Level::Warn, "closing")));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace palomire
