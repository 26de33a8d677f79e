// Phones as a ListDevices reply describes them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/plist/value.hpp"

namespace tethra::usbmuxd {

struct Usb {
  friend bool operator==(const Usb&, const Usb&) = default;
};
struct Network {
  std::string address;  // numeric IPv4 or IPv6 text
  friend bool operator==(const Network&, const Network&) = default;
};
struct Unknown {
  std::string text;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using UsbmuxdConnectionType = std::variant<Usb, Network, Unknown>;

// "Usb", "Network(10.0.0.2)" or "Unknown(\"usb\")".
std::string debug_form(const UsbmuxdConnectionType& type);

struct UsbmuxdDevice {
  std::string udid;
  UsbmuxdConnectionType connection_type;
  std::uint32_t device_id = 0;
  friend bool operator==(const UsbmuxdDevice&, const UsbmuxdDevice&) = default;
};
// The debug form, which test frameworks show.
std::string debug_form(const UsbmuxdDevice& device);
inline void PrintTo(const UsbmuxdDevice& device, std::ostream* out) {
  *out << debug_form(device);
}

// The connection type of a "Network" record from its NetworkAddress bytes; nullopt when the
// record is to be left out (each such case logs a WARN line).
std::optional<UsbmuxdConnectionType> decode_network_address(std::span<const std::uint8_t> address);

// The phones of a ListDevices reply, in order. Throws TethraError (Plist) when "DeviceList" or a
// record is malformed; records whose connection cannot be decoded are left out.
std::vector<UsbmuxdDevice> devices_from_reply(const platform::plist::Dictionary& reply);

}  // namespace tethra::usbmuxd
