/*
 * Converts log records into JSON payloads and hands them to an emit function that delivers them to
 * the page. Text, timestamp and level number are built by separate functions, and the sink itself
 * only filters, reads the clock and swallows failures.
 */
#include "src/lib/log_layer.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

namespace palomire {

namespace {

std::uint8_t level_number(platform::log::Level level) {
  switch (level) {
    case platform::log::Level::Trace:
      return 1;
    case platform::log::Level::Debug:
      return 2;
    case platform::log::Level::Info:
      return 3;
    case platform::log::Level::Warn:
      return 4;
    case platform::log::Level::Error:
      return 5;
  }
  // Reached only by a value outside the enum, which counts as an error rather than going
  // unnoticed.
  return 5;
}

}  // namespace

std::string log_record_text(const platform::log::Record& record) {
  std::string message = record.message;
  std::string fields;
  for (const platform::log::Field& field : record.fields) {
    if (field.name == "message") {
      // With message "a" and the fields x=1, message=b, y=2 the result is "b (x=1, y=2)".
      message = field.value;
      continue;
    }
    if (!fields.empty()) fields += ", ";
    fields += field.name + "=" + field.value;
  }
  return fields.empty() ? message : message + " (" + fields + ")";
}

std::string log_timestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // The variant with a caller's buffer is needed because records may be written from several
  // threads at once.
  localtime_r(&seconds, &local);
  // The remainder keeps the part below a second: 61234 ms since the epoch gives 234.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", std::string_view{text, length}, millis < 0 ? millis + 1000 : millis);
}

nlohmann::ordered_json log_record_payload(const platform::log::Record& record,
                                          std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["level"] = level_number(record.level);
  payload["message"] = log_record_text(record);
  payload["target"] = record.target;
  payload["timestamp"] = log_timestamp(now);
  return payload;
}

// Clock and payload are evaluated inside the try block, so a failure while building the payload is
// dropped like a failed emit.
void FrontendLogLayer::write(const platform::log::Record& record) {
  if (record.level == platform::log::Level::Trace) return;  // the layer's own DEBUG filter
  try {
    emit_(kLogRecordEvent, log_record_payload(record, clock_()));
  } catch (const std::exception&) {
    // Dropped on purpose: logging the failure would feed this layer again.
  }
}

}  // namespace palomire
