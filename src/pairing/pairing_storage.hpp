// The pairing data that must outlive a run: each phone's remote-pairing record and the host name
// under which this computer pairs remotely with it. Kept in the sideloading storage, whose backend
// (credential store, files or memory) is chosen again whenever the credential store's availability
// changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/util/storage.hpp"

namespace palomire {

inline constexpr std::string_view kPairingTarget = "palomire_setup_lib::pairing";
inline constexpr std::string_view kRpPairingKeyPrefix = "rppairing1.1_file_";
inline constexpr std::string_view kHostLabelKeyPrefix = "host_label_";
inline constexpr std::string_view kPairingHostnamePrefix = "Palomire-";

// "rppairing1.1_file_" + udid and "host_label_" + udid.
std::string rppairing_key(std::string_view udid);
std::string host_label_key(std::string_view udid);

// "Palomire-" and the first 6 hex digits of a random version-4 UUID.
std::string new_pairing_hostname();

// Thread-safe: every operation runs under one lock. Failures are AppError (Storage).
class PairingStorage {
 public:
  // `keyring_enabled` is asked at every access; `create_backend` makes the backend (it may throw
  // AppError, and a memory store takes its place).
  using KeyringEnabled = std::function<bool()>;
  using CreateBackend = std::function<std::unique_ptr<corvane::SideloadStorage>()>;
  PairingStorage(KeyringEnabled keyring_enabled, CreateBackend create_backend);

  // The stored record, or nothing. An empty value counts as nothing: it is what a store that
  // cannot really delete leaves behind.
  std::optional<std::vector<std::uint8_t>> get_stored_rppairing(std::string_view key);
  // The same, for the question whether a record exists (its own failure text).
  std::optional<std::vector<std::uint8_t>> lookup_stored_rppairing(std::string_view key);
  void store_rppairing(std::string_view key, std::span<const std::uint8_t> bytes);
  // Deletes the record and gives the phone a new host name, under one hold of the lock.
  void delete_rppairing(std::string_view record_key, std::string_view hostname_key);
  // The phone's host name, made and stored at the first call.
  std::string get_pairing_hostname(std::string_view udid);

 private:
  // Takes the lock and rebuilds the backend when the credential store's availability changed.
  corvane::SideloadStorage& backend(std::unique_lock<std::mutex>& lock);
  std::unique_ptr<corvane::SideloadStorage> create();
  std::optional<std::vector<std::uint8_t>> read_record(std::string_view key, std::string_view failure);

  KeyringEnabled keyring_enabled_;
  CreateBackend create_backend_;
  std::mutex mutex_;
  std::unique_ptr<corvane::SideloadStorage> backend_;
  bool backend_keyring_enabled_ = false;
};

// The process's store: the credential store unless the user switched it off or it does not work,
// else the file store in the application-data folder, else memory.
PairingStorage& pairing_storage();

}  // namespace palomire
