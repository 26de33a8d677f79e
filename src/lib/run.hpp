// Builds the window-shell application with its plugins, setup hook and command handler, and
// runs its event loop.
#pragma once

#include "platform/shell/application.hpp"

namespace palomire {

inline constexpr const char* kProductName = "Palomire Setup";
inline constexpr const char* kVersion = "1.0.5";

// The application context: configuration, permissions and the embedded page.
platform::shell::AppConfig app_config();

// Does not return while the window is open; returns the process exit code.
int run();

}  // namespace palomire
