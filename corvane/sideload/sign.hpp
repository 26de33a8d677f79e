// Preparing a package for the user's team: identifiers, app IDs, the app group, profiles, the
// special apps' extras and the signature; and the whole install built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/dev/teams.hpp"
#include "corvane/sideload/application.hpp"
#include "corvane/sideload/cert_identity.hpp"
#include "corvane/sideload/extension_app_ids.hpp"
#include "tethra/provider.hpp"

namespace corvane::sideload {

// The parts of the signed-in session that signing and installing use; the session owns them
// and lends them for one call.
struct SideloadContext {
  DeveloperSession& session;
  SideloadStorage& storage;
  std::string_view account;
  std::string_view machine_name;
  const TeamSelection& team_selection;
  std::optional<DeveloperTeam>& cached_team;
  const ExtensionAppIds& extension_app_ids;
  const MaxCertsBehavior& max_certs;
  bool delete_app_after_install = true;
};

struct SignedApp {
  std::filesystem::path bundle;       // the signed main bundle folder
  std::filesystem::path work_folder;  // holds it; removed when the install is done with it
  std::optional<SpecialApp> special;
  std::string bundle_id;  // the main bundle's identifier as rewritten for the team
};

using SigningProgress = std::function<void(float)>;

// Extracts (or copies) the package, registers what the developer services need and signs the
// bundle. On failure the work folder is removed again. Throws platform::report::Report.
SignedApp sign_app(SideloadContext& context, const std::filesystem::path& package,
                   std::optional<DeveloperTeam> team, const SigningProgress& progress,
                   std::optional<std::span<const std::uint8_t>> pairing_file,
                   std::optional<std::string_view> device_udid, bool increased_memory_limit);

// Registers the phone, signs the package and installs it on the phone. Whatever happens, no
// signed copy or extracted folder is left on this computer (unless delete_app_after_install is
// off and the install succeeded). Throws platform::report::Report.
InstalledApp install_app(SideloadContext& context, const tethra::DeviceProvider& provider,
                         const std::filesystem::path& package, const SigningProgress& progress,
                         std::span<const std::uint8_t> pairing_file, bool increased_memory_limit);

}  // namespace corvane::sideload
