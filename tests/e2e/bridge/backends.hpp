// The harness's stand-ins for what the desktop gives the window shell: native dialogs answered
// as the test scripts them, an opener that only records, and the main thread's work queue.
// Test-only.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"
#include "platform/shell/executor.hpp"
#include "platform/shell/plugins.hpp"

namespace palomire::e2e {

using Json = nlohmann::ordered_json;

// One JSON object per line on the standard output, from any thread.
class LineOutput {
 public:
  void line(const Json& message);

 private:
  std::mutex mutex_;
};

// The main thread of the harness: runs posted work in order until stopped.
class LoopExecutor final : public platform::shell::Executor {
 public:
  void post(std::function<void()> work) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Runs posted work until stop(); on the thread that made the executor.
  void run();
  void stop();

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

// Dialogs answered from a script per kind ("open", "save", "ask", "message"): each answer is
// used once, in order. A dialog without a scripted answer is dismissed, as a user would. Every
// dialog is reported with its options, so the test can check what the program asked.
class ScriptedDialogs final : public platform::shell::Dialogs {
 public:
  explicit ScriptedDialogs(LineOutput& output) : output_(output) {}

  // `answer`: open: a path text, a list of them, or null; save: a path text or null;
  // ask: true or false; message: ignored.
  void script(const std::string& kind, Json answer);

  void open_file(platform::shell::OpenDialogOptions options,
                 std::function<void(std::vector<std::filesystem::path>)> done) override;
  void save_file(platform::shell::SaveDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  void ask(std::string title, std::string message, std::function<void(bool)> done) override;
  void message(std::string title, std::string message, std::function<void()> done) override;

 private:
  // The next scripted answer of `kind`, reported together with the dialog's `details`.
  std::optional<Json> next(const std::string& kind, Json details);

  LineOutput& output_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Json>> answers_;
};

// Reports what the page asked to open instead of starting a browser or a file manager.
class RecordingOpener final : public platform::shell::Opener {
 public:
  explicit RecordingOpener(LineOutput& output) : output_(output) {}
  void open_url(const std::string& url) override;
  void reveal(const std::filesystem::path& path) override;

 private:
  LineOutput& output_;
};

}  // namespace palomire::e2e
