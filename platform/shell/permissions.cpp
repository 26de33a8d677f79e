/*
 * Lists by name the operations the main window may use; allows() compares whole names, so each
 * must match its add_operation name exactly.
 */
#include "platform/shell/permissions.hpp"

namespace platform::shell {

PermissionSet PermissionSet::main_window() {
  return PermissionSet{{
      "app.version",
      "dialog.ask",
      "dialog.message",
      "dialog.open",
      "dialog.save",
      "opener.open_url",
      "opener.reveal",
      "process.restart",
      "store.load",
      "store.save",
      "store.set",
      "updater.check",
      "updater.download_and_install",
  }};
}

}  // namespace platform::shell
