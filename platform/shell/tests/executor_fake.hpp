// Stands in for the GTK loop: posted work runs when the test drains it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "platform/shell/executor.hpp"

namespace platform::shell {

class ManualExecutor : public Executor {
 public:
  void post(std::function<void()> work) override {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void drain() {
    while (true) {
      std::function<void()> work;
      {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// What the page receives, decoded back from the scripts the bridge runs.
struct PageRecorder {
  std::vector<Json> answers;
  std::vector<Json> events;
  std::vector<std::string> order;  // "answer" or "event", as the page saw them
  void run(const std::string& script) {
    const auto open = script.find('(');
    const Json message = Json::parse(script.substr(open + 1, script.size() - open - 3));
    const bool answer = script.starts_with("window.__PALOMIRE_DELIVER__");
    (answer ? answers : events).push_back(message);
    order.push_back(answer ? "answer" : "event");
  }
};

inline Json page_message(int id, std::string_view kind, std::string_view name, std::string payload = "{}") {
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = kind;
  out["name"] = name;
  out["payload"] = std::move(payload);
  return out;
}

}  // namespace platform::shell
