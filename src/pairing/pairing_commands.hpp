// The page's commands on the selected phone's pairing file and its stored remote-pairing record.
#pragma once

#include <string_view>

#include "platform/shell/app.hpp"
#include "src/device/device_info.hpp"
#include "src/lib/states.hpp"
#include "src/pairing/pairing_storage.hpp"

namespace palomire {

inline constexpr std::string_view kExportTitle = "Export Pairing File";
inline constexpr std::string_view kExportDefaultName = "pairingFile.plist";
inline constexpr std::string_view kExportFilterName = "Pairing File";
inline constexpr std::string_view kExportCanceled = "Export";

// A copy of the selected phone's record; AppError NoDeviceSelected when there is none.
SelectedDevice selected_device(const DeviceState& device_state);

// Writes the selected phone's pairing file to every target of `path` in the app `bundle_id`.
void place_pairing_cmd(const DeviceState& device_state, std::string_view bundle_id, std::string_view path);

// Asks for a file with the save dialog (blocks this worker thread until answered) and writes the
// selected phone's pairing file there, readable by its owner only. AppError Canceled ("Export")
// when no file is chosen, Filesystem when the write fails.
void export_pairing_cmd(const platform::shell::AppHandle& app, const DeviceState& device_state);

// Forgets the selected phone's remote-pairing record and gives it a new pairing host name.
void delete_stored_rppairing(const DeviceState& device_state, PairingStorage& storage = pairing_storage());

// True below iOS 17.4 (no record needed) or when a record is stored for `device`.
bool has_stored_rppairing(const DeviceInfo& device, PairingStorage& storage = pairing_storage());

}  // namespace palomire
