// Device selection: the selected phone and its pairing file, read once when the phone is selected
// (with Wi-Fi debugging and Wi-Fi connections switched on) and reused by every later command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"
#include "platform/shell/app.hpp"
#include "platform/tasks/tasks.hpp"
#include "src/device/device_info.hpp"
#include "src/lib/states.hpp"
#include "tethra/provider.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace palomire {

inline constexpr std::string_view kWirelessLockdownDomain = "com.apple.mobile.wireless_lockdown";
inline constexpr std::string_view kPairingCanceled = "Pairing";

// True when the dotted version is below major.minor. A component is its leading decimal digits;
// none, or a value above 2^32-1, counts as 0. Never fails.
bool is_version_below(std::string_view version, std::uint32_t major, std::uint32_t minor);

// The phone's pairing record read through `connection`, after a lockdown session with it has
// switched on Wi-Fi debugging and (if the phone agrees) Wi-Fi connections; as a property-list value
// with the record's keys in order. A cancellation of `token` shuts the connections down.
// Throws AppError.
platform::plist::Value read_pairing_file_with_wifi(tethra::usbmuxd::UsbmuxdConnection& connection,
                                                   const tethra::DeviceProvider& provider,
                                                   const DeviceInfo& device,
                                                   const platform::tasks::CancellationToken& token);

// The selected-device pairing file (XML) of `device`. Throws AppError; Canceled ("Pairing") once
// `token` is cancelled.
std::vector<std::uint8_t> prepare_pairing_file(const platform::shell::AppHandle& app,
                                               const DeviceInfo& device,
                                               tethra::usbmuxd::UsbmuxdConnection& connection,
                                               const platform::tasks::CancellationToken& token);

// The set_selected_device command. With no device the selection is emptied and a selection still
// running is cancelled. With a device it cancels an older running selection, prepares the pairing
// file and stores the phone, unless it was cancelled meanwhile (then Canceled, "Pairing"). A failed
// or cancelled selection leaves the selected phone as it was. Throws AppError.
void set_selected_device(const platform::shell::AppHandle& app, DeviceState& device_state,
                         CancelState& cancel_state, std::optional<DeviceInfo> device);

// The cancel_pairing command: cancels the running selection, if any.
void cancel_pairing(CancelState& cancel_state);

}  // namespace palomire
