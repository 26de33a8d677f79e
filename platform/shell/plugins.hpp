// The plugin operations the page may call by name; each registers on the bridge, which
// checks the window's permissions before any of them runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/app.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/updater.hpp"

namespace platform::shell {

// Opens things outside the program.
class Opener {
 public:
  virtual ~Opener() = default;
  // Both throw std::runtime_error when the desktop refuses.
  virtual void open_url(const std::string& url) = 0;
  virtual void reveal(const std::filesystem::path& path) = 0;
};

// Schemes the page may hand to the default browser or mail program.
bool is_openable_url(std::string_view url);

// process.restart: `restart` ends the event loop and starts the program again.
void add_process_plugin(Bridge& bridge, std::function<void()> restart);
// updater.check, updater.download_and_install: network work runs off the main thread.
void add_updater_plugin(Bridge& bridge, std::function<Updater()> make_updater);
// opener.open_url, opener.reveal.
void add_opener_plugin(Bridge& bridge, std::shared_ptr<Opener> opener);
// dialog.open, dialog.save, dialog.ask, dialog.message.
void add_dialog_plugin(Bridge& bridge, std::shared_ptr<Dialogs> dialogs);
// store.load, store.set, store.save on the stores in `folder()`.
void add_store_plugin(Bridge& bridge, std::function<std::filesystem::path()> folder);
// app.version.
void add_version_plugin(Bridge& bridge, std::string version);

}  // namespace platform::shell
