#include "src/device/device.hpp"

#include <cstdio>
#include <future>

#include "platform/log/log.hpp"
#include "src/lib/app_error.hpp"
#include "tethra/error.hpp"
#include "tethra/services/lockdown.hpp"

namespace palomire {
namespace {

constexpr std::string_view kTarget = "palomire_setup_lib::device";
constexpr const char* kInvalidAddress = "Invalid usbmuxd address from environment";

using tethra::TethraError;
using tethra::usbmuxd::UsbmuxdAddr;

UsbmuxdAddr address_from_environment() {
  try {
    return tethra::usbmuxd::usbmuxd_socket_address();
  } catch (const tethra::usbmuxd::AddressParseError& error) {
    throw AppError::usbmuxd(kInvalidAddress, error.what());
  }
}

std::string string_value(tethra::services::LockdownClient& lockdown, const std::string& udid, const char* key,
                         const char* fetch_failed, const char* not_string_line, const char* not_string) {
  platform::plist::Value value;
  try {
    value = lockdown.get_value(key, std::nullopt);
  } catch (const TethraError& error) {
    std::fprintf(stderr, "%s for %s: %s\n", fetch_failed, udid.c_str(), error.debug().c_str());
    throw AppError::device_coms_with_message(fetch_failed, error.what());
  }
  const std::string* text = value.as_string();
  if (text == nullptr) {
    std::fprintf(stderr, not_string_line, udid.c_str());
    throw AppError::device_coms(not_string);
  }
  return *text;
}

std::string connection_kind(const tethra::usbmuxd::UsbmuxdConnectionType& type) {
  if (std::holds_alternative<tethra::usbmuxd::Usb>(type)) return "USB";
  if (std::holds_alternative<tethra::usbmuxd::Network>(type)) return "Network";
  return "Unknown";
}

}  // namespace

UsbmuxdAddr default_usbmuxd_address() {
  try {
    return tethra::usbmuxd::usbmuxd_socket_address();
  } catch (const tethra::usbmuxd::AddressParseError&) {
    // A value that is no address overrides nothing: an empty listing still answers, and the
    // phones' connections fail with "Invalid usbmuxd address from environment".
    return tethra::usbmuxd::UnixSocket{std::string(tethra::usbmuxd::kDefaultUnixPath)};
  }
}

tethra::usbmuxd::UsbmuxdConnection usbmuxd_connect() {
  const UsbmuxdAddr address = default_usbmuxd_address();
  try {
    return tethra::usbmuxd::usbmuxd_addr_connect(address, 0);
  } catch (const TethraError& error) {
    throw AppError::usbmuxd("Failed to connect to usbmuxd", error.what());
  }
}

tethra::UsbmuxdProvider get_device_provider(const SelectedDevice& device) {
  auto connection = usbmuxd_connect();
  return find_device_provider(connection, device);
}

tethra::UsbmuxdProvider find_device_provider(tethra::usbmuxd::UsbmuxdConnection& connection,
                                             const SelectedDevice& device) {
  std::vector<tethra::usbmuxd::UsbmuxdDevice> devices;
  try {
    devices = tethra::usbmuxd::usbmuxd_list_devices(connection);
  } catch (const TethraError& error) {
    throw AppError::device_coms_with_message("Failed to get device", error.what());
  }
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& listed) { return listed.udid == device.info.udid; });
  if (found == devices.end())
    throw AppError::device_coms_with_message("Failed to get device", TethraError::device_not_found().what());
  return tethra::to_provider(*found, address_from_environment(), std::string(kDeviceLabel));
}

DeviceInfo device_info_for(const UsbmuxdAddr& address, const tethra::usbmuxd::UsbmuxdDevice& device) {
  const tethra::UsbmuxdProvider provider = tethra::to_provider(device, address, std::string(kDeviceLabel));
  std::optional<tethra::services::LockdownClient> lockdown;
  try {
    lockdown.emplace(tethra::services::lockdown_connect(provider));
  } catch (const TethraError& error) {
    std::fprintf(stderr, "Unable to connect to lockdown for %s: %s\n", device.udid.c_str(),
                 error.debug().c_str());
    throw AppError::device_coms_with_message("Unable to connect to lockdown", error.what());
  }
  DeviceInfo info;
  info.name = string_value(*lockdown, device.udid, "DeviceName", "Failed to fetch DeviceName",
                           "DeviceName for %s was not a string\n", "DeviceName was not a string");
  info.version = string_value(*lockdown, device.udid, "ProductVersion", "Failed to fetch ProductVersion",
                              "ProductVersion for %s was not a string\n", "Product version was not a string");
  info.id = device.device_id;
  info.udid = device.udid;
  info.connection_type = connection_kind(device.connection_type);
  return info;
}

nlohmann::ordered_json list_devices() {
  return list_devices_on(usbmuxd_connect());
}

nlohmann::ordered_json list_devices_on(tethra::usbmuxd::UsbmuxdConnection connection) {
  std::vector<tethra::usbmuxd::UsbmuxdDevice> devices;
  try {
    devices = tethra::usbmuxd::usbmuxd_list_devices(connection);
  } catch (const TethraError& error) {
    throw AppError::usbmuxd("Failed to list devices from usbmuxd", error.what());
  }
  connection.stream.reset();
  auto answer = nlohmann::ordered_json::array();
  if (devices.empty()) return answer;
  const UsbmuxdAddr address = address_from_environment();
  platform::log::debug(kTarget, "Reading {} phones", devices.size());

  // Every phone at once, each over connections of its own; a silent phone delays only the answer.
  std::vector<std::future<DeviceInfo>> pending;
  pending.reserve(devices.size());
  for (const auto& device : devices)
    pending.push_back(
        std::async(std::launch::async, [&address, &device] { return device_info_for(address, device); }));
  for (auto& result : pending) {
    try {
      answer.push_back(nlohmann::ordered_json{{"Ok", device_info_json(result.get())}});
    } catch (const AppError& error) {
      answer.push_back(nlohmann::ordered_json{{"Err", app_error_json(error)}});
    }
  }
  return answer;
}

}  // namespace palomire
