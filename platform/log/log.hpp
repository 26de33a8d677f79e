// Logging front: records with a level, a target (the code module), a message and named fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

enum class Level { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
};

// Receives every record that passes its own level filter; called on the logging thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Writes one record to every installed sink whose level filter it passes. Records written from
// inside a sink are dropped, so a sink can never loop back into the log.
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// True when a record at `level` would reach at least one installed sink.
bool enabled(Level level) noexcept;
// True when a record at `level` under `target` written from this thread would reach a sink (every
// sink takes every target; records written from inside a sink are dropped). The helpers below
// format their message only then.
bool enabled(Level level, std::string_view target) noexcept;

using SinkId = std::uint64_t;
// Adds a sink that receives the records at `min_level` and above, after the sinks installed earlier.
SinkId install_sink(std::shared_ptr<Sink> sink, Level min_level);
// Returns false when no sink has that id (removed already).
bool remove_sink(SinkId id);

struct Layer {
  std::shared_ptr<Sink> sink;
  Level min_level;
};

class SubscriberAlreadyInstalled : public std::runtime_error {
 public:
  SubscriberAlreadyInstalled() : std::runtime_error("a log subscriber is already installed") {}
};

// Installs the process-wide pipeline: its layers in order, and spdlog's default logger routed into
// them (records of code that logs through spdlog directly, under the target "log"). Once per process;
// a second call throws SubscriberAlreadyInstalled and changes nothing.
void install_subscriber(std::vector<Layer> layers);

// One line of the log file: UTC timestamp, level, target, message and fields, no colour codes.
// "2026-01-02T03:04:05.678901Z  INFO target: message name=value"
std::string format_line(const Record& record);

// A daily log file in `folder`: "<prefix>.<YYYY-MM-DD>.<suffix>" by the record's UTC date. When a file
// is started (at creation and when the date moves on) the oldest such files are deleted so that at
// most `keep` remain (0 keeps all). Throws std::system_error when the first file cannot be opened.
std::shared_ptr<Sink> open_daily_file(
    const std::filesystem::path& folder, std::string prefix, std::string suffix, std::size_t keep,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An argument worked out only when the record is written, for a diagnostic form that is costly to
// build: log::debug(target, "Recv: {}", log::lazy([&] { return debug_form(packet); })).
template <class Make>
struct Lazy {
  Make make;
};
template <class Make>
Lazy<Make> lazy(Make make) {
  return Lazy<Make>{std::move(make)};
}

namespace detail {
template <class... Args>
void format_and_write(Level level, std::string_view target, fmt::format_string<Args...> format,
                      Args&&... args) {
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace detail

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Trace, target))
    detail::format_and_write(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug, target))
    detail::format_and_write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info, target))
    detail::format_and_write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn, target))
    detail::format_and_write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error, target))
    detail::format_and_write(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log

template <class Make>
struct fmt::formatter<platform::log::Lazy<Make>>
    : fmt::formatter<std::decay_t<std::invoke_result_t<const Make&>>> {
  template <class Context>
  auto format(const platform::log::Lazy<Make>& value, Context& context) const {
    return fmt::formatter<std::decay_t<std::invoke_result_t<const Make&>>>::format(value.make(), context);
  }
};
