// The usbmuxd client: ListDevices, ReadPairRecord and Connect over one connection each.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"
#include "tethra/device_connection.hpp"
#include "tethra/pairing_file.hpp"
#include "tethra/stream.hpp"
#include "tethra/usbmuxd/address.hpp"
#include "tethra/usbmuxd/device.hpp"

namespace tethra::usbmuxd {

// One open connection to usbmuxd; strictly one request, then its reply. Move-only.
struct UsbmuxdConnection {
  std::unique_ptr<Stream> stream;
  std::uint32_t tag = 0;
};

// Throws TethraError (Socket).
UsbmuxdConnection usbmuxd_addr_connect(const UsbmuxdAddr& address, std::uint32_t tag);

// Sends one request with version 1, message type 8 and the connection's tag.
void usbmuxd_write_packet(UsbmuxdConnection& connection, const platform::plist::Dictionary& body);
// Reads one reply; its length is checked against a maximum before the body is read.
platform::plist::Dictionary usbmuxd_read_packet(UsbmuxdConnection& connection);

std::vector<UsbmuxdDevice> usbmuxd_list_devices(UsbmuxdConnection& connection);
PairingFile usbmuxd_read_pair_record(UsbmuxdConnection& connection, std::string_view udid);
// Consumes the connection: on success its stream carries the phone port's own protocol.
DeviceConnection usbmuxd_connect_device(UsbmuxdConnection connection, std::uint32_t device_id,
                                        std::uint16_t port, std::string_view label);

// "PortNumber" is the port in network byte order read as a little-endian number.
constexpr std::uint16_t swap_port(std::uint16_t port) {
  return static_cast<std::uint16_t>((port & 0xFF) << 8 | port >> 8);
}

}  // namespace tethra::usbmuxd
