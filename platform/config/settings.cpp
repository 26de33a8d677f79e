/*
 * Returns the environment's value for a setting, even an empty one, else the built-in default.
 */
#include "platform/config/settings.hpp"

#include <cstdlib>

namespace platform::config {

std::string value(const Setting& setting) {
  const std::string name{setting.name};
  if (const char* overridden = std::getenv(name.c_str())) return overridden;
  return std::string{setting.built_in};
}

}  // namespace platform::config
