// Installed user apps of the selected phone found by display name, and the pairing-aware apps
// among them: the apps that take a pairing file, and where in their Documents it goes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/plist/value.hpp"
#include "src/device/device_info.hpp"
#include "src/lib/states.hpp"

namespace palomire {

struct PairingAppRow {
  std::string_view name;
  std::string_view path;  // below the app's Documents; ";" separates several targets
};

// In the order the page lists them.
inline constexpr std::array<PairingAppRow, 14> kPairingApps = {{
    {"SideStore", "ALTPairingFile.mobiledevicepairing;PairingFile_RemoteRP.plist;PairingFile_Lockdown.plist"},
    {"LiveContainer", "SideStore/Documents/ALTPairingFile.mobiledevicepairing"},
    {"Feather", "pairingFile.plist"},
    {"StikDebug", "pairingFile.plist"},
    {"StikDebug (Sideloaded)", "pairingFile.plist"},
    {"StikTest", "stiktest_pairing.plist"},
    {"Protokolle", "pairingFile.plist"},
    {"Antrag", "pairingFile.plist"},
    {"SparseBox", "pairingFile.plist"},
    {"StikStore", "pairingFile.plist"},
    {"ByeTunes", "pairing file/pairingFile.plist"},
    {"Reynard", "pairingFile.plist"},
    {"PanicAnalyzer", "pairingFile.plist"},
    {"Palomire", "rp_pairing_file.plist"},
}};

struct PairingApp {
  std::string name;
  std::string bundle_id;
  std::string path;
  friend bool operator==(const PairingApp&, const PairingApp&) = default;
};

// {"name", "bundleId", "path"} in that order.
nlohmann::ordered_json pairing_app_json(const PairingApp& app);

// The installed user apps of the phone, bundle identifier to attributes. Throws AppError.
std::unordered_map<std::string, platform::plist::Value> lookup_user_apps(const SelectedDevice& device);

// The bundle identifier of a user app whose display name is `display_name` byte for byte, or
// nothing. Apps without a textual display name are passed over. Throws AppError.
std::optional<std::string> find_installed_app_bundle_id(const SelectedDevice& device,
                                                        std::string_view display_name);

// The rows of kPairingApps found among `apps`, in the table's order. Apps without a textual
// display name are passed over.
std::vector<PairingApp> pairing_apps_among(
    const std::unordered_map<std::string, platform::plist::Value>& apps);

// The installed_pairing_apps command. Throws AppError (NoDeviceSelected first).
std::vector<PairingApp> installed_pairing_apps(const DeviceState& device_state);

}  // namespace palomire
