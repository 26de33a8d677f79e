// The application's side of the device library: the usbmuxd connection, the selected phone's
// provider and the device listing.
#pragma once

#include <nlohmann/json.hpp>

#include "src/device/device_info.hpp"
#include "tethra/provider.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace palomire {

inline constexpr std::string_view kDeviceLabel = "Palomire";

// Where the default connection goes: the address in USBMUXD_SOCKET_ADDRESS, or the Unix socket
// /var/run/usbmuxd when the variable is unset or holds no address (the phones' connections then
// report the bad value).
tethra::usbmuxd::UsbmuxdAddr default_usbmuxd_address();

// The default usbmuxd connection, tag 0, to default_usbmuxd_address(). Throws AppError (Usbmuxd).
tethra::usbmuxd::UsbmuxdConnection usbmuxd_connect();

// The provider of the selected phone, found by its udid in usbmuxd's list. Throws AppError.
tethra::UsbmuxdProvider get_device_provider(const SelectedDevice& device);
// get_device_provider's second half, on a connection the caller opened with usbmuxd_connect.
tethra::UsbmuxdProvider find_device_provider(tethra::usbmuxd::UsbmuxdConnection& connection,
                                             const SelectedDevice& device);

// One phone's DeviceInfo read over lockdown without a session. Throws AppError.
DeviceInfo device_info_for(const tethra::usbmuxd::UsbmuxdAddr& address,
                           const tethra::usbmuxd::UsbmuxdDevice& device);

// The body of the list_devices command: one {"Ok": DeviceInfo} or {"Err": AppError} per phone,
// in usbmuxd's order. Throws AppError when usbmuxd itself cannot be used.
nlohmann::ordered_json list_devices();
// list_devices on a connection opened by the caller; closes it once the phones are listed.
nlohmann::ordered_json list_devices_on(tethra::usbmuxd::UsbmuxdConnection connection);

}  // namespace palomire
