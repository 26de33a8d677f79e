/*
 * Keeps remote-pairing records and pairing host names as byte values under per-phone keys. Every
 * operation goes through backend(), which picks or recreates the store and returns with the lock
 * held, so calls on one PairingStorage reach the store one at a time. Backend failures are turned
 * into AppError by storage_call. The program's shared instance comes from pairing_storage().
 */
#include "src/pairing/pairing_storage.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"
#include "src/lib/app_error.hpp"
#include "src/secure_storage.hpp"

namespace palomire {
namespace {

// A view of the same bytes without a copy; the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs one backend call; its failure becomes Storage with `line` and the report's text.
template <class Call>
auto storage_call(std::string_view line, Call&& call) {
  try {
    return call();
  } catch (const platform::report::Report& report) {
    throw AppError::storage(std::string(line), report.text());
  }
}

}  // namespace

std::string rppairing_key(std::string_view udid) {
  return fmt::format("{}{}", kRpPairingKeyPrefix, udid);
}

std::string host_label_key(std::string_view udid) {
  return fmt::format("{}{}", kHostLabelKeyPrefix, udid);
}

// The name is the prefix plus six hex digits from the first three random bytes: 0a f3 1c gives
// "0af31c". That leaves 16,777,216 possible endings, so two names can coincide.
std::string new_pairing_hostname() {
  std::array<std::uint8_t, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  // These two lines set the version 4 and variant bits of a UUID: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF. Neither byte is part of the six digits used.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  std::string hex;
  for (const std::uint8_t byte : uuid) hex += fmt::format("{:02x}", byte);
  return std::string(kPairingHostnamePrefix) + hex.substr(0, 6);
}

PairingStorage::PairingStorage(KeyringEnabled keyring_enabled, CreateBackend create_backend)
    : keyring_enabled_(std::move(keyring_enabled)), create_backend_(std::move(create_backend)) {}

// An AppError leads to a store in memory, so pairing can go on without a persistent one. The
// replacement is kept like a normal backend: backend() does not try again until the keyring
// setting changes. Other exceptions pass through.
std::unique_ptr<corvane::SideloadStorage> PairingStorage::create() {
  try {
    return create_backend_();
  } catch (const AppError& error) {
    platform::log::error(kPairingTarget,
                         "Failed to create sideloading storage, storing pairing file in memory: {}",
                         error.what());
    return std::make_unique<corvane::InMemoryStorage>();
  }
}

// Hands the lock back through `lock`, which the caller must keep for as long as it uses the
// returned reference, since another thread could otherwise replace the backend under it.
corvane::SideloadStorage& PairingStorage::backend(std::unique_lock<std::mutex>& lock) {
  // Asked outside the lock: the probe writes to the credential store and may be slow.
  const bool enabled = keyring_enabled_();
  lock = std::unique_lock(mutex_);
  if (!backend_) {
    backend_ = create();
    // Noted after create() has succeeded, so if it throws, the next call tries again.
    backend_keyring_enabled_ = enabled;
  } else if (enabled != backend_keyring_enabled_) {
    platform::log::info(
        kPairingTarget,
        "Pairing storage backend changed at runtime (keyring_enabled: {} -> {}), recreating storage",
        backend_keyring_enabled_, enabled);
    // Records are not carried over: what the former backend held is not copied into the new one.
    backend_ = create();
    backend_keyring_enabled_ = enabled;
  }
  return *backend_;
}

std::optional<std::vector<std::uint8_t>> PairingStorage::read_record(std::string_view key,
                                                                     std::string_view failure) {
  std::unique_lock<std::mutex> lock;
  corvane::SideloadStorage& store = backend(lock);
  auto value = storage_call(failure, [&] { return store.retrieve_data(key); });
  // An empty value counts as no record, so callers never receive zero bytes as a pairing.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> PairingStorage::get_stored_rppairing(std::string_view key) {
  return read_record(key, "Failed to get RPPairing from storage");
}

std::optional<std::vector<std::uint8_t>> PairingStorage::lookup_stored_rppairing(std::string_view key) {
  return read_record(key, "Failed to retrieve stored RPPairing");
}

void PairingStorage::store_rppairing(std::string_view key, std::span<const std::uint8_t> bytes) {
  std::unique_lock<std::mutex> lock;
  corvane::SideloadStorage& store = backend(lock);
  storage_call("Failed to store RPPairing", [&] { store.store_data(key, bytes); });
}

// The record goes first. If its removal fails, the host name stays as it was; if storing the new
// name fails, the record is already gone and the old name remains.
void PairingStorage::delete_rppairing(std::string_view record_key, std::string_view hostname_key) {
  std::unique_lock<std::mutex> lock;
  corvane::SideloadStorage& store = backend(lock);
  storage_call("Failed to delete stored RPPairing", [&] { store.remove(record_key); });
  // A new name makes the next remote pairing register a new identity with the phone.
  const std::string hostname = new_pairing_hostname();
  storage_call("Failed to rotate pairing hostname",
               [&] { store.store_data(hostname_key, bytes_of(hostname)); });
}

// The first call for a phone creates and stores a name, and later calls return it until
// delete_rppairing replaces it. The lock is held from the read to the store, so two threads asking
// at once get the same name.
std::string PairingStorage::get_pairing_hostname(std::string_view udid) {
  const std::string key = host_label_key(udid);
  std::unique_lock<std::mutex> lock;
  corvane::SideloadStorage& store = backend(lock);
  const auto stored =
      storage_call("Failed to get pairing hostname from storage", [&] { return store.retrieve_data(key); });
  if (!stored) {
    std::string hostname = new_pairing_hostname();
    storage_call("Failed to store pairing hostname", [&] { store.store_data(key, bytes_of(hostname)); });
    return hostname;
  }
  const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  // The prefix is shorter than the text when a byte is not valid UTF-8. For "ab" followed by 0xFF
  // it is 2 against a size of 3, and the error names byte 2.
  const std::size_t valid = platform::text::valid_utf8_prefix(text);
  if (valid != text.size())
    throw AppError::storage("Stored pairing hostname is invalid",
                            fmt::format("invalid UTF-8 at byte {}", valid));
  return std::string(text);
}

PairingStorage& pairing_storage() {
  // Built on the first call, which C++ makes safe between threads. The first function runs on
  // every storage operation, so a changed setting takes effect at the next one; when the keyring
  // is forced off, the probe is skipped.
  static PairingStorage storage(
      [] { return !keyring_force_disabled.load(std::memory_order_relaxed) && probe_keyring(); },
      [] { return create_sideloading_storage(); });
  return storage;
}

}  // namespace palomire
