// Shared pieces of the pairing tests: an application handle with a test dialog backend, a log
// capture, and the simulated phones' records. Test-only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/shell/app.hpp"
#include "src/lib/app_error.hpp"
#include "src/lib/states.hpp"
#include "tethra/tests/support/phone_suite.hpp"

namespace palomire::testing {

// Runs posted work at once on the posting thread, which is never the main thread: commands that
// wait for a dialog can be called straight from a test.
class InlineExecutor final : public platform::shell::Executor {
 public:
  void post(std::function<void()> work) override { work(); }
  bool on_main_thread() const override { return false; }
};

// The save dialog answers with `answer`; every request is kept.
class TestDialogs final : public platform::shell::Dialogs {
 public:
  void open_file(platform::shell::OpenDialogOptions,
                 std::function<void(std::vector<std::filesystem::path>)> done) override {
    done({});
  }
  void save_file(platform::shell::SaveDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    saves.push_back(std::move(options));
    done(answer);
  }
  void ask(std::string, std::string, std::function<void(bool)> done) override { done(false); }
  void message(std::string, std::string, std::function<void()> done) override { done(); }

  std::optional<std::filesystem::path> answer;
  std::vector<platform::shell::SaveDialogOptions> saves;
};

// An application handle with the three states registered and the test dialogs; what the bridge
// sends to the page is kept as the decoded messages.
struct TestApp {
  TestApp() { register_states(handle); }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  DeviceState& devices() const { return handle.state<DeviceState>(); }
  CancelState& cancels() const { return handle.state<CancelState>(); }
  std::vector<nlohmann::ordered_json> page_messages() const {
    const std::lock_guard guard(mutex);
    return messages;
  }

  std::shared_ptr<InlineExecutor> executor = std::make_shared<InlineExecutor>();
  std::shared_ptr<TestDialogs> dialogs = std::make_shared<TestDialogs>();
  mutable std::mutex mutex;
  std::vector<nlohmann::ordered_json> messages;
  std::shared_ptr<platform::shell::Bridge> bridge = std::make_shared<platform::shell::Bridge>(
      *executor,
      [this](const std::string& script) {
        const auto open = script.find('(');
        const std::lock_guard guard(mutex);
        messages.push_back(nlohmann::ordered_json::parse(script.substr(open + 1, script.size() - open - 3)));
      },
      platform::shell::PermissionSet{});
  platform::shell::AppHandle handle{bridge, std::make_shared<platform::shell::StateRegistry>(), dialogs,
                                    executor};
};

// Records of one target at `level` and above, while it lives.
class LogCapture {
 public:
  LogCapture(std::string target, platform::log::Level level)
      : sink_(std::make_shared<Sink>(std::move(target))), id_(platform::log::install_sink(sink_, level)) {}
  ~LogCapture() { platform::log::remove_sink(id_); }
  std::vector<std::pair<platform::log::Level, std::string>> records() const {
    const std::lock_guard guard(sink_->mutex);
    return sink_->records;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [level, message] : records()) out.push_back(message);
    return out;
  }

 private:
  struct Sink final : platform::log::Sink {
    explicit Sink(std::string wanted) : target(std::move(wanted)) {}
    void write(const platform::log::Record& record) override {
      if (record.target != target) return;
      const std::lock_guard guard(mutex);
      records.emplace_back(record.level, record.message);
    }
    std::string target;
    mutable std::mutex mutex;
    std::vector<std::pair<platform::log::Level, std::string>> records;
  };
  std::shared_ptr<Sink> sink_;
  platform::log::SinkId id_;
};

using tethra::testing::PhoneSuite;

inline AppError app_error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppError";
  return AppError::misc("none");
}

// The property-list bodies of one service's requests to one phone, in order.
inline std::vector<platform::plist::Dictionary> requests(const tethra::testing::PhoneSim& sim,
                                                         const std::string& service,
                                                         const std::string& udid) {
  std::vector<platform::plist::Dictionary> out;
  for (const nlohmann::json& entry : sim.records(service)) {
    if (entry.value("phone", udid) != udid || !entry.contains("body")) continue;
    auto value = platform::plist::parse_xml(entry["body"].get<std::string>());
    if (auto* dictionary = value.as_dictionary()) out.push_back(std::move(*dictionary));
  }
  return out;
}

// Waits (without a time limit of its own; ctest's applies) until `ready` holds.
inline void wait_until(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace palomire::testing
