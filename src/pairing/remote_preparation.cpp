/*
 * Extends a lockdown pairing file with the keys of the phone's remote-pairing record and returns
 * the result as XML bytes. A stored record is reused when it parses as a dictionary; otherwise
 * generate() pairs with the phone and stores what it gets before the merge begins. The overload
 * taking an app handle only supplies the process's storage. Plist and pairing-library errors are
 * turned into AppError, and the token tells a cancellation from a pairing failure.
 */
#include "src/pairing/remote_preparation.hpp"

#include <string>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "src/lib/app_error.hpp"
#include "src/pairing/pairing_storage.hpp"
#include "src/pairing/selection.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/lockdown.hpp"

namespace palomire {

namespace {

using platform::plist::Dictionary;
using platform::plist::Value;

// Pairs remotely and keeps the new record; gives its dictionary. The host name stays stored even
// when pairing fails, so a later attempt registers the same identifier.
Value generate(PairingStorage& storage, const DeviceInfo& device, const tethra::DeviceProvider& provider,
               const platform::tasks::CancellationToken& token, const std::string& key) {
  std::string host_name;
  try {
    // Fetched first because the phone is paired under this name. A storage failure here is
    // reported as a remote-pairing error, while one from store_rppairing below keeps its own kind.
    host_name = storage.get_pairing_hostname(device.udid);
  } catch (const AppError& error) {
    throw AppError::remote_pairing(tethra::TethraError::internal_error(error.what()).what());
  }
  tethra::remote_pairing::CreatedPairing created;
  try {
    created = tethra::remote_pairing::create_rppairing(provider, host_name, token);
  } catch (const tethra::TethraError& error) {
    // A cancellation can surface as a library error, so the token is asked first; otherwise the
    // user's own cancel would be shown as a pairing failure.
    if (token.cancelled()) throw AppError::canceled(std::string(kPairingCanceled));
    throw AppError::remote_pairing(error.what());
  }
  // Stored before returning, so a cancellation noticed afterwards, or a failed merge, does not
  // cost another pairing: the next attempt can reuse this record.
  storage.store_rppairing(key, created.bytes);
  return std::move(created.value);
}

}  // namespace

std::vector<std::uint8_t> prepare_remote_pairing(PairingStorage& storage, const DeviceInfo& device,
                                                 const tethra::DeviceProvider& provider,
                                                 const platform::tasks::CancellationToken& token,
                                                 Value pairing_file) {
  const std::string key = rppairing_key(device.udid);
  Value record;
  if (const auto stored = storage.get_stored_rppairing(key)) {
    std::string fault;
    try {
      record = platform::plist::parse(*stored);
      if (record.as_dictionary() == nullptr) fault = "the stored record is not a dictionary";
    } catch (const platform::plist::PlistError& error) {
      fault = error.what();
    }
    // Both kinds of bad record, unparsable bytes and a parsed non-dictionary such as an array,
    // arrive here as text and lead to a fresh pairing.
    if (!fault.empty()) {
      platform::log::warn(kPairingTarget, "Cached RPPairing is invalid for device {}, regenerating: {}",
                          device.name, fault);
      record = generate(storage, device, provider, token, key);
    }
  } else {
    platform::log::info(kPairingTarget, "Generating new RPPairing for device {}", device.name);
    record = generate(storage, device, provider, token, key);
  }
  if (token.cancelled()) throw AppError::canceled(std::string(kPairingCanceled));

  Dictionary* merged = pairing_file.as_dictionary();
  if (merged == nullptr)
    throw AppError::lockdown_pairing("Lockdown plist was not a dictionary", "Invalid lockdown plist");
  // For a key present in both, the record's value replaces the lockdown one; the other lockdown
  // keys stay.
  for (const auto& [name, value] : *record.as_dictionary()) merged->insert_or_assign(name, value);
  std::string xml;
  try {
    xml = platform::plist::write_xml(pairing_file);
  } catch (const platform::plist::PlistError& error) {
    throw AppError::lockdown_pairing("Failed to serialize pairing file", error.what());
  }
  return {xml.begin(), xml.end()};
}

std::vector<std::uint8_t> prepare_remote_pairing(const platform::shell::AppHandle&, const DeviceInfo& device,
                                                 const tethra::DeviceProvider& provider,
                                                 const platform::tasks::CancellationToken& token,
                                                 Value pairing_file) {
  return prepare_remote_pairing(pairing_storage(), device, provider, token, std::move(pairing_file));
}

}  // namespace palomire
