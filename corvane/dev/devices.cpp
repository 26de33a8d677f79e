/*
 * Lists and adds a team's devices and makes sure one given device is on the team. The list and add
 * calls post a dictionary through developer_request_result and turn the reply into DeveloperDevice
 * records with read_developer_device. ensure_device_registered combines the two: it lists first,
 * adds only when the UDID is absent, and accepts the service's answer that the device exists
 * already.
 */
#include "corvane/dev/devices.hpp"

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"
#include "platform/log/log.hpp"

namespace corvane {

using platform::plist::Dictionary;

DeveloperDevice read_developer_device(const platform::plist::Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Braces fill the fields by position. Three of them are optional strings, so a swapped pair
  // would still compile and silently mix up the values.
  return {record.optional_string("name"), record.optional_string("deviceId"), record.string("deviceNumber"),
          record.optional_string("status")};
}

std::vector<DeveloperDevice> DeveloperSession::list_devices(const DeveloperTeam& team,
                                                            std::optional<DevPlatform> platform) {
  return with_context("Failed to list developer devices", [&] {
    return developer_request_result(
        developer_action_url("listDevices", platform), Dictionary{{"teamId", team.team_id}}, "devices",
        [](const platform::plist::Value& value) {
          return RecordReader::read_list<DeveloperDevice>(value, "", read_developer_device);
        });
  });
}

DeveloperDevice DeveloperSession::add_device(const DeveloperTeam& team, std::string_view name,
                                             std::string_view udid, std::optional<DevPlatform> platform) {
  return with_context("Failed to add developer device", [&] {
    return developer_request_result(
        developer_action_url("addDevice", platform),
        Dictionary{{"teamId", team.team_id}, {"name", name}, {"deviceNumber", udid}}, "device",
        [](const platform::plist::Value& value) { return read_developer_device(value); });
  });
}

void DeveloperSession::ensure_device_registered(const DeveloperTeam& team, std::string_view udid,
                                                std::string_view name, std::optional<DevPlatform> platform) {
  // A failed listing propagates from here, so nothing is registered unless the list could be read.
  const std::vector<DeveloperDevice> devices = list_devices(team, platform);
  const bool known = std::any_of(devices.begin(), devices.end(),
                                 [&](const DeveloperDevice& device) { return device.device_number == udid; });
  if (known) {
    platform::log::info(kDevicesTarget, "Device is a development device");
    return;
  }
  platform::log::info(kDevicesTarget, "Registering development device");
  try {
    add_device(team, name, udid, platform);
  } catch (const platform::report::Report& report) {
    // The device can be known to the service although the list did not show it, for instance when
    // it was added between the two calls. Only code 35 counts as success; every other failure is
    // rethrown unchanged.
    const SideloadError* error = report.find<SideloadError>();
    if (error == nullptr || error->kind() != SideloadError::Kind::DeveloperError ||
        error->code() != kDeviceExistsCode)
      throw;
    platform::log::info(kDevicesTarget, "Device already registered on team");
  }
}

}  // namespace corvane
