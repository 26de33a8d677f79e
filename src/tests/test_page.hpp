// A page on a real bridge for tests: it listens to events, emits answers and calls commands
// through the program's dispatcher; the test thread plays the main loop by pumping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/tests/executor_fake.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/lib/dispatcher.hpp"

namespace palomire::testing {

class TestPage {
 public:
  TestPage() {
    bridge_->set_invoke_handler([this](platform::shell::Invocation& invocation) {
      platform::shell::Call call{invocation.name, std::move(invocation.args), std::move(invocation.responder), app};
      const bool handled = dispatch(command_table(), call, [](std::function<void()> work, std::string name) {
        platform::tasks::spawn(std::move(work), std::move(name));
      });
      if (!handled) invocation.responder = std::move(call.responder);
      return handled;
    });
  }

  void listen(std::string_view event) { send("listen", event, "null"); }
  // The page emits `event` with the JSON text `payload`.
  void emit(std::string_view event, std::string payload) { send("emit", event, std::move(payload)); }
  // Calls a command; answers come through answer(id).
  int invoke(std::string_view command, const Json& args) { return send("invoke", command, args.dump()); }

  // Runs the main loop's work until `done` holds or `limit` passes; true when it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      executor_->drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The answer {id, ok, value} to a call, or null while none came.
  Json answer(int id) const {
    for (const Json& answer : recorder_.answers)
      if (answer["id"] == id) return answer;
    return nullptr;
  }
  // Pumps until the call is answered (fails the wait after `limit`).
  Json wait_answer(int id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    pump_until([&] { return !answer(id).is_null(); }, limit);
    return answer(id);
  }
  // The payloads of the events named `event` the page received, in order.
  std::vector<Json> events(std::string_view event) const {
    std::vector<Json> found;
    for (const Json& message : recorder_.events)
      if (message["event"] == event) found.push_back(message["payload"]);
    return found;
  }

 private:
  int send(std::string_view kind, std::string_view name, std::string payload) {
    const int id = ++next_id_;
    bridge_->receive(platform::shell::page_message(id, kind, name, std::move(payload)).dump());
    executor_->drain();
    return id;
  }

  std::shared_ptr<platform::shell::ManualExecutor> executor_ = std::make_shared<platform::shell::ManualExecutor>();
  platform::shell::PageRecorder recorder_;
  std::shared_ptr<platform::shell::Bridge> bridge_ = std::make_shared<platform::shell::Bridge>(
      *executor_, [this](const std::string& script) { recorder_.run(script); }, platform::shell::PermissionSet{});
  int next_id_ = 0;

 public:
  platform::shell::AppHandle app{bridge_, std::make_shared<platform::shell::StateRegistry>(), nullptr, executor_};
};

}  // namespace palomire::testing
