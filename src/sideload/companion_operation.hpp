// The operation that installs the companion app SideStore, alone or inside LiveContainer, and
// gives the installed app the phone's pairing file.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"
#include "src/sideload/palomire_operations.hpp"

namespace palomire {

inline constexpr std::string_view kSideStoreNotFound = "SideStore's not found";
inline constexpr std::string_view kSideStoreNotReported =
    "The device did not report SideStore's bundle ID as installed";
inline constexpr std::string_view kInstalledAppsUnreadable = "Failed to parse installed apps";

// The package of one argument combination: its URL path at the release downloads and its file
// name in the temporary folder.
struct CompanionPackage {
  std::string_view url_path;
  std::string_view file_name;
};
CompanionPackage companion_package(bool nightly, bool live_container);

// Steps "download", "install", "pairing" on "operation_install_sidestore". The pairing file goes
// to the app this install gave its bundle identifier, at the place its display name ("SideStore",
// or "LiveContainer" when `live_container`) calls for; all steps after the download work on the
// phone selected when "install" started. Throws AppError.
void install_sidestore_operation(OperationContext& context, bool nightly, bool live_container);

// {"nightly": boolean, "liveContainer": boolean}, both required; answers null.
nlohmann::ordered_json install_sidestore_operation_command(const platform::shell::Call& call);

}  // namespace palomire
