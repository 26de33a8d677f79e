/*
 * Carries out the page's commands on the selected phone. Those that need the selection start with
 * selected_device, which copies the record out of the shared state, so a later change of selection
 * does not affect a command already running. The pairing file then goes to an app on the phone or
 * to a file on this computer, while the remote-pairing record is reached through PairingStorage
 * under keys made from the phone's identifier.
 */
#include "src/pairing/pairing_commands.hpp"

#include <system_error>

#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "src/pairing/app_documents.hpp"
#include "src/pairing/selection.hpp"
#include "vfs/vfs.hpp"

namespace palomire {

SelectedDevice selected_device(const DeviceState& device_state) {
  std::optional<SelectedDevice> device = device_state.copy();
  if (!device) throw AppError::no_device_selected();
  return std::move(*device);
}

void place_pairing_cmd(const DeviceState& device_state, std::string_view bundle_id, std::string_view path) {
  const SelectedDevice device = selected_device(device_state);
  const tethra::UsbmuxdProvider provider = get_device_provider(device);
  write_file_to_app_documents(provider, bundle_id, path, device.pairing_file);
}

void export_pairing_cmd(const platform::shell::AppHandle& app, const DeviceState& device_state) {
  // Copied before the dialog opens: without a selected phone no dialog appears, and a selection
  // made while it is open does not change what is exported.
  const SelectedDevice device = selected_device(device_state);
  platform::shell::SaveDialogOptions options{
      std::string(kExportTitle),
      std::string(kExportDefaultName),
      {platform::shell::FileFilter{std::string(kExportFilterName), {"plist", "mobiledevicepairing"}}}};
  const std::optional<std::filesystem::path> chosen = app.save_file_dialog(std::move(options));
  // An empty path counts as a cancelled dialog.
  if (!chosen || chosen->empty()) throw AppError::canceled(std::string(kExportCanceled));
  // Truncating keeps the tail of a longer existing file from staying behind the new contents.
  try {
    // The file holds the host's private keys.
    const auto file =
        vfs::vfs_open(*chosen, {.write = true, .truncate = true, .create = true, .owner_only = true});
    vfs::vfs_file_write_all(*file, device.pairing_file);
  } catch (const std::system_error& error) {
    throw AppError::filesystem("Failed to write pairing file", error.what());
  }
}

void delete_stored_rppairing(const DeviceState& device_state, PairingStorage& storage) {
  const SelectedDevice device = selected_device(device_state);
  storage.delete_rppairing(rppairing_key(device.info.udid), host_label_key(device.info.udid));
}

bool has_stored_rppairing(const DeviceInfo& device, PairingStorage& storage) {
  // Version 17.3 returns true without touching the storage; 17.4 and later depend on a stored
  // record.
  if (is_version_below(device.version, 17, 4)) return true;
  return storage.lookup_stored_rppairing(rppairing_key(device.udid)).has_value();
}

}  // namespace palomire
