// The setup hook: the daily log file, the log pipeline to the file and the page, the panic
// hook, and the shared states.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/shell/app.hpp"
#include "src/lib/log_layer.hpp"

namespace palomire {

inline constexpr std::string_view kNoAppDataDir = "failed to get app data dir";
inline constexpr std::string_view kNoLogFile = "failed to create log file appender";
inline constexpr std::string_view kSubscriberTwice = "failed to set global default subscriber";

// A start-up step that failed; what() is the message the process stops with.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prints `message` to the standard error stream and ends the process with exit code 1.
[[noreturn]] void stop_process(std::string_view message);

// Opens "<app data>/logs/palomire-setup.YYYY-MM-DD.log" (two files kept) and installs the
// process-wide pipeline: the file, then the page layer, each under its own DEBUG filter.
// Throws SetupError with kNoLogFile or kSubscriberTwice.
void start_log_pipeline(const std::filesystem::path& app_data, FrontendLogLayer::Emit emit);

// Sends escaping exceptions of tasks and threads, and std::terminate, to the log as
// "panic captured".
void install_panic_hook();

// The hook the window shell runs once before the page can call anything; stops the process
// when a step fails.
void setup_app(const platform::shell::AppHandle& app);

}  // namespace palomire
