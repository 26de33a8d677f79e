/*
 * Carries out the provider's operations by passing its stored address, tag and ids to the usbmuxd
 * functions. Ports are reached by device id, while the pairing record is looked up by UDID.
 */
#include "tethra/provider.hpp"

#include <fmt/format.h>

#include "tethra/usbmuxd/usbmuxd.hpp"

namespace tethra {

std::string UsbmuxdProvider::debug_form() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}",
                     usbmuxd::debug_form(addr_), tag_, udid_, device_id_, label_);
}

DeviceConnection UsbmuxdProvider::connect(std::uint16_t port) const {
  return usbmuxd::usbmuxd_connect_device(usbmuxd::usbmuxd_addr_connect(addr_, tag_), device_id_, port,
                                         label_);
}

PairingFile UsbmuxdProvider::get_pairing_file() const {
  auto connection = usbmuxd::usbmuxd_addr_connect(addr_, tag_);
  return usbmuxd::usbmuxd_read_pair_record(connection, udid_);
}

UsbmuxdProvider to_provider(const usbmuxd::UsbmuxdDevice& device, usbmuxd::UsbmuxdAddr addr,
                            std::string label) {
  // The device id is passed twice: it also serves as the tag for this provider's usbmuxd
  // connections.
  return UsbmuxdProvider(std::move(addr), device.device_id, device.udid, device.device_id, std::move(label));
}

}  // namespace tethra
