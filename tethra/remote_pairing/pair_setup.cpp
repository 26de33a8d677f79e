/*
 * Runs the host's side of pair-setup, messages M1 to M6. pair_setup asks for a manual pairing,
 * waits for the phone's consent, proves the PIN by SRP and checks the phone's proof in return. The
 * SRP key then yields a value to sign and a key to encrypt with, under which the host sends its
 * identity and description and reads the phone's. Each message is a list of TLV8 items, sent as
 * base64 inside a dictionary. Steps use the results of earlier ones and change the client and the
 * record on the way, so their order is fixed.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/config/settings.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/opack.hpp"
#include "tethra/remote_pairing/pairing.hpp"
#include "tethra/remote_pairing/srp.hpp"

namespace tethra::remote_pairing {

namespace {

using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;

constexpr std::string_view kTarget = "tethra::remote_pairing";
constexpr std::string_view kSetupKind = "setupManualPairing";
// In SRP the user name enters the hashes behind the proofs, so the phone must use the same text.
constexpr std::string_view kSrpUser = "Pair-Setup";
// A and the M5 ciphertext are split after this many bytes, as the phone expects.
constexpr std::size_t kFirstChunk = 254;

// The envelope of M1, M3 and M5. start_new_session is true for M1 alone; the later messages
// continue that session.
Dictionary setup_message(const RemotePairingClient& client, std::span<const TLV8Entry> items,
                         bool start_new_session) {
  return Dictionary{{"data", platform::text::base64_encode(tlv8_encode(items))},
                    {"kind", kSetupKind},
                    {"sendingHost", client.host_name()},
                    {"startNewSession", start_new_session}};
}

// undecodable is the text of the error thrown for bad data, so each caller can name its own step.
std::vector<TLV8Entry> decode_items(const Value& data, std::string_view undecodable) {
  const auto bytes = decode_pairing_bytes(data);
  if (!bytes) throw TethraError::unexpected_response(std::string(undecodable));
  return tlv8_decode(*bytes);
}

// Colon-separated or plain hexadecimal, as the host-identity settings are written.
Bytes hex_setting(const platform::config::Setting& setting, std::size_t size) {
  // high holds the first digit of a pair, or -1 between bytes: "0a:1B" gives 0x0A and 0x1B. Any
  // character other than a colon or a hex digit ends the scan. The result stands only if exactly
  // size whole bytes came before that, with no single digit left over.
  const std::string text = platform::config::value(setting);
  Bytes out;
  int high = -1;
  for (const char symbol : text) {
    if (symbol == ':') continue;
    const int digit = std::isxdigit(static_cast<unsigned char>(symbol)) == 0 ? -1
                      : std::isdigit(static_cast<unsigned char>(symbol)) != 0
                          ? symbol - '0'
                          : std::tolower(static_cast<unsigned char>(symbol)) - 'a' + 10;
    if (digit < 0) break;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (out.size() != size || high >= 0)
    throw TethraError::internal_error(
        fmt::format("the setting {} does not hold {} bytes of hexadecimal", setting.name, size));
  return out;
}

// The phone's first answer to M1: a rejection, a notice that it asks the user, or M2 at once.
Value consent_answer(RemotePairingClient& client) {
  // Takes the whole message rather than its pairing data alone, because a rejection or a consent
  // notice comes in place of that data. After a notice, M2 is the next message, so the wait for
  // the user falls in the second receive.
  const Value answer = client.receive();
  const Value* event = find_path(answer, {"event", "_0"});
  if (event == nullptr || event->as_dictionary() == nullptr)
    throw TethraError::unexpected_response("missing event._0 in pair consent response");
  if (const Value* rejection = event->as_dictionary()->find("pairingRejectedWithError"))
    throw TethraError::remote_pairing(RemotePairingError::pairing_rejected(rejection_reason(*rejection)));
  if (event->as_dictionary()->contains("awaitingUserConsent")) {
    platform::log::info(kTarget, "Waiting for the user to trust this computer on the phone");
    return client.receive_pairing_data();
  }
  if (const Value* data = find_path(*event, {"pairingData", "_0", "data"})) return *data;
  throw TethraError::unexpected_response("missing pairing data in pair consent response");
}

}  // namespace

// Builds the OPACK dictionary that M5 carries as its Info item. altIRK and mac must be 16 and 6
// bytes in the settings, or the call throws. accountID repeats the record's identifier, which M5
// also sends and signs.
Bytes host_description(const RemotePairingClient& client, const RPPairing& record) {
  using namespace platform::config;
  Dictionary description;
  description.insert_or_assign("altIRK", Data(hex_setting(PALOMIRE_REMOTE_PAIRING_HOST_ALT_IRK, 16)));
  description.insert_or_assign("btAddr", value(PALOMIRE_REMOTE_PAIRING_HOST_BT_ADDR));
  description.insert_or_assign("mac", Data(hex_setting(PALOMIRE_REMOTE_PAIRING_HOST_MAC, 6)));
  description.insert_or_assign("remotepairing_serial_number", value(PALOMIRE_REMOTE_PAIRING_HOST_SERIAL));
  description.insert_or_assign("accountID", record.identifier());
  description.insert_or_assign("model", value(PALOMIRE_REMOTE_PAIRING_HOST_MODEL));
  description.insert_or_assign("name", client.host_name());
  return opack_encode(Value(std::move(description)));
}

// Returns only when all six messages have succeeded; any failure throws. A throw after M4 can
// leave the client with the new shared key and the record with regenerated keys, since both are
// set before M5 goes out.
void pair_setup(RemotePairingClient& client, RPPairing& record) {
  // M1: ask for a manual pairing; the phone shows its trust prompt.
  client.send_pairing_data(
      setup_message(client, std::vector<TLV8Entry>{{TLV8Type::Method, {0}}, {TLV8Type::State, {1}}}, true));

  // M2: the salt and the phone's SRP value B.
  const auto m2 =
      decode_items(consent_answer(client), "failed to deserialize pairing data bytes in pair consent");
  platform::log::debug(kTarget, "Received pairingData response: {}", tlv8_summary(m2));
  // A TLV8 item holds at most 255 bytes, so a longer B comes in several items, joined here in the
  // order received. The salt is taken from a single item.
  Bytes salt;
  Bytes b_public;
  for (const TLV8Entry& item : m2) {
    if (item.tlv_type == TLV8Type::Salt) salt = item.data;
    if (item.tlv_type == TLV8Type::PublicKey)
      b_public.insert(b_public.end(), item.data.begin(), item.data.end());
    if (item.tlv_type == TLV8Type::ErrorResponse) {
      platform::log::warn(kTarget, "Pairing data contained error response");
      throw TethraError::unexpected_response("pairing data contained error response during pair consent");
    }
  }
  if (salt.empty() || b_public.empty()) {
    platform::log::warn(kTarget, "Pairing data did not contain salt or public key");
    throw TethraError::unexpected_response("pairing data missing salt or public key");
  }

  // M3: A and the client proof.
  std::optional<SrpClientProof> srp;
  // The 32 random bytes are the client's SRP secret, drawn anew for each attempt. An SrpError is
  // turned into the pairing's own error, so callers deal with one error type.
  try {
    srp = srp_client_proof(random_secret(32), kSrpUser,
                           platform::config::value(platform::config::PALOMIRE_REMOTE_PAIRING_PIN), salt,
                           b_public);
  } catch (const SrpError& error) {
    platform::log::warn(kTarget, "SRP verifier creation failed: {}", error.what());
    throw TethraError::remote_pairing(RemotePairingError::srp_auth_failed());
  }
  // The state comes first, then the pieces of A, then the proof. An A of 300 bytes would go as 254
  // and 46.
  std::vector<TLV8Entry> m3{{TLV8Type::State, {3}}};
  for (TLV8Entry& item : tlv8_split(TLV8Type::PublicKey, srp->a_public, kFirstChunk))
    m3.push_back(std::move(item));
  m3.push_back({TLV8Type::Proof, srp->proof});
  client.send_pairing_data(setup_message(client, m3, false));

  // M4: the server proof. An error item fails the step even beside a proof.
  const auto m4 =
      decode_items(client.receive_pairing_data(), "failed to deserialize SRP proof response bytes");
  platform::log::debug(kTarget, "Proof response: {}", tlv8_summary(m4));
  for (const TLV8Entry& item : m4)
    if (item.tlv_type == TLV8Type::ErrorResponse) {
      platform::log::warn(kTarget, "Proof response contained error response");
      throw TethraError::unexpected_response("pairing data contained error response during SRP proof");
    }
  const auto proof = std::find_if(m4.begin(), m4.end(),
                                  [](const TLV8Entry& item) { return item.tlv_type == TLV8Type::Proof; });
  if (proof == m4.end()) {
    platform::log::warn(kTarget, "Proof response did not contain server proof");
    throw TethraError::unexpected_response("missing server proof in SRP response");
  }
  // A matching proof shows that the phone derived the same SRP key, so this check must precede
  // every use of that key below. The length is tested first, 64 bytes being one SHA-512 digest;
  // the constant-time comparison keeps timing from telling how many bytes matched.
  if (proof->data.size() != 64 || !equal_in_constant_time(proof->data, srp->server_proof.bytes())) {
    platform::log::warn(kTarget, "Server auth failed: the server proof does not match");
    throw TethraError::remote_pairing(RemotePairingError::srp_auth_failed());
  }

  Secret setup_key = hkdf_sha512(srp->key.bytes(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32);
  client.set_shared_key(srp->key);
  // Must come before M5 is built: the signature, the signed bytes and the PublicKey item all read
  // the record's keys and have to belong to the same pair.
  record.regenerate_keys();
  client.refresh_channel_keys();

  // M5: the host's long-term key, signed, and its description, under the setup key.
  const Secret sign_value =
      hkdf_sha512(srp->key.bytes(), "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", 32);
  const Bytes identifier(record.identifier().begin(), record.identifier().end());
  // The signature covers the derived value, the identifier and the public key, in this order. The
  // phone has to rebuild the same bytes to verify it, so the identifier and key must equal the
  // items sent in the body.
  Bytes signed_bytes(sign_value.bytes().begin(), sign_value.bytes().end());
  signed_bytes.insert(signed_bytes.end(), identifier.begin(), identifier.end());
  signed_bytes.insert(signed_bytes.end(), record.public_key().begin(), record.public_key().end());
  const Bytes signature = ed25519_sign(record.private_key(), signed_bytes);
  // The buffer begins with the secret sign_value. Moving it into a Secret hands over the memory
  // itself, so the wipe reaches these bytes and not a copy.
  Secret{std::move(signed_bytes)}.wipe();
  const Bytes description = host_description(client, record);
  const Secret body(tlv8_encode(std::vector<TLV8Entry>{{TLV8Type::Identifier, identifier},
                                                       {TLV8Type::PublicKey, record.public_key()},
                                                       {TLV8Type::Signature, signature},
                                                       {TLV8Type::Info, description}}));
  Bytes sealed;
  try {
    // setup_key seals M5 and opens M6, and ChaCha20-Poly1305 must not repeat a nonce under one
    // key; the two labels, PS-Msg05 and PS-Msg06, keep the nonces apart.
    sealed = chacha_seal(setup_key, message_nonce("PS-Msg05"), body.bytes());
  } catch (const TethraError& error) {
    platform::log::warn(kTarget, "Chacha encryption failed: {}", error.what());
    throw;
  }
  platform::log::debug(kTarget, "ciphertext len: {}", sealed.size());
  std::vector<TLV8Entry> m5 = tlv8_split(TLV8Type::EncryptedData, sealed, kFirstChunk);
  m5.push_back({TLV8Type::State, {5}});
  platform::log::debug(kTarget, "Sending encrypted data");
  client.send_pairing_data(setup_message(client, m5, false));

  // M6: the phone's description, under the setup key.
  platform::log::debug(kTarget, "Waiting for encrypted data");
  const Value m6_data = client.receive_pairing_data();
  const auto m6_bytes = decode_pairing_bytes(m6_data);
  if (!m6_bytes) {
    platform::log::warn(kTarget, "Pairing data response was not deserializable");
    throw TethraError::unexpected_response("failed to deserialize pair record response bytes");
  }
  // Pieces are joined in order, as for B. If no EncryptedData item came, the ciphertext stays
  // empty, which is shorter than the 16-byte tag, so chacha_open gives nothing and the step fails
  // below.
  Bytes ciphertext;
  for (const TLV8Entry& item : tlv8_decode(*m6_bytes)) {
    if (item.tlv_type == TLV8Type::EncryptedData)
      ciphertext.insert(ciphertext.end(), item.data.begin(), item.data.end());
    if (item.tlv_type == TLV8Type::ErrorResponse) {
      platform::log::warn(kTarget, "TLV contained error response");
      throw TethraError::unexpected_response("TLV error response in pair record save");
    }
  }
  const std::optional<Secret> plaintext = chacha_open(setup_key, message_nonce("PS-Msg06"), ciphertext);
  // Wiped right after its last use and ahead of the check, so the failure path drops it too.
  setup_key.wipe();
  if (!plaintext)
    throw TethraError::remote_pairing(
        RemotePairingError::chacha_encryption("the phone's reply does not authenticate"));
  // The decrypted items carry the phone's identity key: zeroed once read, whatever the outcome.
  struct WipedItems {
    std::vector<TLV8Entry> items;
    ~WipedItems() {
      // Each item's buffer is moved into a Secret and zeroed there. As a destructor this also runs
      // when parse_pair_record_response throws.
      for (TLV8Entry& item : items) Secret(std::move(item.data)).wipe();
    }
  } decrypted{tlv8_decode(plaintext->bytes())};
  platform::log::debug(kTarget, "Decrypted plaintext TLV: {}", tlv8_summary(decrypted.items));
  PeerDeviceInfo info = parse_pair_record_response(decrypted.items);
  // Reads info before the next line moves it away; the two lines cannot be swapped.
  record.set_alt_irk(info.alt_irk);
  client.set_peer_device_info(std::move(info));
}

}  // namespace tethra::remote_pairing
