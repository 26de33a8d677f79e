/*
 * Carries the maker's app from its download host onto the phone, as an install or as a refresh,
 * and announces the steps as events. Both operations go through download_and_install, which
 * returns a MakerInstall with the phone, the account text and the bundle identifier. Later steps
 * work from that value alone, so selecting another phone midway cannot divert the pairing file or
 * the key. A failed pairing file ends the install operation with an error, while an AppError from
 * revealing Developer Mode is only logged.
 */
#include "src/sideload/palomire_operations.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <utility>

#include "corvane/sideload/sideloader.hpp"
#include "platform/config/paths.hpp"
#include "platform/log/log.hpp"
#include "src/account/signing_records.hpp"
#include "src/device/device.hpp"
#include "src/pairing/app_documents.hpp"
#include "src/pairing/installed_apps.hpp"
#include "src/sideload/devmode.hpp"
#include "src/sideload/operation_steps.hpp"
#include "src/sideload/sideload.hpp"

namespace palomire {

namespace fs = std::filesystem;

// Leaves stall_limit at its default of 60 seconds and open_storage empty; hand_over_key takes the
// empty opener as the sign to use the program's own storage.
OperationSources download_sources(std::function<std::string(std::string_view path)> download_url) {
  OperationSources sources;
  sources.download_url = std::move(download_url);
  sources.temp_dir = [] { return platform::config::temp_dir(); };
  sources.now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  return sources;
}

OperationContext operation_context(const platform::shell::Call& call,
                                   std::function<std::string(std::string_view path)> download_url) {
  const platform::shell::AppHandle app = call.app;
  // The lambda keeps its own copy of the handle, so emitting does not depend on `call`. The two
  // states are held by reference and must outlive the context.
  return OperationContext{[app](std::string event, nlohmann::ordered_json payload) {
                            app.emit(std::move(event), std::move(payload));
                          },
                          app.state<DeviceState>(), app.state<SideloaderState>(),
                          download_sources(std::move(download_url))};
}

fs::path download_step(Operation& operation, const OperationContext& context, std::string_view url_path,
                       const std::function<fs::path()>& local_path) {
  // The path lookup runs inside the wrapper too, so a missing temporary folder is announced as a
  // failure of "download". Announcing the start and the finish is left to the caller.
  return operation.emit_operation_failed_if_err("download", [&] {
    fs::path path = local_path();
    download_to_file(context.sources.download_url(url_path), path, context.sources.stall_limit);
    return path;
  });
}

SelectedDevice copy_selected_device(const DeviceState& device_state) {
  std::optional<SelectedDevice> device = device_state.copy();
  if (!device) throw AppError::no_device_selected();
  return std::move(*device);
}

// None means that the phone answered without listing the app; a lookup that fails throws instead,
// so callers can tell the two apart.
std::optional<platform::plist::Value> installed_app(const SelectedDevice& device,
                                                    std::string_view bundle_id) {
  auto apps = lookup_user_apps(device);
  const auto found = apps.find(std::string(bundle_id));
  if (found == apps.end()) return std::nullopt;
  return std::move(found->second);
}

// The result points into `attributes`, so the caller has to keep that value alive while using it,
// as palomire_installed_as does with `app`.
const std::string* display_name_of(const platform::plist::Value& attributes) {
  const auto* record = attributes.as_dictionary();
  const auto* name = record == nullptr ? nullptr : record->find("CFBundleDisplayName");
  return name == nullptr ? nullptr : name->as_string();
}

namespace {

// For example "Ann@Mail" becomes "ann@mail". The characters pass as unsigned char because
// std::tolower is undefined for negative values other than EOF.
std::string signing_key_account(std::string account_text) {
  // The sign-in keeps the address as typed; the key is kept under its lower-case form.
  std::transform(account_text.begin(), account_text.end(), account_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return account_text;
}

// True when the phone lists the app `bundle_id` under the display name "Palomire".
bool palomire_installed_as(const SelectedDevice& device, std::string_view bundle_id) {
  const std::optional<platform::plist::Value> app = installed_app(device, bundle_id);
  const std::string* name = app ? display_name_of(*app) : nullptr;
  return name != nullptr && *name == kPalomireDisplayName;
}

// Lower-cases the account here, so callers pass the text as it was typed. The opener is tested
// first because calling an empty std::function throws.
void hand_over_key(const OperationContext& context, std::string_view bundle_id, std::string_view account_text,
                   const tethra::DeviceProvider& provider) {
  const std::string account = signing_key_account(std::string(account_text));
  if (context.sources.open_storage)
    hand_over_signing_key(bundle_id, account, provider, context.sources.open_storage);
  else
    hand_over_signing_key(bundle_id, account, provider);
}

// Clears up without reporting errors, since a leftover package should not turn a finished install
// into a failure. It is reached only after a successful install; otherwise the package stays until
// the next download for the same purpose replaces it.
void remove_package(const fs::path& package) {
  std::error_code ignored;
  fs::remove(package, ignored);
}

void record_signing(const OperationContext& context, const SelectedDevice& device,
                    const std::string& account_text) {
  fs::path path;
  try {
    path = signing_records_path();
  } catch (const AppError&) {
    // Without a path for the records the signing goes unrecorded, and the install still counts as
    // done.
    return;
  }
  add_signing_record(path, device.info.udid, device.info.name, account_text, context.sources.now());
}

// What the "install" step of both maker's-app operations leaves for the later steps.
struct MakerInstall {
  // A full copy, including the pairing file that the "pairing" step writes to the app.
  SelectedDevice device;
  // Kept as the session gives it: the signing record stores this form, and hand_over_key
  // lower-cases its own copy.
  std::string account_text;
  // Empty until run_sideload_step returns the identifier the app was installed under.
  std::string bundle_id;
};

// The steps "download" and "install" of both operations. The install copies the selected phone
// and the account text once; every later step uses these copies.
MakerInstall download_and_install(Operation& operation, OperationContext& context, PalomireIpaPurpose purpose,
                                  const std::function<void(const SelectedDevice&)>& before_install) {
  operation.emit_operation_started("download");
  const fs::path package = download_step(operation, context, kPalomireIpaUrlPath, [&] {
    return palomire_ipa_path(purpose, context.sources.temp_dir);
  });
  operation.emit_operation_next("download", "install");
  return operation.emit_operation_failed_if_err("install", [&] {
    // Taken inside the wrapper, so having no phone selected is announced as a failure of
    // "install". Braced initializers run left to right, so the phone is checked before the account
    // text is read, and both come before run_sideload_step borrows the session.
    MakerInstall install{
        copy_selected_device(context.device_state), sideloader_account_text(context.sideloader_state), {}};
    // The install operation passes an empty function here, which must not be called.
    if (before_install) before_install(install.device);
    install.bundle_id = run_sideload_step(package, install.device, context.sideloader_state).bundle_id;
    remove_package(package);
    // Comes after run_sideload_step so that a failed install leaves no signing record.
    record_signing(context, install.device, install.account_text);
    return install;
  });
}

}  // namespace

void install_palomire_operation(OperationContext& context) {
  Operation operation("install_palomire", context.emit);
  const MakerInstall install = download_and_install(operation, context, PalomireIpaPurpose::Install, {});
  operation.emit_operation_next("install", "pairing");
  operation.emit_operation_failed_if_err("pairing", [&] {
    // Only the app this install put on the phone, under the identifier it gave it, gets the
    // pairing file and the key: another app that merely calls itself Palomire must not.
    if (!palomire_installed_as(install.device, install.bundle_id))
      throw AppError::house_arrest(std::string(kPalomireNotFound), std::string(kPalomireNotReported));
    platform::log::info(kSideloadLogTarget, "{}", kPlacingPairingFile);
    tethra::usbmuxd::UsbmuxdConnection connection = usbmuxd_connect();
    // One provider serves both the pairing file and the key, and both go to the phone copied at
    // the start of "install".
    const tethra::UsbmuxdProvider provider = find_device_provider(connection, install.device);
    write_file_to_app_documents(provider, install.bundle_id, kPalomirePairingFile,
                                install.device.pairing_file);
    // A missing key, or an AppError while placing it, is only logged by hand_over_signing_key, so
    // unlike the pairing file it does not fail this step.
    hand_over_key(context, install.bundle_id, install.account_text, provider);
  });
  operation.emit_operation_next("pairing", "devmode");
  // Does not use emit_operation_failed_if_err: the app and its pairing file are already in place,
  // so an AppError here becomes a warning and "devmode" is still announced as finished.
  try {
    reveal_developer_mode(install.device);
  } catch (const AppError& error) {
    platform::log::warn(kSideloadLogTarget, "{}{}", kRevealNotDone, app_error_debug(error));
  }
  operation.emit_operation_finished("devmode");
}

void refresh_palomire_operation(OperationContext& context) {
  Operation operation("refresh_palomire", context.emit);
  const MakerInstall install =
      download_and_install(operation, context, PalomireIpaPurpose::Refresh, [](const SelectedDevice& device) {
        platform::log::info(kSideloadLogTarget, "Refreshing Palomire on {} ({})", device.info.name,
                            device.info.connection_type);
      });
  // The hand-over only improves the result: a phone that cannot be reached for it now leaves the
  // refresh done.
  try {
    // An app that is absent or has another display name is passed over without an error here,
    // whereas the install operation throws in that case.
    if (palomire_installed_as(install.device, install.bundle_id)) {
      tethra::usbmuxd::UsbmuxdConnection connection = usbmuxd_connect();
      const tethra::UsbmuxdProvider provider = find_device_provider(connection, install.device);
      hand_over_key(context, install.bundle_id, install.account_text, provider);
    }
  } catch (const std::exception&) {
  }
  // Sent after the hand-over attempt, so "install" stays open on the page until that attempt is
  // over.
  operation.emit_operation_finished("install");
}

nlohmann::ordered_json install_palomire_operation_command(const platform::shell::Call& call) {
  // A local context is enough because the operation runs to its end before the command answers.
  OperationContext context = operation_context(call, maker_download_url);
  install_palomire_operation(context);
  return nullptr;
}

nlohmann::ordered_json refresh_palomire_operation_command(const platform::shell::Call& call) {
  OperationContext context = operation_context(call, maker_download_url);
  refresh_palomire_operation(context);
  return nullptr;
}

}  // namespace palomire
