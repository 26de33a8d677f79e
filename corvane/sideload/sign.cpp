/*
 * Takes an app package through signing and onto the phone. The phone is registered with the team
 * first, then the signing identity is obtained, the package extracted, its bundle ids made unique
 * to the team, the App IDs and their group registered, the profiles downloaded, the property lists
 * written and the bundle signed, and finally the result is uploaded and installed. The order
 * matters because each stage uses what the earlier ones produced. A work folder holds the
 * extracted app throughout; a Report from any stage after extraction removes it, while success
 * passes it on to the caller. Progress is reported from 0.1 to 0.5 during signing, and the
 * transfer only logs.
 */
#include "corvane/sideload/sign.hpp"

#include <cctype>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "corvane/dev/developer_session.hpp"
#include "corvane/sideload/extras.hpp"
#include "corvane/sideload/install.hpp"
#include "corvane/sideload/sideloader.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/plist.hpp"
#include "inkseal/bundle.hpp"
#include "inkseal/cms.hpp"
#include "inkseal/error.hpp"
#include "inkseal/profile.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::plist::Dictionary;
using platform::report::Report;

constexpr std::string_view kSideloaderTarget = "corvane::sideload::sideloader";
constexpr std::string_view kApplicationTarget = "corvane::sideload::application";

void log(platform::log::Level level, std::string_view target, std::string message) {
  platform::log::write(level, target, message);
}

// Turns a signing library error into a Report. The cleanup handlers below catch Report, so library
// calls go through here to have the work folder removed when they fail. The default argument
// records the caller's position, not this function's.
template <class Step>
auto signing_step(Step&& step, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(step)();
  } catch (const inkseal::CodeSignError& error) {
    throw Report(error, where);
  }
}

std::string text_or_empty(std::optional<std::string_view> text) {
  return text ? std::string(*text) : std::string();
}

// Removes the work folder of a failed preparation; its own failure is only logged.
void remove_work_folder(const fs::path& folder) {
  // Nothing is rethrown for a file-system error: some callers are handling another failure, which
  // this one would replace, and another has just finished an install, which it would turn into a
  // failure.
  try {
    vfs::vfs_remove_dir_all(folder);
  } catch (const std::system_error& error) {
    log(platform::log::Level::Warn, kSideloaderTarget,
        fmt::format("Failed to remove temporary signed app file: {}", error.what()));
  }
}

// What registration hands to the later stages. The main App ID is a copy of an entry in app_ids,
// taken after the features were updated.
struct Prepared {
  std::vector<AppId> app_ids;  // the kept app IDs, the main one included
  AppId main;
  std::string group_id;
};

// Makes sure that each bundle in `needing` has an App ID, that all of them have the app-groups
// feature, and that they share one group. Expects the bundles to carry their new ids already,
// since they are matched by identifier. Throws when the main App ID is absent from the second
// listing.
Prepared register_app_ids(SideloadContext& context, const DeveloperTeam& team,
                          const std::vector<const Bundle*>& needing, std::string_view new_main,
                          std::string_view app_name, std::optional<SpecialApp> special,
                          bool increased_memory_limit) {
  DeveloperSession& session = context.session;
  const ListAppIdsResponse listed = with_context("Failed to list app IDs for the developer team",
                                                 [&] { return session.list_app_ids(team); });
  std::vector<const Bundle*> missing;
  for (const Bundle* bundle : needing) {
    const std::string identifier = text_or_empty(bundle_identifier(*bundle));
    bool known = false;
    for (const AppId& app_id : listed.app_ids) known = known || app_id.identifier == identifier;
    if (!known) missing.push_back(bundle);
  }
  // Checked before anything is added, so a shortage leaves no partial registration. With three
  // bundles, one already listed and one place available, two are required and this throws. Without
  // a reported quantity there is no check, and a negative one is logged and otherwise ignored.
  if (listed.available_quantity) {
    const std::int64_t available = *listed.available_quantity;
    const auto required = static_cast<std::int64_t>(missing.size());
    if (available < 0) {
      log(platform::log::Level::Warn, kApplicationTarget,
          fmt::format(
              "Apple reports a negative number of available app IDs ({}), which shouldn't be possible.",
              available));
    } else if (available < required) {
      throw Report(fmt::format("Not enough available app IDs. {} {} required, but only {} {} available.",
                               required, required == 1 ? "is" : "are", available,
                               available == 1 ? "is" : "are"));
    }
  }
  for (const Bundle* bundle : missing)
    session.add_app_id(team, text_or_empty(bundle_name(*bundle)), text_or_empty(bundle_identifier(*bundle)));

  Prepared prepared;
  // Listed again so that the new App IDs come with the data the services hold for them. The team's
  // other App IDs are left out, which keeps the changes below away from them.
  for (AppId& app_id : session.list_app_ids(team).app_ids) {
    bool wanted = false;
    for (const Bundle* bundle : needing) wanted = wanted || bundle_identifier(*bundle) == app_id.identifier;
    if (wanted) prepared.app_ids.push_back(std::move(app_id));
  }
  log(platform::log::Level::Info, kApplicationTarget, "Registered app IDs");
  // Checks that the main App ID exists before a group is made. The entry itself is copied further
  // down, because its features may still change.
  const AppId* main_id = nullptr;
  for (const AppId& app_id : prepared.app_ids)
    if (main_id == nullptr && app_id.identifier == new_main) main_id = &app_id;
  if (main_id == nullptr)
    throw Report(fmt::format("Main app ID {} not found in registered app IDs", new_main));

  // For team TEAM1 and main id com.example.app.TEAM1 the group is group.com.example.app.TEAM1. The
  // combined app gets group.com.SideStore.SideStore.TEAM1 instead, whatever its own bundle id is.
  const std::string base = special == SpecialApp::SideStoreLiveContainer
                               ? fmt::format("com.SideStore.SideStore.{}", team.team_id)
                               : std::string(new_main);
  prepared.group_id = "group." + base;
  const AppGroup group = session.ensure_app_group(team, app_name, prepared.group_id);
  // Iterates by reference so that the returned features are kept in app_ids. The feature is
  // switched on only where it is off, but the group is assigned in either case.
  for (AppId& app_id : prepared.app_ids) {
    if (!plist::get_bool(app_id.features, kAppGroupsFeature)) {
      Dictionary features{{std::string(kAppGroupsFeature), true}};
      app_id.features = session.update_app_id(team, app_id, std::move(features)).features;
    }
    session.assign_application_group_to_app_id(team, group, app_id);
    if (increased_memory_limit) session.add_increased_memory_entitlement(app_id, team);
  }
  for (const AppId& app_id : prepared.app_ids) {
    if (app_id.identifier != new_main) continue;
    prepared.main = app_id;  // the first one, with its features as updated
    break;
  }
  return prepared;
}

// Expects a freshly extracted application and changes it in place. It does no cleanup of its own;
// sign_app removes the work folder when a Report leaves here.
SignedApp prepare_and_sign(SideloadContext& context, Application& application, const DeveloperTeam& team,
                           const CertificateIdentity& identity, const SigningProgress& progress,
                           std::optional<std::span<const std::uint8_t>> pairing_file,
                           std::optional<std::string_view> device_udid, bool increased_memory_limit) {
  DeveloperSession& session = context.session;
  Bundle& main = application.main_bundle;
  // The old id and the name are read before the rewrite below. For com.example.app and team TEAM1
  // the new main id is com.example.app.TEAM1.
  const std::optional<SpecialApp> special = detect_special_app(main);
  const std::string old_main = main_bundle_identifier(application);
  const std::string app_name = main_app_name(application);
  const std::string new_main = fmt::format("{}.{}", old_main, team.team_id);
  rewrite_bundle_ids(main, old_main, new_main);

  const bool extension_ids = context.extension_app_ids.decide(main.app_extensions);
  // These pointers lead into main and its extension list, so that list must not grow or shrink
  // while they are in use.
  std::vector<const Bundle*> needing = {&main};
  if (extension_ids)
    for (const Bundle& extension : main.app_extensions) needing.push_back(&extension);

  const Prepared prepared =
      register_app_ids(context, team, needing, new_main, app_name, special, increased_memory_limit);
  if (progress) progress(0.15F);
  log(platform::log::Level::Info, kSideloaderTarget, "App IDs configured");

  // Needs the group id from the registration, and has to come before signing because it changes
  // the bundle's contents.
  with_context("Failed to modify app bundle", [&] {
    add_special_app_extras(main, special, prepared.group_id, identity, pairing_file, device_udid);
  });

  // A profile carries the entitlements of its App ID at the time of issue, so it is downloaded
  // after the features and the group are in place.
  const ProvisioningProfile main_profile = session.download_team_provisioning_profile(team, prepared.main);
  std::vector<ExtensionProfile> extension_profiles;
  if (extension_ids) {
    for (const AppId& app_id : prepared.app_ids) {
      // The main App ID is in the list too, but its profile was downloaded above.
      if (app_id.identifier == prepared.main.identifier) continue;
      const ProvisioningProfile profile =
          with_context(fmt::format("Failed to download provisioning profile for {}", app_id.identifier),
                       [&] { return session.download_team_provisioning_profile(team, app_id); });
      const inkseal::EmbeddedProfile parsed =
          signing_step([&] { return inkseal::parse_provisioning_profile(profile.encoded_profile); });
      extension_profiles.push_back({app_id.identifier, profile.encoded_profile, parsed.entitlements});
    }
  } else {
    // Without App IDs of their own, all extensions share the main profile and its entitlements,
    // each entry under the extension's own bundle id.
    const inkseal::EmbeddedProfile parsed =
        signing_step([&] { return inkseal::parse_provisioning_profile(main_profile.encoded_profile); });
    for (const Bundle& extension : main.app_extensions)
      extension_profiles.push_back(
          {text_or_empty(bundle_identifier(extension)), main_profile.encoded_profile, parsed.entitlements});
  }
  if (progress) progress(0.2F);
  log(platform::log::Level::Info, kSideloaderTarget, "Acquired provisioning profile");

  // The new ids and the extras' property-list changes reach the disk here. This must precede
  // signing, since a signature covers Info.plist and a later write would invalidate it.
  write_info_plist(main);
  for (const Bundle& extension : main.app_extensions) write_info_plist(extension);
  for (const Bundle& framework : main.frameworks) write_info_plist(framework);
  if (progress) progress(0.3F);

  with_context("Failed to sign app", [&] {
    const inkseal::EmbeddedProfile parsed =
        signing_step([&] { return inkseal::parse_provisioning_profile(main_profile.encoded_profile); });
    const std::vector<CertPtr> chain =
        load_certificate_chain(identity, parsed.certificates, carried_certificates());
    // The raw pointers own nothing; `chain` keeps the certificates alive until signing has ended.
    std::vector<X509*> chain_pointers;
    for (const CertPtr& cert : chain) chain_pointers.push_back(cert.get());
    const inkseal::CmsSigner signer = signing_step([&] {
      return inkseal::CmsSigner(identity.private_key.get(), identity.certificate.get(), chain_pointers,
                                std::chrono::system_clock::now());
    });
    if (progress) progress(0.4F);
    // For LiveContainer the groups are added to this copy and to an extension profile, so this has
    // to happen before both are put into the settings.
    Dictionary entitlements = parsed.entitlements;
    if (special == SpecialApp::LiveContainer || special == SpecialApp::SideStoreLiveContainer)
      add_livecontainer_keychain_groups(entitlements, extension_profiles, team.team_id);
    inkseal::SigningSettings settings{
        team.team_id, std::move(entitlements), {}, signer, main_profile.encoded_profile, {}, 16384};
    // If two entries have the same bundle id, the later one replaces the earlier in both maps.
    for (const ExtensionProfile& profile : extension_profiles) {
      settings.entitlements_by_bundle_id.insert_or_assign(profile.bundle_id, profile.entitlements);
      settings.profiles_by_bundle_id.insert_or_assign(profile.bundle_id, profile.profile);
    }
    if (progress) progress(0.5F);
    signing_step([&] { inkseal::sign_bundle_at_path(main.path, settings); });
  });
  log(platform::log::Level::Info, kSideloaderTarget, "App signed!");
  return SignedApp{main.path, application.work_folder, special, new_main};
}

}  // namespace

// Signs a package without needing a phone. A given team is used as it is; otherwise the team
// selection decides. After success the work folder still exists, and removing it is up to the
// caller.
SignedApp sign_app(SideloadContext& context, const fs::path& package, std::optional<DeveloperTeam> team,
                   const SigningProgress& progress, std::optional<std::span<const std::uint8_t>> pairing_file,
                   std::optional<std::string_view> device_udid, bool increased_memory_limit) {
  const DeveloperTeam chosen =
      team ? *team : select_team(context.session, context.team_selection, context.cached_team);
  const IdentitySource source{context.session, context.storage, context.account, context.machine_name,
                              context.max_certs};
  // Done before extraction, so a failure here leaves no work folder behind.
  const CertificateIdentity identity = with_context("Failed to retrieve certificate identity",
                                                    [&] { return get_certificate_identity(source, chosen); });
  // An empty std::function throws when called, hence the test before each progress report.
  if (progress) progress(0.1F);
  Application application = [&] {
    try {
      return extract_application(package);
    } catch (const Report&) {
      // A half-extracted archive is of no use to anyone.
      const auto work = [&]() -> std::optional<fs::path> {
        // No Application exists yet to name the work folder, so it is worked out from the package
        // path. If that fails as well, nothing is removed.
        try {
          return work_folder_for(package);
        } catch (const Report&) {
          return std::nullopt;
        }
      }();
      if (work) remove_work_folder(*work);
      // The inner handler has ended by now, so this rethrows the extraction error and not one from
      // finding the folder.
      throw;
    }
  }();
  try {
    return prepare_and_sign(context, application, chosen, identity, progress, pairing_file, device_udid,
                            increased_memory_limit);
  } catch (const Report&) {
    remove_work_folder(application.work_folder);
    throw;
  }
}

InstalledApp install_app(SideloadContext& context, const tethra::DeviceProvider& provider,
                                      const fs::path& package, const SigningProgress& progress,
                                      std::span<const std::uint8_t> pairing_file,
                                      bool increased_memory_limit) {
  const auto [name, udid] = get_device_name_and_udid(provider);
  const DeveloperTeam team = select_team(context.session, context.team_selection, context.cached_team);
  // Must come before signing: a development profile lists the devices it is valid for, and
  // sign_app downloads the profiles.
  context.session.register_device_if_absent(team, udid, name);
  // Passing the team on ensures that the app is signed for the team the phone was registered with.
  // The pairing file counts as given even when its span is empty.
  const SignedApp signed_app =
      sign_app(context, package, team, progress, pairing_file, udid, increased_memory_limit);
  log(platform::log::Level::Info, kSideloaderTarget, "Transferring App...");
  InstallProgress install_progress;
  try {
    install_bundle_on_device(provider, signed_app.bundle, install_progress);
  } catch (const Report&) {
    // A failed transfer removes the work folder whatever delete_app_after_install says; after a
    // success that flag decides.
    remove_work_folder(signed_app.work_folder);
    throw;
  }
  if (context.delete_app_after_install) remove_work_folder(signed_app.work_folder);
  return InstalledApp{signed_app.bundle_id, signed_app.special};
}

}  // namespace corvane::sideload

namespace corvane {

sideload::InstalledApp Sideloader::install_app(const tethra::DeviceProvider& provider,
                                                            const std::filesystem::path& package,
                                                            const std::function<void(float)>& progress,
                                                            std::span<const std::uint8_t> pairing_file,
                                                            bool increased_memory_limit) {
  // The signing key is kept per account; an address typed in another case is the same account.
  std::string account = account_text_;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be in a plain char.
  for (char& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Adapts the session's answer, which takes folders, to the pipeline, which asks with bundles. It
  // captures this and is used only during this call.
  const sideload::ExtensionAppIds extensions{[this](const std::vector<sideload::Bundle>& bundles) {
    std::vector<std::filesystem::path> folders;
    for (const sideload::Bundle& bundle : bundles) folders.push_back(bundle.path);
    return extension_app_ids(folders);
  }};
  sideload::SideloadContext context{session_,     *storage_,  account,    machine_name_,     team_selection_,
                                    chosen_team_, extensions, max_certs_, remove_signed_app_};
  return sideload::install_app(context, provider, package, progress, pairing_file, increased_memory_limit);
}

}  // namespace corvane
