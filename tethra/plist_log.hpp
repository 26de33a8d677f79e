// The readable form of property lists in log lines: data values show at most their first 20 bytes,
// so pair records and keys never reach the log whole.
#pragma once

#include <string>

#include "platform/plist/value.hpp"

namespace tethra {

inline constexpr std::size_t kLoggedDataBytes = 20;

std::string loggable(const platform::plist::Value& value);

}  // namespace tethra
