// What the program's code sees of the window shell: the application handle with its events,
// its registered states and its native dialogs, and the calls that reach the command handler.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/shell/bridge.hpp"

namespace platform::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "ipa", "plist"
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// Native dialogs. Called on the main thread; each answers through its callback, once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open_file(OpenDialogOptions options,
                         std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  virtual void save_file(SaveDialogOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void ask(std::string title, std::string message, std::function<void(bool yes)> done) = 0;
  virtual void message(std::string title, std::string message, std::function<void()> done) = 0;
};

// The states the setup hook registers, looked up by type.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    const std::lock_guard lock(mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
      throw std::logic_error("a state of this type is registered already");
  }
  // Throws std::logic_error when no state of type T was registered.
  template <class T>
  T& get() const {
    const std::lock_guard lock(mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) throw std::logic_error("state used before it was registered");
    return *std::any_cast<const std::shared_ptr<T>&>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> states_;
};

// A cheap, copyable handle to the running application; usable from any thread.
class AppHandle {
 public:
  AppHandle(std::shared_ptr<Bridge> bridge, std::shared_ptr<StateRegistry> states,
            std::shared_ptr<Dialogs> dialogs, std::shared_ptr<Executor> executor)
      : bridge_(std::move(bridge)),
        states_(std::move(states)),
        dialogs_(std::move(dialogs)),
        executor_(std::move(executor)) {}

  // To the page and to the program's listeners; never blocks.
  void emit(std::string event, Json payload) const { bridge_->emit(std::move(event), std::move(payload)); }
  // The listener runs on the main thread.
  std::uint64_t listen(std::string event, Bridge::Listener listener) const {
    return bridge_->listen(std::move(event), std::move(listener));
  }
  void unlisten(std::uint64_t id) const { bridge_->unlisten(id); }

  template <class T>
  void manage(std::shared_ptr<T> state) const {
    states_->manage(std::move(state));
  }
  template <class T>
  T& state() const {
    return states_->get<T>();
  }

  // Asks the user for a file to write. Blocks until answered, so it may be called only from a
  // worker thread (std::logic_error on the main thread); nothing when the user cancels.
  std::optional<std::filesystem::path> save_file_dialog(SaveDialogOptions options) const;

  Dialogs& dialogs() const { return *dialogs_; }
  std::shared_ptr<Dialogs> dialogs_shared() const { return dialogs_; }
  Executor& executor() const { return *executor_; }

 private:
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<Executor> executor_;
};

// A call of one of the program's commands.
struct Call {
  std::string name;
  Json args;  // an object
  Responder responder;
  AppHandle app;
};

// Returns false when it does not know the command (the shell then rejects with
// "Command {} not found"); otherwise it owns the responder and answers it exactly once.
using InvokeHandler = std::function<bool(Call& call)>;

}  // namespace platform::shell
