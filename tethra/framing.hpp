// The length-prefixed property-list framing that lockdown and the property-list services share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/plist/value.hpp"
#include "tethra/device_connection.hpp"
#include "tethra/error.hpp"

namespace tethra {

// Lookup replies of a phone with many apps run to a few MiB; far larger is a broken peer.
inline constexpr std::uint32_t kMaxPlistFrame = 64 * 1024 * 1024;

// Writes one frame: a 4-byte big-endian length, then the value as XML.
void send_plist(DeviceConnection& connection, const platform::plist::Value& value);
// Reads one frame and gives its dictionary; a reply carrying "Error" is thrown as its TethraError.
platform::plist::Dictionary read_plist(DeviceConnection& connection);

// The TethraError that a known lockdown error text stands for.
std::optional<TethraError> map_lockdown_error(std::string_view error,
                                              const platform::plist::Dictionary& reply);

}  // namespace tethra
