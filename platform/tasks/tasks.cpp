/*
 * Runs work on separate threads and passes exceptions that escape a task or a cancellation
 * callback to one process-wide handler. The catch-all around the task or callback calls
 * handle_panic, which builds a Panic from the thread's name, the recorded source location and the
 * exception's text, then gives it to the installed handler or, with none installed, to log_panic.
 * The handler is shared by all threads under a mutex, while the name is thread-local and needs no
 * lock.
 */
#include "platform/tasks/tasks.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace platform::tasks {

namespace {

constexpr std::string_view kUnnamed = "<unnamed>";
constexpr std::string_view kNonStringPayload = "<non-string panic payload>";
constexpr std::string_view kDisabledBacktrace = "disabled backtrace";
constexpr std::size_t kMaxThreadNameBytes = 15;  // what the kernel keeps of a thread's name

thread_local std::string t_thread_name;

std::mutex g_handler_mutex;
// Null stands for log_panic. Shared ownership keeps a handler alive while a thread still runs it,
// even if another thread replaces it meanwhile.
std::shared_ptr<const PanicHandler> g_handler;

bool backtrace_enabled() {
  const char* value = std::getenv("PALOMIRE_BACKTRACE");
  // Unset, empty and "0" mean off; any other text, even "false", means on.
  return value != nullptr && std::string_view(value) != "0" && std::string_view(value) != "";
}

std::string capture_backtrace() {
  if (!backtrace_enabled()) return std::string(kDisabledBacktrace);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding both the pointers and the strings, so a
  // single free releases everything. It returns null when memory runs out.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  if (!symbols) return std::string(kDisabledBacktrace);
  std::string text;
  for (int index = 0; index < count; ++index) text += fmt::format("{:>4}: {}\n", index, symbols.get()[index]);
  return text;
}

// An exception_ptr can only be inspected by rethrowing it. `error` must not be null, which
// handle_panic checks first.
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string(kNonStringPayload);
  } catch (...) {  // the payload is of a type we cannot show
    return std::string(kNonStringPayload);
  }
}

}  // namespace

void log_panic(const Panic& panic) {
  if (!platform::log::enabled(platform::log::Level::Error)) return;
  platform::log::write(platform::log::Level::Error, "panic", "panic captured",
                       {{"thread", panic.thread},
                        {"location", panic.location},
                        {"message", panic.message},
                        {"backtrace", panic.backtrace}});
}

void set_panic_handler(PanicHandler handler) {
  std::shared_ptr<const PanicHandler> next;
  if (handler) next = std::make_shared<const PanicHandler>(std::move(handler));
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(next);
}

void handle_panic(std::exception_ptr error, std::source_location where) {
  const Panic panic{current_thread_name(), fmt::format("{}:{}", where.file_name(), where.line()),
                    error ? message_of(error) : std::string(kNonStringPayload), capture_backtrace()};
  // The pointer is copied under the lock and called outside it, so a handler may itself call
  // set_panic_handler without deadlock.
  std::shared_ptr<const PanicHandler> handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  if (handler) {
    (*handler)(panic);
  } else {
    log_panic(panic);
  }
}

std::string current_thread_name() {
  return t_thread_name.empty() ? std::string(kUnnamed) : t_thread_name;
}

// pthread_setname_np fails on a longer name instead of cutting it, hence the substr:
// "sideload_operation task" becomes "sideload_operat". An empty name makes the thread "<unnamed>"
// again.
void set_thread_name(std::string name) {
  if (!name.empty()) {
    // Best effort for debuggers; the full name is kept for the panic handler.
    ::pthread_setname_np(::pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
  }
  t_thread_name = std::move(name);
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread, or destroying one, calls std::terminate, so the old
    // thread is let go first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) thread_.detach();
}

void Task::join() {
  if (thread_.joinable()) thread_.join();
}

Task spawn(std::function<void()> task, std::string name, std::source_location where) {
  return Task(std::thread([task = std::move(task), name = std::move(name), where]() mutable {
    set_thread_name(std::move(name));
    try {
      task();
    } catch (...) {  // the task's outermost frame
      handle_panic(std::current_exception(), where);
    }
  }));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback,
                                                std::source_location where) const {
  // An exception leaving a stop_callback would end the process, so it is caught inside the
  // wrapper.
  std::function<void()> guarded = [callback = std::move(callback), where] {
    try {
      callback();
    } catch (...) {  // the callback's outermost frame; cancel() must not throw
      handle_panic(std::current_exception(), where);
    }
  };
  // A stop_callback can be neither copied nor moved; holding it on the heap makes the registration
  // movable.
  return CancelRegistration(
      std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(), std::move(guarded)));
}

}  // namespace platform::tasks
