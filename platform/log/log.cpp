/*
 * Routes log records through spdlog to a process-wide list of sinks. write() builds a record,
 * points a thread-local at it and logs through the target's spdlog logger; the shared dispatching
 * sink then finds the full record there, fields included, and delivers it to each sink whose level
 * admits it. Code that calls spdlog directly arrives at the same dispatching sink once
 * install_subscriber() has replaced the default logger, and gets a record built from spdlog's
 * message. A second thread-local flag drops whatever a sink logs while it runs, which prevents
 * recursion.
 */
#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace platform::log {

namespace {

struct Installed {
  SinkId id;
  std::shared_ptr<Sink> sink;
  Level min_level;
};
using SinkList = std::vector<Installed>;

// The record that write() is passing through spdlog on this thread, with its fields.
thread_local const Record* t_current = nullptr;
// Set while this thread runs a sink; records written meanwhile are dropped.
thread_local bool t_in_sink = false;

constexpr int kNoSink = 100;  // above every level

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;  // err and critical
  }
}

// The sink list is copy-on-write: add() and remove() publish a changed copy, and readers hold a
// snapshot. Sinks thus run without mutex_ held and may install or remove sinks themselves. A sink
// just removed can still get a record from an older snapshot.
class Registry {
 public:
  static Registry& instance() {
    static Registry* registry = new Registry();  // outlives every thread that still logs at exit
    return *registry;
  }

  std::shared_ptr<const SinkList> sinks() const {
    std::lock_guard lock(mutex_);
    return sinks_;
  }

  // Ids start at 1 and are not reused, so an old id cannot remove a newer sink.
  SinkId add(std::shared_ptr<Sink> sink, Level min_level) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<SinkList>(*sinks_);
    const SinkId id = ++last_id_;
    next->push_back({id, std::move(sink), min_level});
    publish(std::move(next));
    return id;
  }

  bool remove(SinkId id) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<SinkList>(*sinks_);
    const auto removed = std::erase_if(*next, [id](const Installed& entry) { return entry.id == id; });
    publish(std::move(next));
    return removed > 0;
  }

  // A lock-free first test against the lowest level of the installed sinks. With sinks at Warn (4)
  // and Debug (2) the threshold is 2, so Info passes and Trace does not. A briefly outdated value
  // is tolerable, since deliver() checks each sink's own level again.
  bool enabled(Level level) const noexcept {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }

  // One spdlog logger per target; they all share the one dispatching sink.
  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(mutex_);
    // The map's std::less<> allows this lookup by string_view, so a string is built only for a new
    // target.
    auto found = loggers_.find(target);
    if (found == loggers_.end()) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target), dispatch_);
      // spdlog loggers start at info and would drop trace and debug records; the filtering belongs
      // to the sinks' levels.
      logger->set_level(spdlog::level::trace);
      found = loggers_.emplace(std::string(target), std::move(logger)).first;
    }
    return found->second;
  }

  std::shared_ptr<spdlog::sinks::sink> dispatch() const { return dispatch_; }

  // The atomic exchange gives true to exactly one caller, even when several threads install at
  // once.
  bool claim_subscriber() { return !subscriber_installed_.exchange(true); }

 private:
  Registry();

  // Callers hold mutex_. An empty list leaves the threshold at kNoSink, which turns every level
  // off.
  void publish(std::shared_ptr<const SinkList> next) {
    int lowest = kNoSink;
    for (const Installed& entry : *next) lowest = std::min(lowest, static_cast<int>(entry.min_level));
    sinks_ = std::move(next);
    min_level_.store(lowest, std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const SinkList> sinks_ = std::make_shared<SinkList>();
  std::atomic<int> min_level_{kNoSink};
  SinkId last_id_ = 0;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  std::shared_ptr<spdlog::sinks::sink> dispatch_;
  std::atomic<bool> subscriber_installed_{false};
};

void deliver(const Record& record) {
  // The snapshot keeps the list and its sinks alive for the whole loop, even if another thread
  // removes one.
  const std::shared_ptr<const SinkList> sinks = Registry::instance().sinks();
  struct InSink {
    InSink() { t_in_sink = true; }
    // Resetting to false is enough, because both ways in here return early while the flag is set,
    // so deliver() never nests on a thread.
    ~InSink() { t_in_sink = false; }
  } in_sink;
  for (const Installed& entry : *sinks) {
    if (record.level < entry.min_level) continue;
    try {
      entry.sink->write(record);
    } catch (const std::exception&) {
      // A failing sink must not stop the others or the writer; there is nowhere left to report it.
    }
  }
}

// Hands what spdlog passes on to our sinks: the full record when it came through write(), and a
// record built from spdlog's own message for code that logs through spdlog directly.
class DispatchSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The null_mutex means that spdlog does not serialise these calls, so sinks can be called from
  // several threads at once and need their own locking, as DailyFile has.
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (t_in_sink) return;
    if (t_current != nullptr) {
      deliver(*t_current);
      return;
    }
    std::string target(message.logger_name.data(), message.logger_name.size());
    // The bridge logger from install_subscriber() has an empty name, so its records end up under
    // "log".
    if (target.empty()) target = "log";
    const Record record{from_spdlog(message.level),
                        std::move(target),
                        std::string(message.payload.data(), message.payload.size()),
                        {},
                        message.time};
    deliver(record);
  }
  void flush_() override {}
};

// Defined down here because it needs the complete DispatchSink, which itself depends on deliver()
// and so on Registry.
Registry::Registry() : dispatch_(std::make_shared<DispatchSink>()) {}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Registry& registry = Registry::instance();
  // Tested before the record is built, so a disabled level costs no string copies.
  if (t_in_sink || !registry.enabled(level)) return;
  const Record record{level, std::string(target), std::string(message), std::move(fields),
                      std::chrono::system_clock::now()};
  const auto logger = registry.logger(target);
  // t_current points at a local record, so the destructor clears it on every way out, exceptions
  // included.
  struct Current {
    explicit Current(const Record& record) { t_current = &record; }
    ~Current() { t_current = nullptr; }
  } current(record);
  logger->log(record.time, spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(record.message));
}

bool enabled(Level level) noexcept {
  return Registry::instance().enabled(level);
}

// Unlike the overload above, this one also answers false inside a sink, so the helpers skip
// formatting a record that write() would drop.
bool enabled(Level level, std::string_view /*target*/) noexcept {
  return !t_in_sink && Registry::instance().enabled(level);
}

SinkId install_sink(std::shared_ptr<Sink> sink, Level min_level) {
  return Registry::instance().add(std::move(sink), min_level);
}

bool remove_sink(SinkId id) {
  return Registry::instance().remove(id);
}

void install_subscriber(std::vector<Layer> layers) {
  Registry& registry = Registry::instance();
  // Claimed before anything is changed, so a second call throws without adding a sink or touching
  // spdlog's default logger.
  if (!registry.claim_subscriber()) throw SubscriberAlreadyInstalled();
  for (Layer& layer : layers) registry.add(std::move(layer.sink), layer.min_level);
  auto bridge = std::make_shared<spdlog::logger>("", registry.dispatch());
  bridge->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(bridge));
}

}  // namespace platform::log
