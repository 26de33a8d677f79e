/*
 * Adapts the pairing commands to the dispatcher: each body decodes its arguments, fetches the
 * states it needs from the application, calls the command and turns the result into JSON. Commands
 * without a result return an empty Json value. Nothing is caught here, so errors from decoding and
 * from the commands reach the caller.
 */
#include "src/pairing/pairing_dispatch.hpp"

#include "src/pairing/installed_apps.hpp"
#include "src/pairing/pairing_commands.hpp"
#include "src/pairing/selection.hpp"

namespace palomire {
namespace {

DeviceInfo decode_device(const Json& value) {
  return device_info_from_json(value);
}

}  // namespace

Json set_selected_device_command(const platform::shell::Call& call) {
  // The device is optional: without one, an empty value is passed on to set_selected_device.
  std::optional<DeviceInfo> device = optional_arg(call.args, "device", call.name, decode_device);
  set_selected_device(call.app, call.app.state<DeviceState>(), call.app.state<CancelState>(),
                      std::move(device));
  return Json();
}

Json cancel_pairing_command(const platform::shell::Call& call) {
  cancel_pairing(call.app.state<CancelState>());
  return Json();
}

Json installed_pairing_apps_command(const platform::shell::Call& call) {
  // Created as an array so that a phone with no matching apps gives an empty list and not null.
  Json list = Json::array();
  for (const PairingApp& app : installed_pairing_apps(call.app.state<DeviceState>()))
    list.push_back(pairing_app_json(app));
  return list;
}

Json place_pairing_command(const platform::shell::Call& call) {
  // Both arguments are decoded before the command runs, so a bad call fails before the phone is
  // contacted.
  const std::string bundle_id = required_arg(call.args, "bundleId", call.name, JsonDecoder::text);
  const std::string path = required_arg(call.args, "path", call.name, JsonDecoder::text);
  place_pairing_cmd(call.app.state<DeviceState>(), bundle_id, path);
  return Json();
}

Json export_pairing_command(const platform::shell::Call& call) {
  export_pairing_cmd(call.app, call.app.state<DeviceState>());
  return Json();
}

Json delete_stored_rppairing_command(const platform::shell::Call& call) {
  delete_stored_rppairing(call.app.state<DeviceState>());
  return Json();
}

Json has_stored_rppairing_command(const platform::shell::Call& call) {
  // The device comes from the call and not from the selected-device state, so a phone can be asked
  // about without being selected.
  return Json(has_stored_rppairing(required_arg(call.args, "device", call.name, decode_device)));
}

}  // namespace palomire
