// A log sink for tests that keeps the messages it receives, one per line.
#pragma once

#include <mutex>
#include <string>

#include "platform/log/log.hpp"

namespace corvane::sim {

class LogText final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += record.message + "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace corvane::sim
