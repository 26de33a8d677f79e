// The hand-over of the user's development signing key to the maker's phone app, so that the app
// can renew its own signature on the phone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/util/storage.hpp"
#include "tethra/provider.hpp"

namespace palomire {

inline constexpr std::string_view kSideloadLogTarget = "palomire_setup_lib::sideload";
inline constexpr std::string_view kSigningKeyHandedOver =
    "Signing key handed to Palomire for on-phone refresh";
inline constexpr std::string_view kNoSigningKeyYet =
    "No signing key in storage yet; on-phone refresh stays off for now";
inline constexpr std::string_view kSigningKeyNotPlaced = "Could not place signing key: ";

// The SHA-256 digest of the account text (ASCII letters lower-cased) as 64 lower-case hex digits:
// the name under which the certificate step keeps the account's key.
std::string signing_key_digest(std::string_view account_text);
// digest + "/key": the storage entry holding the key (PKCS#8 DER).
std::string signing_key_storage_key(std::string_view account_text);
// "Signer/" + digest + ".key": where the key goes, relative to the app's Documents.
std::string signing_key_document_path(std::string_view account_text);

using StorageOpener = std::function<std::unique_ptr<corvane::SideloadStorage>()>;

// Copies the stored signing key of `account_text`, byte for byte, into the Documents of the app
// `bundle_id` on the phone of `provider`. `bundle_id` must be the identifier this program gave
// the app it installed, never one found by display name alone: whoever holds the key can sign
// as the user. Never throws; every outcome is one log line at most (none for an empty account
// text). The storage comes from create_sideloading_storage unless `open_storage` is given.
void hand_over_signing_key(std::string_view bundle_id, std::string_view account_text,
                           const tethra::DeviceProvider& provider);
void hand_over_signing_key(std::string_view bundle_id, std::string_view account_text,
                           const tethra::DeviceProvider& provider, const StorageOpener& open_storage);

}  // namespace palomire
