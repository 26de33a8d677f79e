// Worker threads for command tasks, cancellation tokens and one-shot channels with deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace platform::tasks {

// What is known of an exception that escaped a task or a thread's outermost frame.
struct Panic {
  std::string thread;     // the thread's name, or "<unnamed>"
  std::string location;   // "file:line" of the frame that caught it
  std::string message;    // what() or the thrown text, else "<non-string panic payload>"
  std::string backtrace;  // "disabled backtrace" unless PALOMIRE_BACKTRACE is set (and not "0")
};
using PanicHandler = std::function<void(const Panic&)>;

// The default handler: at ERROR, target "panic", message "panic captured", fields thread, location,
// message and backtrace, in that order (only when ERROR is enabled).
void log_panic(const Panic& panic);
// Replaces the process-wide handler; an empty function restores log_panic.
void set_panic_handler(PanicHandler handler);
// For a thread's outermost `catch (...)`: describes the exception and passes it to the handler.
void handle_panic(std::exception_ptr error, std::source_location where = std::source_location::current());

// The name given to this thread by spawn or set_thread_name, or "<unnamed>".
std::string current_thread_name();
void set_thread_name(std::string name);

// A running task. Dropping the handle lets the task run on by itself.
class Task {
 public:
  explicit Task(std::thread thread) : thread_(std::move(thread)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task();
  void join();
  bool joinable() const noexcept { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Runs `task` on a worker thread of its own, named `name` (empty: unnamed). An exception that escapes
// it goes to the panic handler with the location of this call.
Task spawn(std::function<void()> task, std::string name = {},
           std::source_location where = std::source_location::current());

// Unregisters its callback when destroyed; if the callback is running on another thread at that
// moment, waits for it to finish first.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  explicit CancelRegistration(std::unique_ptr<std::stop_callback<std::function<void()>>> callback)
      : callback_(std::move(callback)) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// A copyable handle to one shared cancellation state.
class CancellationToken {
 public:
  // Sets the state and runs every registered callback once (in no fixed order) on this thread. Any
  // thread may call it; later calls do nothing.
  void cancel() const noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }
  // Runs `callback` when the token is cancelled, or at once (on this thread) when it already is.
  // An exception escaping the callback goes to the panic handler.
  [[nodiscard]] CancelRegistration on_cancel(
      std::function<void()> callback, std::source_location where = std::source_location::current()) const;

  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

 private:
  mutable std::stop_source source_;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// A channel for one value: the sender sends at most once; the receiver waits with a deadline.
template <class T>
class OneShot {
 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->changed.notify_all();
    }
    // Returns false (and drops the value) when the receiver is gone or a value was sent already.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      state_->value = std::move(value);
      state_->sender_gone = true;
      state_->changed.notify_all();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OneShotState<T>> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    // The value, or nothing when the deadline passes or the sender is dropped without sending.
    template <class Clock, class Duration>
    std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, deadline,
                                 [&] { return state_->value.has_value() || state_->sender_gone; });
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      return value;
    }
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
      return receive_until(std::chrono::steady_clock::now() + timeout);
    }
    // True when the sender is gone without a value left to receive.
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->sender_gone && !state_->value;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OneShotState<T>> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace platform::tasks
