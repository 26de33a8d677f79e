// Whether secrets go to the credential store or, when it is switched off or unusable, to files in
// the application-data folder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "corvane/util/storage.hpp"
#include "platform/credentials/credential_store.hpp"

namespace palomire {

inline constexpr std::string_view kSecureStorageTarget = "palomire_setup_lib::secure_storage";
// The credential-store service of the program's entries, the saved Apple ID passwords included.
inline constexpr std::string_view kKeyringServiceName = "palomire-setup";
inline constexpr std::string_view kKeyringForcedOffWarning =
    "Keyring has been forcefully disabled by the user.";
inline constexpr std::string_view kKeyringCannotBeEnabledWarning =
    "Keyring is not available and cannot be enabled.";
inline constexpr std::string_view kFilesystemFallbackWarning =
    "Keyring is not available, falling back to filesystem storage for sideloading data. This is insecure!";
inline constexpr std::string_view kAppDataDirFailure = "Failed to get app data directory: ";

// The user's switch: true keeps the credential store untouched. False at start, never saved;
// written by force_disable_keyring, read from any thread.
extern std::atomic<bool> keyring_force_disabled;

// True when the store works: writes the probe entry (settings PALOMIRE_KEYRING_PROBE_USER and
// PALOMIRE_KEYRING_PROBE_PASSWORD, under kKeyringServiceName) and reads it back. The entry stays.
// Never throws and logs nothing. Without a store argument the process's default store is used.
bool probe_keyring(platform::credentials::CredentialStore& store);
bool probe_keyring();

// Sets the switch; turning it off probes the store and warns when that fails.
void force_disable_keyring(bool force, platform::credentials::CredentialStore& store);
void force_disable_keyring(bool force);

// False while the switch is on (without touching the store), otherwise the probe's answer.
bool keyring_available(platform::credentials::CredentialStore& store);
bool keyring_available();

// Where sideloading secrets go, decided once per run: the first choice made while the switch is
// off probes the store, and every later one keeps that answer, so a probe that fails once cannot
// send a signing key to a file that later reads (from the credential store) would miss. The
// user's switch still sends everything to files while it is on. Safe to share between threads.
class StorageChoice {
 public:
  explicit StorageChoice(std::shared_ptr<platform::credentials::CredentialStore> store)
      : store_(std::move(store)) {}

  // A KeyringStorage named kKeyringServiceName unless the switch is on or the store was found
  // unusable; then, with a warning, an FsStorage in the application-data folder. Throws AppError
  // (Misc) when that folder cannot be determined.
  std::unique_ptr<corvane::SideloadStorage> create();

 private:
  bool keyring_usable();

  std::shared_ptr<platform::credentials::CredentialStore> store_;
  std::mutex mutex_;
  std::optional<bool> usable_;
};

// The choice over the process's default store.
StorageChoice& default_storage_choice();
std::unique_ptr<corvane::SideloadStorage> create_sideloading_storage();

}  // namespace palomire
