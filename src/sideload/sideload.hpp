// The operation that installs a package the user picked, and its "install" step, which every
// operation shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "corvane/sideload/application.hpp"
#include "platform/report/report.hpp"
#include "src/device/device.hpp"
#include "src/lib/error_classification.hpp"
#include "src/lib/shared_state.hpp"
#include "src/sideload/operation.hpp"

namespace palomire {

// Finds the phone of `device` through usbmuxd and lends the signed-in session to its install_app
// for the whole install; the session goes back into the state on success and on failure alike.
// Gives what the install put on the phone. Throws AppError (the provider's errors, NotLoggedIn,
// or the install's report classified).
template <class Session>
auto run_sideload_step(const std::filesystem::path& package, const SelectedDevice& device,
                       BasicSideloaderState<Session>& sideloader_state) {
  const tethra::UsbmuxdProvider provider = get_device_provider(device);
  auto guard = take_sideloader(sideloader_state);
  try {
    return guard->install_app(provider, package, {}, device.pairing_file, true);
  } catch (platform::report::Report& report) {
    throw app_error_from_report(std::move(report));
  }
}

// The same on a copy of the selected phone; AppError NoDeviceSelected when there is none.
template <class Session>
auto run_sideload_step(const std::filesystem::path& package, SharedValue<SelectedDevice>& device_state,
                       BasicSideloaderState<Session>& sideloader_state) {
  const std::optional<SelectedDevice> device = device_state.copy();
  if (!device) throw AppError::no_device_selected();
  return run_sideload_step(package, *device, sideloader_state);
}

// The body of sideload_operation: one step, "install", announced on "operation_sideload".
template <class Session>
void sideload_operation(Operation::Emit emit, const std::string& app_path,
                        SharedValue<SelectedDevice>& device_state,
                        BasicSideloaderState<Session>& sideloader_state) {
  Operation operation("sideload", std::move(emit));
  operation.emit_operation_started("install");
  operation.emit_operation_failed_if_err(
      "install", [&] { return run_sideload_step(app_path, device_state, sideloader_state); });
  operation.emit_operation_finished("install");
}

}  // namespace palomire
