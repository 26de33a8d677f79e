// Which plugin operations a window may use.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace platform::shell {

class PermissionSet {
 public:
  PermissionSet() = default;
  explicit PermissionSet(std::set<std::string, std::less<>> operations)
      : operations_(std::move(operations)) {}

  bool allows(std::string_view operation) const { return operations_.contains(operation); }

  // The plugin operations of the main window: message, open and save dialogs (a yes/no
  // question is a message dialog with two buttons), opening URLs and revealing files, the
  // whole key-value store, update check and install, restart only, and the version.
  static PermissionSet main_window();

 private:
  std::set<std::string, std::less<>> operations_;
};

}  // namespace platform::shell
