// The operations that put the maker's phone app, Palomire, on the selected phone and renew its
// signature, and what every download-and-install operation is given to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/app.hpp"
#include "src/lib/states.hpp"
#include "src/sideload/download.hpp"
#include "src/sideload/operation.hpp"
#include "src/sideload/signing_key.hpp"

namespace palomire {

inline constexpr std::string_view kPalomireDisplayName = "Palomire";
inline constexpr std::string_view kPalomirePairingFile = "rp_pairing_file.plist";
inline constexpr std::string_view kPalomireNotFound = "Palomire not found";
inline constexpr std::string_view kPalomireNotReported = "The iPhone did not report Palomire as installed";
inline constexpr std::string_view kPlacingPairingFile = "Placing pairing file in Palomire";
inline constexpr std::string_view kRevealNotDone = "Could not reveal Developer Mode: ";

// Where an operation's package comes from and what it works with besides the two states. The
// commands use download_sources(); tests put their own server, clock and storage in.
struct OperationSources {
  // The package's URL for a URL path at the download host.
  std::function<std::string(std::string_view path)> download_url;
  std::function<std::filesystem::path()> temp_dir;
  std::chrono::seconds stall_limit = kDownloadStallLimit;
  // Seconds since the Unix epoch, for the signing record.
  std::function<std::uint64_t()> now;
  // The storage holding the signing key; empty for create_sideloading_storage.
  StorageOpener open_storage;
};

// The program's own: `download_url` joined to the setting's host, the system's temporary folder,
// the system clock.
OperationSources download_sources(std::function<std::string(std::string_view path)> download_url);

struct OperationContext {
  Operation::Emit emit;
  DeviceState& device_state;
  SideloaderState& sideloader_state;
  OperationSources sources;
};

// Steps "download", "install", "pairing", "devmode" on "operation_install_palomire". The pairing
// file and the signing key go only to the app this install gave its bundle identifier; every
// step after the download works on the phone selected when "install" started. Throws AppError.
void install_palomire_operation(OperationContext& context);

// Steps "download", "install" on "operation_refresh_palomire": signs and installs the app again,
// records the signing and hands the signing key to the app just installed when the phone can be
// reached for it. Throws AppError.
void refresh_palomire_operation(OperationContext& context);

// The page's commands (no arguments); they answer null.
nlohmann::ordered_json install_palomire_operation_command(const platform::shell::Call& call);
nlohmann::ordered_json refresh_palomire_operation_command(const platform::shell::Call& call);

// The context of a command: its application's states and events, the program's own sources.
OperationContext operation_context(const platform::shell::Call& call,
                                   std::function<std::string(std::string_view path)> download_url);

}  // namespace palomire
