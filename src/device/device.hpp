// The application's side of the device library: the usbmuxd connection, the selected phone's
// provider and the device listing.
#pragma once

#include <nlohmann/json.hpp>

#include "src/device/device_info.hpp"
#include "tethra/provider.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace palomire {

inline constexpr std::string_view kDeviceLabel = "Palomire";

// The default usbmuxd connection, tag 0: the Unix socket /var/run/usbmuxd, or the address in
// USBMUXD_SOCKET_ADDRESS. Throws AppError (Usbmuxd).
tethra::usbmuxd::UsbmuxdConnection usbmuxd_connect();

// The provider of the selected phone, found by its udid in usbmuxd's list. Throws AppError.
tethra::UsbmuxdProvider get_device_provider(const SelectedDevice& device);

// One phone's DeviceInfo read over lockdown without a session. Throws AppError.
DeviceInfo device_info_for(const tethra::usbmuxd::UsbmuxdAddr& address,
                           const tethra::usbmuxd::UsbmuxdDevice& device);

// The body of the list_devices command: one {"Ok": DeviceInfo} or {"Err": AppError} per phone,
// in usbmuxd's order. Throws AppError when usbmuxd itself cannot be used.
nlohmann::ordered_json list_devices();

}  // namespace palomire
