// Devices registered on a developer team.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace corvane {

inline constexpr std::string_view kDevicesTarget = "corvane::dev::devices";
// The developer services' result code for a device the team has already.
inline constexpr std::int64_t kDeviceExistsCode = 35;

struct DeveloperDevice {
  std::optional<std::string> name;
  std::optional<std::string> device_id;
  std::string device_number;  // the UDID
  std::optional<std::string> status;
  friend bool operator==(const DeveloperDevice&, const DeveloperDevice&) = default;
};

DeveloperDevice read_developer_device(const platform::plist::Value& value, std::string where = {});

}  // namespace corvane
