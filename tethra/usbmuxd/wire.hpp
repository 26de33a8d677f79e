// usbmuxd's wire vocabulary: header layout, message type and request keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tethra::usbmuxd::wire {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kMessageTypePlist = 8;
// Replies are device lists and pair records, a few KiB each; anything far larger is a broken peer.
inline constexpr std::uint32_t kMaxBodySize = 4 * 1024 * 1024;

inline constexpr std::string_view kClientVersion = "tethra-rs";
inline constexpr std::int64_t kLibUsbMuxVersion = 3;

inline constexpr std::uint32_t kConnectOk = 0;
inline constexpr std::uint32_t kConnectBadCommand = 1;
inline constexpr std::uint32_t kConnectBadDevice = 2;
inline constexpr std::uint32_t kConnectRefused = 3;
inline constexpr std::uint32_t kConnectBadVersion = 6;

// The address families that NetworkAddress may carry.
inline constexpr std::uint8_t kFamilyInet = 2;
inline constexpr std::uint8_t kFamilyInet6 = 23;
inline constexpr std::uint8_t kSockaddrInLength = 16;
inline constexpr std::uint8_t kSockaddrIn6Length = 28;

}  // namespace tethra::usbmuxd::wire
