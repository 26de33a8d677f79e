/*
 * Copies the account's signing key from the program's storage into the documents of an installed
 * app. The account text determines both the storage entry that is read and the name of the file
 * that is written, so callers must pass it in the same form under which the key was stored. A key
 * that is missing or cannot be placed leads to a log entry instead of an AppError, which lets the
 * calling operation go on.
 */
#include "src/sideload/signing_key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/sideload/cert_identity.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "src/lib/app_error.hpp"
#include "src/pairing/app_documents.hpp"
#include "src/secure_storage.hpp"

namespace palomire {
namespace {

// The stored key, or none when the storage cannot be opened or read or holds nothing.
std::optional<std::vector<std::uint8_t>> stored_key(const StorageOpener& open_storage,
                                                    const std::string& key) {
  // An AppError or a Report from the storage counts as having no key, so the caller has a single
  // case to handle; other exceptions pass through.
  try {
    const std::unique_ptr<corvane::SideloadStorage> storage = open_storage();
    if (!storage) return std::nullopt;
    return storage->retrieve_data(key);
  } catch (const AppError&) {
    return std::nullopt;
  } catch (const platform::report::Report&) {
    return std::nullopt;
  }
}

}  // namespace

std::string signing_key_digest(std::string_view account_text) {
  return corvane::sideload::signing_key_digest(account_text);
}

std::string signing_key_storage_key(std::string_view account_text) {
  return corvane::sideload::signing_key_storage_key(account_text);
}

std::string signing_key_document_path(std::string_view account_text) {
  // A digest of "ab12" would give "Signer/ab12.key", so the account text itself does not appear in
  // the file name.
  return "Signer/" + signing_key_digest(account_text) + ".key";
}

void hand_over_signing_key(std::string_view bundle_id, std::string_view account_text,
                           const tethra::DeviceProvider& provider) {
  hand_over_signing_key(bundle_id, account_text, provider, [] { return create_sideloading_storage(); });
}

void hand_over_signing_key(std::string_view bundle_id, std::string_view account_text,
                           const tethra::DeviceProvider& provider, const StorageOpener& open_storage) {
  // Without an account there is no entry to look for, so this returns before the storage is opened
  // and logs nothing.
  if (account_text.empty()) return;
  const std::optional<std::vector<std::uint8_t>> key =
      stored_key(open_storage, signing_key_storage_key(account_text));
  // A removed entry may read back as an empty value; there is no key in it either.
  if (!key || key->empty()) {
    platform::log::warn(kSideloadLogTarget, "{}", kNoSigningKeyYet);
    return;
  }
  try {
    // Writes under the digest of the same account text that selected the key, so keys of different
    // accounts get separate files.
    write_file_to_app_documents(provider, bundle_id, signing_key_document_path(account_text), *key);
    platform::log::info(kSideloadLogTarget, "{}", kSigningKeyHandedOver);
  } catch (const AppError& error) {
    platform::log::warn(kSideloadLogTarget, "{}{}", kSigningKeyNotPlaced, app_error_debug(error));
  }
}

}  // namespace palomire
