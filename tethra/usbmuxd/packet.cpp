/*
 * Builds outgoing usbmuxd packets and checks the headers of incoming ones. usbmuxd_packet_new
 * writes the dictionary as XML and derives the length from it, and usbmuxd_packet_serialize lays
 * out four little-endian words followed by that text. For replies, body_size_from_header turns the
 * announced length back into a body size.
 */
#include "tethra/usbmuxd/packet.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"

namespace tethra::usbmuxd {

UsbmuxdPacket usbmuxd_packet_new(const platform::plist::Dictionary& body, std::uint32_t version,
                                 std::uint32_t message_type, std::uint32_t tag) {
  UsbmuxdPacket packet;
  try {
    packet.body = platform::plist::write_xml(body);
  } catch (const platform::plist::PlistError& error) {
    throw TethraError::plist(error);
  }
  // The length field counts the header too, so the limit is lowered by 16 to keep the sum below
  // from wrapping.
  if (packet.body.size() > std::numeric_limits<std::uint32_t>::max() - wire::kHeaderSize)
    throw TethraError::plist(platform::plist::PlistError("usbmuxd request body is too large"));
  packet.length = static_cast<std::uint32_t>(packet.body.size() + wire::kHeaderSize);
  packet.version = version;
  packet.message_type = message_type;
  packet.tag = tag;
  return packet;
}

std::vector<std::uint8_t> usbmuxd_packet_serialize(UsbmuxdPacket packet) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(wire::kHeaderSize + packet.body.size());
  put_le32(bytes, packet.length);
  put_le32(bytes, packet.version);
  put_le32(bytes, packet.message_type);
  put_le32(bytes, packet.tag);
  bytes.insert(bytes.end(), packet.body.begin(), packet.body.end());
  return bytes;
}

std::uint32_t body_size_from_header(std::span<const std::uint8_t, wire::kHeaderSize> header) {
  const std::uint32_t length = load_le32(header.first<4>());
  if (length < wire::kHeaderSize)
    throw TethraError::unexpected_response(
        fmt::format("usbmuxd packet length {} is below the header size", length));
  // Cannot wrap after the check above: a length of 16 means an empty body, and 116 means 100
  // bytes.
  const std::uint32_t body = length - static_cast<std::uint32_t>(wire::kHeaderSize);
  if (body > wire::kMaxBodySize)
    throw TethraError::unexpected_response(
        fmt::format("usbmuxd packet body of {} bytes exceeds the maximum of {}", body, wire::kMaxBodySize));
  return body;
}

}  // namespace tethra::usbmuxd
