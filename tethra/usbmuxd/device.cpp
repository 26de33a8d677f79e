/*
 * Turns the property list of a ListDevices reply into device values. devices_from_reply has
 * read_record check and copy the entries, then settles each connection type, sending network
 * records through decode_network_address. A missing or mistyped required field throws and ends the
 * whole listing, whereas an address too short to decode is logged and costs only its own device.
 * An unfamiliar connection type or address family still yields a device, marked Unknown.
 */
#include "tethra/usbmuxd/device.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "tethra/error.hpp"
#include "tethra/usbmuxd/wire.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr std::string_view kTarget = "tethra::usbmuxd::des";

using platform::plist::Dictionary;
using platform::plist::PlistError;
using platform::plist::Value;

[[noreturn]] void malformed(const std::string& text) {
  throw TethraError::plist(PlistError(text));
}

// The result refers to the value inside the dictionary, so the dictionary must outlive it. T has
// to be the exact type that the value holds, since nothing is converted.
template <class T>
const T& required(const Dictionary& dictionary, std::string_view key, std::string_view what) {
  const Value* value = dictionary.find(key);
  if (value == nullptr) malformed(fmt::format("missing field `{}` in {}", key, what));
  const T* typed = value->get_if<T>();
  if (typed == nullptr) malformed(fmt::format("field `{}` in {} is not of the expected type", key, what));
  return *typed;
}

std::string ip_text(int family, std::span<const std::uint8_t> bytes) {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating zero. The
  // caller must pass 4 bytes for IPv4 or 16 for IPv6.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), text, sizeof text);
  return text;
}

struct Record {
  std::uint32_t device_id;
  std::string connection_type;
  std::string serial_number;
  std::optional<std::vector<std::uint8_t>> network_address;
};

Record read_record(const Value& value) {
  const Dictionary* record = value.as_dictionary();
  if (record == nullptr) malformed("a DeviceList entry is not a dictionary");
  const auto& id = required<platform::plist::Integer>(*record, "DeviceID", "device record");
  // The sign is tested first, so as_unsigned is read only for numbers from zero up. 0xFFFFFFFF is
  // still accepted, and the cast below loses nothing.
  if (id.negative() || id.as_unsigned() > 0xFFFFFFFFu) malformed("DeviceID does not fit 32 bits");
  const auto& properties = required<Dictionary>(*record, "Properties", "device record");
  Record out{static_cast<std::uint32_t>(id.as_unsigned()),
             required<std::string>(properties, "ConnectionType", "Properties"),
             required<std::string>(properties, "SerialNumber", "Properties"), std::nullopt};
  // The field may be absent, but once present it must be data, even in a USB record that makes no
  // use of it.
  if (const Value* address = properties.find("NetworkAddress")) {
    const auto* data = address->as_data();
    if (data == nullptr) malformed("field `NetworkAddress` in Properties is not of the expected type");
    out.network_address = *data;
  }
  return out;
}

}  // namespace

std::string debug_form(const UsbmuxdConnectionType& type) {
  if (std::holds_alternative<Usb>(type)) return "Usb";
  if (const auto* network = std::get_if<Network>(&type)) return fmt::format("Network({})", network->address);
  return fmt::format("Unknown(\"{}\")", std::get<Unknown>(type).text);
}

std::string debug_form(const UsbmuxdDevice& device) {
  return fmt::format("UsbmuxdDevice {{ udid: \"{}\", connection_type: {}, device_id: {} }}", device.udid,
                     debug_form(device.connection_type), device.device_id);
}

// Accepts two layouts: the family in byte 0, or the struct length in byte 0 and the family in byte
// 1. Bytes starting 2 and bytes starting 16, 2 therefore both take the IPv4 branch.
std::optional<UsbmuxdConnectionType> decode_network_address(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  // Makes the reads of b[0] and b[1] below valid.
  if (n < 8) {
    platform::log::warn(kTarget, "Device address bytes len < 8");
    return std::nullopt;
  }
  if (b[0] == wire::kFamilyInet || (b[0] == wire::kSockaddrInLength && b[1] == wire::kFamilyInet)) {
    if (n < 16) {
      platform::log::warn(kTarget, "IPv4 address is less than 16 bytes");
      return std::nullopt;
    }
    return Network{ip_text(AF_INET, b.subspan(4, 4))};
  }
  // Reached only when byte 1 is not the IPv4 family: 16 followed by 30 gives Unknown "Network 1e".
  if (b[0] == wire::kSockaddrInLength) {
    platform::log::warn(kTarget, "Expected IPv4 family ({:02x}) but got {:02x} for length 0x10",
                        wire::kFamilyInet, b[1]);
    return Unknown{fmt::format("Network {:02x}", b[1])};
  }
  if (b[0] == wire::kFamilyInet6 || (b[0] == wire::kSockaddrIn6Length && b[1] == wire::kFamilyInet6)) {
    if (n < 28) {
      platform::log::warn(kTarget, "IPv6 address is less than 28 bytes");
      return std::nullopt;
    }
    // The IPv6 address starts at offset 8, after family, port and flow information.
    return Network{ip_text(AF_INET6, b.subspan(8, 16))};
  }
  if (b[0] == wire::kSockaddrIn6Length) {
    platform::log::warn(kTarget, "Expected IPv6 family ({:02x}) but got {:02x} for length 0x1C",
                        wire::kFamilyInet6, b[1]);
    return Unknown{fmt::format("Network {:02x}", b[1])};
  }
  platform::log::warn(kTarget, "Unknown IP address protocol: {:02x}", b[0]);
  return Unknown{fmt::format("Network {:02x}", b[0])};
}

std::vector<UsbmuxdDevice> devices_from_reply(const Dictionary& reply) {
  const auto& list = required<platform::plist::Array>(reply, "DeviceList", "ListDevices reply");
  // Every record is checked before any is converted: one malformed record fails the listing.
  std::vector<Record> records;
  records.reserve(list.size());
  for (const Value& value : list) records.push_back(read_record(value));

  std::vector<UsbmuxdDevice> devices;
  for (Record& record : records) {
    // Stays empty when a network record has no usable address, and the loop then skips that
    // device.
    std::optional<UsbmuxdConnectionType> type;
    // The comparison is case-sensitive, so "usb" ends up as Unknown with that text.
    if (record.connection_type == "USB") {
      type = Usb{};
    } else if (record.connection_type == "Network") {
      if (!record.network_address) {
        platform::log::warn(kTarget, "Device is network attached, but has no network info");
      } else {
        type = decode_network_address(*record.network_address);
      }
    } else {
      type = Unknown{record.connection_type};
    }
    if (!type) continue;
    // Logging must come before the next line, which moves the type away.
    platform::log::debug(kTarget, "Connection type: {}", debug_form(*type));
    devices.push_back({std::move(record.serial_number), std::move(*type), record.device_id});
  }
  return devices;
}

}  // namespace tethra::usbmuxd
