/*
 * Picks per-user folders from environment variables, accepting a variable only when it holds an
 * absolute path and moving on to the next choice otherwise.
 */
#include "platform/config/paths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace platform::config {

namespace {

std::filesystem::path absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path{value};
  // A relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u the data folder
  // goes under /home/u/.local/share.
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

std::filesystem::path app_data_dir() {
  std::filesystem::path base = absolute_from_env("XDG_DATA_HOME");
  if (base.empty()) {
    const std::filesystem::path home = absolute_from_env("HOME");
    if (home.empty()) throw std::runtime_error("neither XDG_DATA_HOME nor HOME is an absolute path");
    base = home / ".local" / "share";
  }
  return base / kAppIdentifier;
}

std::filesystem::path temp_dir() {
  std::filesystem::path dir = absolute_from_env("TMPDIR");
  return dir.empty() ? std::filesystem::path{"/tmp"} : dir;
}

}  // namespace platform::config
