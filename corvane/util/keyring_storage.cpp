/*
 * Keeps sideloading values in a credential store, each entry addressed by this storage's name
 * together with the key. Every method makes a single store call through one helper, which turns
 * credential errors into reports, so callers handle failures as they do with other storages.
 */
#include "corvane/util/keyring_storage.hpp"

#include <source_location>
#include <utility>

#include "platform/report/report.hpp"

namespace corvane {

namespace {

// Runs one credential-store call; its error becomes the root of a report raised here.
template <class Call>
auto credential_call(Call&& call, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Call>(call)();
  } catch (const platform::credentials::CredentialError& error) {
    // Other exceptions pass through unchanged. The location is a default argument, evaluated at
    // the call, so the report points to the storage method and not to this helper.
    throw platform::report::Report(error, where);
  }
}

}  // namespace

// The methods use the store without checking it, so it must not be null.
KeyringStorage::KeyringStorage(std::string name,
                               std::shared_ptr<platform::credentials::CredentialStore> store)
    : name_(std::move(name)), store_(std::move(store)) {}

void KeyringStorage::store(std::string_view key, std::string_view value) {
  credential_call([&] { store_->set_password(name_, key, value); });
}

std::optional<std::string> KeyringStorage::retrieve(std::string_view key) {
  return credential_call([&] { return store_->get_password(name_, key); });
}

// Bytes are handed over as they are, without the Base64 step of the interface's default.
void KeyringStorage::store_data(std::string_view key, std::span<const std::uint8_t> value) {
  credential_call([&] { store_->set_secret(name_, key, value); });
}

std::optional<std::vector<std::uint8_t>> KeyringStorage::retrieve_data(std::string_view key) {
  return credential_call([&] { return store_->get_secret(name_, key); });
}

void KeyringStorage::remove(std::string_view key) {
  credential_call([&] { store_->delete_entry(name_, key); });
}

}  // namespace corvane
