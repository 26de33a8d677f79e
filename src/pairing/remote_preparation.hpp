// Where remote pairing joins device selection: phones from iOS 17.4 on need a remote-pairing record
// beside their lockdown pairing file.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"
#include "platform/shell/app.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/device/device_info.hpp"
#include "src/pairing/pairing_storage.hpp"
#include "tethra/provider.hpp"

namespace palomire {

// The selected-device pairing file of a phone at or above iOS 17.4: the lockdown pairing file
// `pairing_file` (the value read at selection) followed by the keys of the phone's remote-pairing
// record, as an XML property list. Runs in the selecting task; a cancellation of `token` ends it
// with AppError Canceled ("Pairing"). The record is looked for in, and a new one kept in, the
// process's pairing storage. Throws AppError.
std::vector<std::uint8_t> prepare_remote_pairing(const platform::shell::AppHandle& app,
                                                 const DeviceInfo& device,
                                                 const tethra::DeviceProvider& provider,
                                                 const platform::tasks::CancellationToken& token,
                                                 platform::plist::Value pairing_file);

// The same with the given storage: the record stored under "rppairing1.1_file_" + UDID is reused
// while it reads as a dictionary; otherwise the phone is paired remotely (the user confirms on the
// phone) and the new record stored there.
std::vector<std::uint8_t> prepare_remote_pairing(PairingStorage& storage, const DeviceInfo& device,
                                                 const tethra::DeviceProvider& provider,
                                                 const platform::tasks::CancellationToken& token,
                                                 platform::plist::Value pairing_file);

}  // namespace palomire
