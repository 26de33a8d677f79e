/*
 * Proves to the phone that the host still holds a paired identity, and turns to a new pairing when
 * that fails. After the opening handshake, pair_verify trades X25519 public keys with the phone
 * and signs both with the record's Ed25519 key. Pairing messages are TLV8 bytes in base64 inside a
 * dictionary, built by verify_message and read back by receive_items. The client carries state
 * between the steps: it gets the shared key midway, but its channel keys are refreshed only after
 * the last reply has come without an error item.
 */
#include "tethra/remote_pairing/pairing.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

using platform::plist::Dictionary;
using platform::plist::Value;

constexpr std::string_view kTarget = "tethra::remote_pairing";
constexpr std::string_view kVerifyKind = "verifyManualPairing";

Dictionary verify_message(std::span<const TLV8Entry> items, bool start_new_session) {
  return Dictionary{{"data", platform::text::base64_encode(tlv8_encode(items))},
                    {"kind", kVerifyKind},
                    {"startNewSession", start_new_session}};
}

// Turns one pairing reply into its TLV8 items. `undecodable` is the error text for a reply that
// yields no bytes, so each caller can name the step that failed.
std::vector<TLV8Entry> receive_items(RemotePairingClient& client, std::string_view undecodable) {
  const Value data = client.receive_pairing_data();
  const auto bytes = decode_pairing_bytes(data);
  if (!bytes) throw TethraError::unexpected_response(std::string(undecodable));
  return tlv8_decode(*bytes);
}

bool has_error(std::span<const TLV8Entry> items) {
  return std::any_of(items.begin(), items.end(),
                     [](const TLV8Entry& item) { return item.tlv_type == TLV8Type::ErrorResponse; });
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

// Only the shape of the answer is checked: response._1.handshake must be a dictionary with a `_0`
// key, whose content is not read.
void attempt_pair_verify(RemotePairingClient& client) {
  platform::log::debug(kTarget, "Sending attemptPairVerify");
  const Dictionary options{{"hostOptions", Dictionary{{"attemptPairVerify", true}}},
                           {"wireProtocolVersion", 19}};
  const Dictionary request{{"handshake", Dictionary{{"_0", options}}}};
  client.send(Dictionary{{"request", Dictionary{{"_0", request}}}});
  platform::log::debug(kTarget, "Waiting for attemptPairVerify response");
  const Value answer = client.receive();
  const Value* handshake = find_path(answer, {"response", "_1", "handshake"});
  if (handshake == nullptr || handshake->as_dictionary() == nullptr ||
      !handshake->as_dictionary()->contains("_0"))
    throw TethraError::unexpected_response("missing handshake response in attemptPairVerify");
}

void send_pair_verify_failed(RemotePairingClient& client) {
  const Dictionary failed{{"pairVerifyFailed", Dictionary{}}};
  client.send(Dictionary{{"event", Dictionary{{"_0", failed}}}});
}

void pair_verify(RemotePairingClient& client, const RPPairing& record) {
  // A fresh secret for each call makes the shared key, and what is derived from it, differ between
  // runs with the same record.
  const Secret secret = random_secret(32);
  const Bytes host_public = x25519_public(secret);
  client.send_pairing_data(verify_message(
      std::vector<TLV8Entry>{{TLV8Type::State, {1}}, {TLV8Type::PublicKey, host_public}}, true));

  platform::log::debug(kTarget, "Waiting for response from verifyManualPairing");
  const auto m2 = receive_items(client, "failed to deserialize pair-verify response bytes");
  // An error item from the phone is answered with pairVerifyFailed before throwing; the checks on
  // the public key below throw without sending that event.
  if (has_error(m2)) {
    send_pair_verify_failed(client);
    throw TethraError::remote_pairing(RemotePairingError::pair_verify_failed());
  }
  const auto key_item = std::find_if(
      m2.begin(), m2.end(), [](const TLV8Entry& item) { return item.tlv_type == TLV8Type::PublicKey; });
  if (key_item == m2.end()) {
    platform::log::warn(kTarget, "No public key in TLV data");
    throw TethraError::unexpected_response("missing public key in pair-verify TLV data");
  }
  // Checked ahead of the key exchange, so that x25519_shared gets exactly 32 bytes. A 31-byte key
  // stops here, with 31 and 32 in the error.
  if (key_item->data.size() != 32) {
    platform::log::warn(kTarget, "Device public key isn't the expected size");
    throw TethraError::not_enough_bytes(key_item->data.size(), 32);
  }
  const Bytes& device_public = key_item->data;

  const Secret shared = x25519_shared(secret, device_public);
  client.set_shared_key(shared);
  const Secret verify_key =
      hkdf_sha512(shared.bytes(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);

  const Bytes identifier(record.identifier().begin(), record.identifier().end());
  // The signed text is host key, identifier and phone key with no separators: 32 + 36 + 32 = 100
  // bytes. The order is part of the protocol, and the fresh host key in it ties the signature to
  // this run.
  const Bytes signature =
      ed25519_sign(record.private_key(), concat({host_public, identifier, device_public}));
  const Secret body(tlv8_encode(
      std::vector<TLV8Entry>{{TLV8Type::Identifier, identifier}, {TLV8Type::Signature, signature}}));
  // The nonce is a fixed label, which is sound only because verify_key belongs to this run and
  // seals this one message.
  const Bytes sealed = chacha_seal(verify_key, message_nonce("PV-Msg03"), body.bytes());

  platform::log::debug(kTarget, "Waiting for signbuf response");
  client.send_pairing_data(verify_message(
      std::vector<TLV8Entry>{{TLV8Type::State, {3}}, {TLV8Type::EncryptedData, sealed}}, false));
  const auto m4 = receive_items(client, "failed to deserialize pair-verify signature response bytes");
  platform::log::debug(kTarget, "Verify TLV: {}", tlv8_summary(m4));
  if (has_error(m4)) {
    platform::log::debug(
        kTarget, "Verification failed, device reported an error. This is expected for a new pairing.");
    send_pair_verify_failed(client);
    throw TethraError::remote_pairing(RemotePairingError::pair_verify_failed());
  }
  client.refresh_channel_keys();
}

// The handshake stands outside the try block: if it fails, its error reaches the caller and
// pair_setup is not tried. The record can change only on the pair_setup path, since pair_verify
// takes it as const.
void remote_pair(RemotePairingClient& client, RPPairing& record) {
  attempt_pair_verify(client);
  try {
    pair_verify(client, record);
    return;
  } catch (const TethraError&) {
    // A record the phone has never seen fails here; pair-setup is then the road.
  }
  pair_setup(client, record);
}

}  // namespace tethra::remote_pairing
