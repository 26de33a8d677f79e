// Forwards every log record to the page as the event "log-record".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"

namespace palomire {

inline constexpr const char* kLogRecordEvent = "log-record";

// The text the page shows for a record: its message (a field named "message" replaces it, the
// last one winning), then " (" and the other fields as name=value joined with ", " and ")".
std::string log_record_text(const platform::log::Record& record);

// "%Y-%m-%d %H:%M:%S" and three digits of milliseconds, local time, no zone.
std::string log_timestamp(std::chrono::system_clock::time_point time);

// {level (1 trace .. 5 error), message, target, timestamp}.
nlohmann::ordered_json log_record_payload(const platform::log::Record& record,
                                          std::chrono::system_clock::time_point now);

class FrontendLogLayer final : public platform::log::Sink {
 public:
  // `emit` sends one event to every window; it must be callable from any thread and never log.
  using Emit = std::function<void(std::string event, nlohmann::ordered_json payload)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit FrontendLogLayer(Emit emit, Clock clock = &std::chrono::system_clock::now)
      : emit_(std::move(emit)), clock_(std::move(clock)) {}

  // Runs on the thread that wrote the record. A failed emit is dropped: nothing is retried
  // and nothing is logged, so a closing window never loops back into the log.
  void write(const platform::log::Record& record) override;

 private:
  Emit emit_;
  Clock clock_;
};

}  // namespace palomire
