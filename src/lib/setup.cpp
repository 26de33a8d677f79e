/*
 * Prepares the process before the page's commands can rely on it: data directory, logging, panic
 * handling, then shared states. The log pipeline signals trouble by throwing SetupError, and
 * setup_app turns that into a message on stderr and exit code 1.
 */
#include "src/lib/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "platform/config/paths.hpp"
#include "platform/log/log.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/lib/states.hpp"

namespace palomire {

void stop_process(std::string_view message) {
  // The view need not end in a null character, so its length is passed along. The flush matters
  // because _Exit is not bound to write out buffers.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

void start_log_pipeline(const std::filesystem::path& app_data, FrontendLogLayer::Emit emit) {
  const std::filesystem::path logs = app_data / "logs";
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);  // the writer reports what went wrong
  std::shared_ptr<platform::log::Sink> file;
  try {
    // Opened before the subscriber is installed, so a failure here leaves no half-built logging
    // behind.
    file = platform::log::open_daily_file(logs, "palomire-setup", "log", 2);
  } catch (const std::exception&) {
    throw SetupError(std::string{kNoLogFile});
  }
  try {
    platform::log::install_subscriber({
        {file, platform::log::Level::Debug},
        {std::make_shared<FrontendLogLayer>(std::move(emit)), platform::log::Level::Debug},
    });
  } catch (const platform::log::SubscriberAlreadyInstalled&) {
    throw SetupError(std::string{kSubscriberTwice});
  }
}

void install_panic_hook() {
  platform::tasks::set_panic_handler(&platform::tasks::log_panic);
  std::set_terminate([] {
    // An exception that escaped a plain thread or main ends here; without one this is a
    // direct call of std::terminate.
    const std::exception_ptr error = std::current_exception();
    // Recorded first, because abort ends the process. The handler has to end that way, as a
    // terminate handler must not return.
    platform::tasks::handle_panic(
        error != nullptr ? error : std::make_exception_ptr(std::runtime_error("terminate called")));
    std::abort();
  });
}

void setup_app(const platform::shell::AppHandle& app) {
  std::filesystem::path app_data;
  try {
    app_data = platform::config::app_data_dir();
  } catch (const std::exception&) {
    stop_process(kNoAppDataDir);
  }
  try {
    // The handle is captured by value because the log sink keeps this function long after
    // setup_app has returned.
    start_log_pipeline(app_data, [app](std::string event, nlohmann::ordered_json payload) {
      app.emit(std::move(event), std::move(payload));
    });
  } catch (const SetupError& error) {
    stop_process(error.what());
  }
  // Follows the log pipeline so that a panic finds a subscriber already installed.
  install_panic_hook();
  register_states(app);
}

}  // namespace palomire
