/*
 * Puts the window application together and runs it until it ends. Plugins, the setup hook and the
 * command handler are registered first; then the configuration is built on a helper thread with a
 * large stack and handed to the event loop. Failures on the way, from starting that thread to an
 * exception out of the loop, end the process with a message on stderr instead of returning to the
 * caller.
 */
#include "src/lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include <pthread.h>

#include "platform/config/paths.hpp"
#include "platform/config/settings.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/updater.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/setup.hpp"

namespace palomire {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// Builds the context on a thread with an 8 MiB stack and waits for it at once.
platform::shell::AppConfig build_context() {
  // Lives on the caller's stack and is filled by the helper thread. No lock is needed, since the
  // caller touches it again only after the join.
  struct Job {
    std::optional<platform::shell::AppConfig> config;
    bool failed = false;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto& work = *static_cast<Job*>(data);
        // An exception leaving a thread's start routine would terminate the process, so it is
        // reduced to a flag that the waiting thread reads.
        try {
          work.config = app_config();
        } catch (const std::exception&) {
          work.failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  // Without a started thread there is nothing to join, and stop_process does not come back.
  if (started != 0) stop_process("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    // Ends at once with exit code 101, running no destructors or atexit handlers. Past this point
    // the optional is known to hold a value.
    std::_Exit(101);
  }
  return std::move(*job.config);
}

// Handed to the updater plugin as a function, so the endpoint and key are looked up whenever the
// plugin asks for an updater, not when it is registered.
platform::shell::Updater make_updater() {
  return platform::shell::Updater({platform::config::value(platform::config::PALOMIRE_UPDATE_ENDPOINT),
                                   platform::config::value(platform::config::PALOMIRE_UPDATE_PUBLIC_KEY),
                                   kVersion, platform::shell::program_file()},
                                  &platform::shell::fetch_over_http);
}

}  // namespace

// Runs on the helper thread of build_context, so it works on a local object and returns it whole.
platform::shell::AppConfig app_config() {
  platform::shell::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = platform::config::kAppIdentifier;
  config.window.label = "main";
  config.window.title = kProductName;
  config.window.page = "index.html";
  config.window.width = 900;
  config.window.height = 660;
  // The lower limits for resizing; the starting size of 900 by 660 must not fall below them.
  config.window.min_width = 400;
  config.window.min_height = 300;
  config.window.permissions = platform::shell::PermissionSet::main_window();
  config.assets = platform::shell::page_assets();
  return config;
}

int run() {
  platform::shell::Application application;
  application.add_plugin([&application](platform::shell::Bridge& bridge, const platform::shell::AppHandle&) {
    // The reference to the local application stays valid because run() does not leave its scope
    // while the event loop is running.
    platform::shell::add_process_plugin(bridge, [&application] { application.restart(); });
  });
  application.add_plugin([](platform::shell::Bridge& bridge, const platform::shell::AppHandle&) {
    platform::shell::add_updater_plugin(bridge, &make_updater);
  });
  application.add_plugin([](platform::shell::Bridge& bridge, const platform::shell::AppHandle&) {
    platform::shell::add_opener_plugin(bridge, platform::shell::make_desktop_opener());
  });
  application.add_plugin([](platform::shell::Bridge& bridge, const platform::shell::AppHandle& app) {
    platform::shell::add_dialog_plugin(bridge, app.dialogs_shared());
  });
  application.add_plugin([](platform::shell::Bridge& bridge, const platform::shell::AppHandle&) {
    // Passes a function instead of a path, so a failing directory lookup does not surface during
    // registration.
    platform::shell::add_store_plugin(bridge, [] { return platform::config::app_data_dir(); });
  });
  application.add_plugin([](platform::shell::Bridge& bridge, const platform::shell::AppHandle&) {
    platform::shell::add_version_plugin(bridge, kVersion);
  });
  application.set_setup(&setup_app);
  application.set_invoke_handler(&invoke_handler);

  // Comes after the registrations but before the try block: build_context reports its own failures
  // and exits by itself.
  platform::shell::AppConfig config = build_context();
  try {
    return application.run(std::move(config));
  } catch (const std::exception& error) {
    stop_process(std::string("error while running the Palomire Setup application: ") + error.what());
  }
}

}  // namespace palomire
