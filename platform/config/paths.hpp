// Per-user folders of the program.
#pragma once

#include <filesystem>

namespace platform::config {

inline constexpr const char* kAppIdentifier = "com.venrick.palomire.setup";

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
// Throws std::runtime_error when neither XDG_DATA_HOME nor HOME gives an absolute folder.
std::filesystem::path app_data_dir();
// $TMPDIR or /tmp.
std::filesystem::path temp_dir();

}  // namespace platform::config
