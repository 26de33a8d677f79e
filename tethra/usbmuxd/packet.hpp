// usbmuxd packets: a 16-byte little-endian header and an XML property-list body.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tethra/usbmuxd/wire.hpp"

namespace tethra::usbmuxd {

struct UsbmuxdPacket {
  std::string body;  // the XML text of the body dictionary
  std::uint32_t length = 0;
  std::uint32_t version = wire::kVersion;
  std::uint32_t message_type = wire::kMessageTypePlist;
  std::uint32_t tag = 0;
};

// Throws TethraError (Plist) when the body cannot be written or its size does not fit the header.
UsbmuxdPacket usbmuxd_packet_new(const platform::plist::Dictionary& body, std::uint32_t version,
                                 std::uint32_t message_type, std::uint32_t tag);
std::vector<std::uint8_t> usbmuxd_packet_serialize(UsbmuxdPacket packet);

// The body size that a received header announces. Throws TethraError (UnexpectedResponse) for a
// length below the header's own size or above the named maximum, before anything is allocated.
std::uint32_t body_size_from_header(std::span<const std::uint8_t, wire::kHeaderSize> header);

}  // namespace tethra::usbmuxd
