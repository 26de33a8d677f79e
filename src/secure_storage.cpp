/*
 * Decides whether secrets go to the credential store or to files, from two facts: the user's
 * switch, and whether a probe entry can be written and read back. keyring_available() probes
 * afresh at each call made with the switch off, while StorageChoice keeps its first answer for the
 * life of the object. Both consult the switch first, so neither probes while it is on.
 */
#include "src/secure_storage.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvane/util/fs_storage.hpp"
#include "corvane/util/keyring_storage.hpp"
#include "platform/config/paths.hpp"
#include "platform/config/settings.hpp"
#include "platform/log/log.hpp"
#include "src/lib/app_error.hpp"

namespace palomire {

std::atomic<bool> keyring_force_disabled{false};

bool probe_keyring(platform::credentials::CredentialStore& store) {
  const std::string user = platform::config::value(platform::config::PALOMIRE_KEYRING_PROBE_USER);
  const std::string password = platform::config::value(platform::config::PALOMIRE_KEYRING_PROBE_PASSWORD);
  try {
    store.set_password(kKeyringServiceName, user, password);
    // Reading back proves the store answers; the value itself is not compared.
    return store.get_password(kKeyringServiceName, user).has_value();
  } catch (const platform::credentials::CredentialError&) {
    return false;
  }
}

bool probe_keyring() {
  return probe_keyring(*platform::credentials::default_store());
}

void force_disable_keyring(bool force, platform::credentials::CredentialStore& store) {
  // Set before the probe and not undone by it: when the probe fails the switch is still off, and
  // only a warning follows.
  keyring_force_disabled.store(force, std::memory_order_relaxed);
  if (force) {
    platform::log::warn(kSecureStorageTarget, "{}", kKeyringForcedOffWarning);
  } else if (!probe_keyring(store)) {
    platform::log::warn(kSecureStorageTarget, "{}", kKeyringCannotBeEnabledWarning);
  }
}

void force_disable_keyring(bool force) {
  force_disable_keyring(force, *platform::credentials::default_store());
}

bool keyring_available(platform::credentials::CredentialStore& store) {
  if (keyring_force_disabled.load(std::memory_order_relaxed)) return false;
  return probe_keyring(store);
}

bool keyring_available() {
  return keyring_available(*platform::credentials::default_store());
}

bool StorageChoice::keyring_usable() {
  const std::lock_guard lock(mutex_);
  // A false answer is remembered as well, since the test is whether usable_ holds a value. The
  // lock stays held during the probe, so simultaneous first callers share one.
  if (!usable_) usable_ = probe_keyring(*store_);
  return *usable_;
}

std::unique_ptr<corvane::SideloadStorage> StorageChoice::create() {
  // While the switch is on, the second test is skipped and usable_ is left as it was, so a first
  // probe waits until the switch is off.
  if (!keyring_force_disabled.load(std::memory_order_relaxed) && keyring_usable())
    return std::make_unique<corvane::KeyringStorage>(std::string(kKeyringServiceName), store_);
  platform::log::warn(kSecureStorageTarget, "{}", kFilesystemFallbackWarning);
  std::filesystem::path directory;
  try {
    directory = platform::config::app_data_dir();
  } catch (const std::runtime_error& error) {
    throw AppError::misc(std::string(kAppDataDirFailure) + error.what());
  }
  return std::make_unique<corvane::FsStorage>(std::move(directory));
}

StorageChoice& default_storage_choice() {
  // Built once, at the first call, even if threads race; its remembered answer is then shared by
  // its callers.
  static StorageChoice choice(platform::credentials::default_store());
  return choice;
}

std::unique_ptr<corvane::SideloadStorage> create_sideloading_storage() {
  return default_storage_choice().create();
}

}  // namespace palomire
