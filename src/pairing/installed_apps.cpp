/*
 * Asks the phone for its user apps and matches them by display name, either against one given name
 * or against the table of pairing-aware apps. Both searches start from lookup_user_apps, which
 * opens a new connection on each call. The table match is split from the lookup, so
 * pairing_apps_among works on a plain map and needs no phone.
 */
#include "src/pairing/installed_apps.hpp"

#include <algorithm>
#include <map>

#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "tethra/error.hpp"
#include "tethra/services/installation_proxy.hpp"

namespace palomire {
namespace {

constexpr std::string_view kStikDebugId = "com.stik.stikdebug";
constexpr std::string_view kSideloadedSuffix = " (Sideloaded)";

// Null when the attributes are no dictionary, the name is absent or it is not text. The pointer
// refers into `attributes` and must not outlive it.
const std::string* display_name_of(const platform::plist::Value& attributes) {
  const auto* record = attributes.as_dictionary();
  const auto* name = record == nullptr ? nullptr : record->find("CFBundleDisplayName");
  return name == nullptr ? nullptr : name->as_string();
}

}  // namespace

nlohmann::ordered_json pairing_app_json(const PairingApp& app) {
  return {{"name", app.name}, {"bundleId", app.bundle_id}, {"path", app.path}};
}

std::unordered_map<std::string, platform::plist::Value> lookup_user_apps(const SelectedDevice& device) {
  const tethra::UsbmuxdProvider provider = get_device_provider(device);
  // The optional lets the client be built inside the first try block and used in the second, so a
  // failed connection and a failed lookup carry different messages.
  std::optional<tethra::services::InstallationProxyClient> client;
  try {
    client.emplace(tethra::services::installation_proxy_connect(provider));
  } catch (const tethra::TethraError& error) {
    throw AppError::device_coms_with_message("Failed to connect to installation proxy", error.what());
  }
  try {
    return tethra::services::installation_proxy_lookup(*client, "User", std::nullopt);
  } catch (const tethra::TethraError& error) {
    throw AppError::device_coms_with_message("Failed to get installed apps", error.what());
  }
}

std::optional<std::string> find_installed_app_bundle_id(const SelectedDevice& device,
                                                        std::string_view display_name) {
  // The map has no fixed order, so when several apps share the display name, which of them is
  // returned is not defined.
  for (const auto& [bundle_id, attributes] : lookup_user_apps(device)) {
    const std::string* name = display_name_of(attributes);
    if (name != nullptr && *name == display_name) return bundle_id;
  }
  return std::nullopt;
}

std::vector<PairingApp> pairing_apps_among(
    const std::unordered_map<std::string, platform::plist::Value>& apps) {
  std::map<std::string, std::string, std::less<>> found;  // row name -> bundle identifier
  for (const auto& [bundle_id, attributes] : apps) {
    // An app without a display name is no pairing-aware app; it must not hide the others.
    const std::string* display_name = display_name_of(attributes);
    if (display_name == nullptr) continue;
    // The name is tested as the phone gives it, before a suffix is added.
    const bool known = std::any_of(kPairingApps.begin(), kPairingApps.end(),
                                   [&](const PairingAppRow& row) { return row.name == *display_name; });
    if (!known) continue;
    std::string name = *display_name;
    // An app named "StikDebug" whose identifier contains "com.stik.stikdebug" is filed as
    // "StikDebug (Sideloaded)", which has its own row in the table. With another identifier it
    // stays "StikDebug", so both can be listed together.
    if (bundle_id.find(kStikDebugId) != std::string::npos) name += kSideloadedSuffix;
    // Two apps that end up with the same row name leave one entry, the one visited last.
    found.insert_or_assign(std::move(name), bundle_id);
  }
  std::vector<PairingApp> listed;
  // Walking the table instead of the map gives the page the table's order; the map would give it
  // sorted by name.
  for (const PairingAppRow& row : kPairingApps) {
    const auto entry = found.find(row.name);
    if (entry != found.end()) listed.push_back({std::string(row.name), entry->second, std::string(row.path)});
  }
  return listed;
}

std::vector<PairingApp> installed_pairing_apps(const DeviceState& device_state) {
  // The copy frees the state's lock before the phone is asked, so a slow lookup does not block a
  // change of selection.
  const std::optional<SelectedDevice> device = device_state.copy();
  if (!device) throw AppError::no_device_selected();
  return pairing_apps_among(lookup_user_apps(*device));
}

}  // namespace palomire
