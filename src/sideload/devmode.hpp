// The "devmode" step of the maker's app install: has the phone show its Developer Mode switch.
#pragma once

#include <string_view>

#include "src/device/device_info.hpp"

namespace palomire {

inline constexpr std::string_view kAmfiConnectFailed = "Failed to connect to AMFI";
inline constexpr std::string_view kRevealFailed = "Failed to reveal Developer Mode";

// Asks the phone of `device` through AMFI to reveal Developer Mode, on connections of its own.
// Throws AppError: get_device_provider's own, or DeviceComsWithMessage with kAmfiConnectFailed or
// kRevealFailed and the device library's text. Nothing is retried.
void reveal_developer_mode(const SelectedDevice& device);

}  // namespace palomire
