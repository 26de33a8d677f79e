/*
 * Speaks the usbmuxd request and reply protocol over a connected stream. Each operation writes one
 * dictionary with usbmuxd_write_packet and then takes one reply with usbmuxd_read_packet. Replies
 * are paired with requests by order alone, so a reply left unread would be taken for the answer to
 * the next request. Listing devices and reading a pair record borrow the connection, while
 * usbmuxd_connect_device takes it over and hands its stream on.
 */
#include "tethra/usbmuxd/usbmuxd.hpp"

#include <array>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "tethra/error.hpp"
#include "tethra/plist_log.hpp"
#include "tethra/usbmuxd/packet.hpp"
#include "tethra/usbmuxd/wire.hpp"

namespace tethra::usbmuxd {
namespace {

constexpr std::string_view kTarget = "tethra::usbmuxd";

using platform::plist::Dictionary;
using platform::plist::Value;

}  // namespace

UsbmuxdConnection usbmuxd_addr_connect(const UsbmuxdAddr& address, std::uint32_t tag) {
  return UsbmuxdConnection{open_stream(address), tag};
}

void usbmuxd_write_packet(UsbmuxdConnection& connection, const Dictionary& body) {
  const auto bytes = usbmuxd_packet_serialize(
      usbmuxd_packet_new(body, wire::kVersion, wire::kMessageTypePlist, connection.tag));
  write_all(*connection.stream, bytes);
}

Dictionary usbmuxd_read_packet(UsbmuxdConnection& connection) {
  std::array<std::uint8_t, wire::kHeaderSize> header{};
  read_exact(*connection.stream, header);
  const std::uint32_t size = body_size_from_header(header);
  platform::log::debug(kTarget, "Reading {} bytes from muxer", size);
  std::vector<std::uint8_t> body(size);
  read_exact(*connection.stream, body);
  Value value;
  try {
    // Parser errors are wrapped so that callers meet them as TethraError, like the other malformed
    // replies here.
    value = platform::plist::parse(body);
  } catch (const platform::plist::PlistError& error) {
    throw TethraError::plist(error);
  }
  auto* dictionary = value.as_dictionary();
  if (dictionary == nullptr)
    throw TethraError::plist(platform::plist::PlistError("usbmuxd reply is not a dictionary"));
  // This has to precede the return, which moves the dictionary out of the value that the lambda
  // reads by reference.
  platform::log::debug(kTarget, "Read from muxer: {}", platform::log::lazy([&] { return loggable(value); }));
  return std::move(*dictionary);
}

std::vector<UsbmuxdDevice> usbmuxd_list_devices(UsbmuxdConnection& connection) {
  usbmuxd_write_packet(connection, Dictionary{{"MessageType", "ListDevices"},
                                              {"ClientVersionString", std::string(wire::kClientVersion)},
                                              {"kLibUSBMuxVersion", wire::kLibUsbMuxVersion}});
  return devices_from_reply(usbmuxd_read_packet(connection));
}

PairingFile usbmuxd_read_pair_record(UsbmuxdConnection& connection, std::string_view udid) {
  platform::log::debug(kTarget, "Getting pair record for {}", udid);
  usbmuxd_write_packet(connection, Dictionary{{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}});
  // Kept in a named local because the pointer found below refers into it.
  const Dictionary reply = usbmuxd_read_packet(connection);
  const Value* data = reply.find("PairRecordData");
  // A reply that reports a failure instead of data ends here too, as does a field of another type.
  if (data == nullptr || data->as_data() == nullptr)
    throw TethraError::unexpected_response("missing PairRecordData in pair record response");
  return pairing_file_from_bytes(*data->as_data());
}

DeviceConnection usbmuxd_connect_device(UsbmuxdConnection connection, std::uint32_t device_id,
                                        std::uint16_t port, std::string_view label) {
  platform::log::debug(kTarget, "Connecting to device {} on port {}", device_id, port);
  // The port travels byte-swapped: 62078 is 0xF27E, which swap_port turns into 0x7EF2, sent as
  // 32498.
  usbmuxd_write_packet(connection, Dictionary{{"MessageType", "Connect"},
                                              {"DeviceID", std::uint64_t{device_id}},
                                              {"PortNumber", std::uint64_t{swap_port(port)}}});
  const Dictionary reply = usbmuxd_read_packet(connection);
  const Value* number_value = reply.find("Number");
  const auto* number = number_value == nullptr ? nullptr : number_value->as_integer();
  if (number == nullptr)
    throw TethraError::unexpected_response("missing Number field in usbmuxd connect response");
  // Checked before narrowing to 32 bits, because a value such as 0x100000000 would otherwise be
  // cut to 0 and pass for success. Numbers outside 0 to 255 become 0xFFFFFFFF, which matches no
  // case and falls to the default.
  const bool small = !number->negative() && number->as_unsigned() <= 0xFF;
  switch (small ? static_cast<std::uint32_t>(number->as_unsigned()) : 0xFFFFFFFFu) {
    case wire::kConnectOk:
      // The stream is moved out only on success. On the throwing paths it is destroyed together
      // with the connection parameter.
      return DeviceConnection{std::string(label), std::nullopt, std::move(connection.stream)};
    case wire::kConnectBadCommand:
      throw TethraError::usbmuxd(UsbmuxdError::bad_command());
    case wire::kConnectBadDevice:
      throw TethraError::usbmuxd(UsbmuxdError::bad_device());
    case wire::kConnectRefused:
      throw TethraError::usbmuxd(UsbmuxdError::connection_refused());
    case wire::kConnectBadVersion:
      throw TethraError::usbmuxd(UsbmuxdError::bad_version());
    default:
      throw TethraError::unexpected_response("unknown usbmuxd connect error code");
  }
}

}  // namespace tethra::usbmuxd
