/*
 * Turns the TLV8 entries of the phone's reply into a PeerDeviceInfo. The Info payloads are joined,
 * decoded as OPACK and handed on as a dictionary, from which one key and four strings are taken;
 * the first one missing or of the wrong type ends the parse with an error.
 */
#include "tethra/remote_pairing/peer_info.hpp"

#include <fmt/format.h>

#include "tethra/error.hpp"
#include "tethra/remote_pairing/opack.hpp"

namespace tethra::remote_pairing {

namespace {

constexpr std::size_t kAltIrkSize = 16;

}  // namespace

// A missing key and a value of another type give the same error; an empty string is accepted.
std::string required_string_field(const platform::plist::Dictionary& dictionary, std::string_view key) {
  const platform::plist::Value* value = dictionary.find(key);
  const std::string* text = value == nullptr ? nullptr : value->as_string();
  if (text == nullptr)
    throw TethraError::unexpected_response(fmt::format("missing string field `{}` in peer device info", key));
  return *text;
}

PeerDeviceInfo peer_device_info_from_dictionary(const platform::plist::Dictionary& dictionary) {
  const platform::plist::Value* irk_value = dictionary.find("altIRK");
  const platform::plist::Data* irk = irk_value == nullptr ? nullptr : irk_value->as_data();
  if (irk == nullptr)
    throw TethraError::unexpected_response("missing data field `altIRK` in peer device info");
  // The length must match exactly: 15 or 17 bytes are refused, never padded or cut.
  if (irk->size() != kAltIrkSize)
    throw TethraError::unexpected_response(
        fmt::format("invalid altIRK length in peer device info: expected 16 bytes, got {}", irk->size()));
  PeerDeviceInfo info;
  info.alt_irk = Secret(*irk);
  info.account_id = required_string_field(dictionary, "accountID");
  info.model = required_string_field(dictionary, "model");
  info.name = required_string_field(dictionary, "name");
  info.remotepairing_udid = required_string_field(dictionary, "remotepairing_udid");
  return info;
}

PeerDeviceInfo parse_pair_record_response(std::span<const TLV8Entry> entries) {
  Bytes info;
  // An error entry outranks Info entries wherever it stands, so the whole list is searched before
  // a payload is gathered.
  for (const TLV8Entry& entry : entries)
    if (entry.tlv_type == TLV8Type::ErrorResponse)
      throw TethraError::unexpected_response("TLV error response in pair record save");
  // A description split over several Info entries is joined in their order, say 255 and 40 bytes
  // into 295, because OPACK is decoded here as one whole.
  for (const TLV8Entry& entry : entries)
    if (entry.tlv_type == TLV8Type::Info) info.insert(info.end(), entry.data.begin(), entry.data.end());
  // The description holds the phone's identity key: its bytes are wiped once decoded.
  const Secret guard(std::move(info));
  // Empty both when no Info entry came and when those that came carry no bytes.
  if (guard.empty()) throw TethraError::unexpected_response("missing info payload in pair record response");
  platform::plist::Value value;
  try {
    value = opack_decode(guard.bytes());
  } catch (const OpackError& error) {
    throw TethraError::unexpected_response(
        fmt::format("failed to parse OPACK info payload from pair record response: {}", error.what()));
  }
  auto* dictionary = value.as_dictionary();
  if (dictionary == nullptr) throw TethraError::unexpected_response("info OPACK payload is not a dictionary");
  // The decoded copy of the phone's key is zeroed once the description holds its own.
  struct WipeKey {
    platform::plist::Dictionary& dictionary;
    // `wipe` is declared after `value`, so this runs while the dictionary still exists, yet after
    // the return value has been built. It also runs when a missing field throws.
    ~WipeKey() {
      if (platform::plist::Value* key = dictionary.find("altIRK"))
        if (auto* data = key->get_if<platform::plist::Data>()) Secret(std::move(*data)).wipe();
    }
  } wipe{*dictionary};
  return peer_device_info_from_dictionary(*dictionary);
}

}  // namespace tethra::remote_pairing
