/*
 * Downloads SideStore, alone or bundled with LiveContainer, installs it on the selected phone and
 * writes the phone's pairing file into the new app's Documents. The three steps run in order and
 * feed each other: the downloaded package goes to the install, and the bundle identifier the
 * install returns is used to find the app again. Progress is announced under the step names
 * "download", "install" and "pairing", so the name given to each event call has to match the work
 * it surrounds.
 */
#include "src/sideload/companion_operation.hpp"

#include <optional>
#include <string>

#include "corvane/sideload/sideloader.hpp"
#include "platform/config/paths.hpp"
#include "src/device/device.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/pairing/app_documents.hpp"
#include "src/pairing/installed_apps.hpp"
#include "src/sideload/operation_steps.hpp"
#include "src/sideload/sideload.hpp"

namespace palomire {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSideStoreName = "SideStore";
constexpr std::string_view kLiveContainerName = "LiveContainer";

// The table's place of the pairing file for an app of that display name.
std::string_view pairing_path_for(std::string_view display_name) {
  // Gives an empty path for a name outside the table, so the caller checks the name before it uses
  // the result.
  for (const PairingAppRow& row : kPairingApps)
    if (row.name == display_name) return row.path;
  return {};
}

}  // namespace

CompanionPackage companion_package(bool nightly, bool live_container) {
  // live_container picks the project and nightly the release: with nightly false and
  // live_container true, the result is LiveContainerSideStore.ipa from the latest release.
  if (live_container)
    return nightly ? CompanionPackage{"/LiveContainer/LiveContainer/releases/download/nightly/LiveContainer+SideStore.ipa",
                                      "LiveContainerSideStore-Nightly.ipa"}
                   : CompanionPackage{"/LiveContainer/LiveContainer/releases/latest/download/LiveContainer+SideStore.ipa",
                                      "LiveContainerSideStore.ipa"};
  return nightly ? CompanionPackage{"/SideStore/SideStore/releases/download/nightly/SideStore.ipa",
                                    "SideStore-Nightly.ipa"}
                 : CompanionPackage{"/SideStore/SideStore/releases/latest/download/SideStore.ipa",
                                    "SideStore.ipa"};
}

void install_sidestore_operation(OperationContext& context, bool nightly, bool live_container) {
  Operation operation("install_sidestore", context.emit);
  operation.emit_operation_started("download");
  const CompanionPackage source = companion_package(nightly, live_container);
  const fs::path package = download_step(operation, context, source.url_path,
                                         [&] { return context.sources.temp_dir() / source.file_name; });
  operation.emit_operation_next("download", "install");
  // One copy of the selection serves both remaining steps, so choosing another phone meanwhile
  // cannot send the pairing file to a different phone than the app.
  const SelectedDevice device = operation.emit_operation_failed_if_err(
      "install", [&] { return copy_selected_device(context.device_state); });
  const std::string bundle_id = operation.emit_operation_failed_if_err(
      "install", [&] { return run_sideload_step(package, device, context.sideloader_state).bundle_id; });
  operation.emit_operation_next("install", "pairing");
  operation.emit_operation_failed_if_err("pairing", [&] {
    // The app this install put on the phone, found by the identifier it gave it; its display name
    // only says where in its Documents the pairing file goes.
    const std::optional<platform::plist::Value> app = installed_app(device, bundle_id);
    if (!app)
      throw AppError::house_arrest(std::string(kSideStoreNotFound), std::string(kSideStoreNotReported));
    const std::string* name = display_name_of(*app);
    if (name == nullptr) throw AppError::misc(std::string(kInstalledAppsUnreadable));
    // SideStore is accepted in both modes, LiveContainer only when the bundle was asked for: with
    // live_container false, an app named LiveContainer ends in the not-found error.
    if (*name != kSideStoreName && !(live_container && *name == kLiveContainerName))
      throw AppError::house_arrest(std::string(kSideStoreNotFound), std::string(kSideStoreNotReported));
    tethra::usbmuxd::UsbmuxdConnection connection = usbmuxd_connect();
    const tethra::UsbmuxdProvider provider = find_device_provider(connection, device);
    // The pairing file is the one prepared when the phone was selected, so nothing is paired here.
    write_file_to_app_documents(provider, bundle_id, pairing_path_for(*name), device.pairing_file);
  });
  operation.emit_operation_finished("pairing");
}

nlohmann::ordered_json install_sidestore_operation_command(const platform::shell::Call& call) {
  // Both arguments are read before the operation starts, so a bad one is refused without a step
  // having been announced.
  const bool nightly = required_arg(call.args, "nightly", call.name, JsonDecoder::boolean);
  const bool live_container = required_arg(call.args, "liveContainer", call.name, JsonDecoder::boolean);
  OperationContext context = operation_context(call, companion_download_url);
  install_sidestore_operation(context, nightly, live_container);
  return nullptr;
}

}  // namespace palomire
