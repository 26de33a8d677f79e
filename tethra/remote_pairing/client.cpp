/*
 * Runs the host's end of a remote-pairing conversation over one message channel. Outgoing messages
 * go through send, which numbers them; incoming pairing data is picked apart with find_path, which
 * returns null at a missing step instead of throwing. The channel keys follow the shared key only
 * when refresh_channel_keys is called, so that call must come after set_shared_key.
 */
#include "tethra/remote_pairing/client.hpp"

#include "platform/text/base64.hpp"
#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

using platform::plist::Dictionary;
using platform::plist::Value;

}  // namespace

std::pair<Secret, Secret> derive_channel_keys(std::span<const std::uint8_t> key) {
  return {hkdf_sha512(key, std::nullopt, "ClientEncrypt-main", 32),
          hkdf_sha512(key, std::nullopt, "ServerEncrypt-main", 32)};
}

RemotePairingClient RemotePairingClient::from_connection(DeviceConnection connection, std::string host_name) {
  if (!connection.stream) throw TethraError::no_established_connection();
  return RemotePairingClient(MessageChannel{std::move(connection.stream), std::string(kHostOrigin)},
                             std::move(host_name));
}

RemotePairingClient::RemotePairingClient(MessageChannel channel, std::string host_name)
    : host_name_(std::move(host_name)), shared_key_(Bytes(32)), channel_(std::move(channel)) {
  // Runs in the body, when shared_key_ is already set, so that both channel keys hold 32 bytes
  // from the start.
  refresh_channel_keys();
}

void RemotePairingClient::refresh_channel_keys() {
  auto [client, server] = derive_channel_keys(shared_key_.bytes());
  client_key_ = std::move(client);
  server_key_ = std::move(server);
}

void RemotePairingClient::send(const Value& value) {
  // The first message carries 0. When the write throws, the counter stays put and the next send
  // uses the same number.
  send_rppairing_message(channel_, sequence_number_, value);
  ++sequence_number_;
}

void RemotePairingClient::send_pairing_data(Dictionary data) {
  send(Dictionary{
      {"event", Dictionary{{"_0", Dictionary{{"pairingData", Dictionary{{"_0", std::move(data)}}}}}}}});
}

Value RemotePairingClient::receive_pairing_data() {
  const Value answer = receive();
  const Value* event = find_path(answer, {"event", "_0"});
  // The dictionary check also covers the as_dictionary() dereference further down.
  if (event == nullptr || event->as_dictionary() == nullptr)
    throw TethraError::unexpected_response("missing event._0 in pairing data response");
  // Data wins when a rejection is present too. The pointer leads into the local `answer`, so the
  // value is returned by copy.
  if (const Value* data = find_path(*event, {"pairingData", "_0", "data"})) return *data;
  if (const Value* rejection = event->as_dictionary()->find("pairingRejectedWithError"))
    throw TethraError::remote_pairing(RemotePairingError::pairing_rejected(rejection_reason(*rejection)));
  throw TethraError::unexpected_response("pairing data response contained neither data nor rejection");
}

void RemotePairingClient::shutdown() noexcept {
  if (channel_.stream) channel_.stream->shutdown();
}

// Only the values stepped through must be dictionaries; the last may have any type, and an empty
// key list gives `value` itself. The result points into `value` and must not outlive it.
const Value* find_path(const Value& value, std::initializer_list<std::string_view> keys) {
  const Value* at = &value;
  for (const std::string_view key : keys) {
    const Dictionary* dictionary = at->as_dictionary();
    if (dictionary == nullptr) return nullptr;
    at = dictionary->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string rejection_reason(const Value& rejection) {
  const Value* reason = find_path(rejection, {"wrappedError", "userInfo", "NSLocalizedDescription"});
  const std::string* text = reason == nullptr ? nullptr : reason->as_string();
  return text == nullptr ? std::string() : *text;
}

// White space is not skipped here, unlike in the PEM decoder. Empty text gives empty bytes, not
// nullopt.
std::optional<Bytes> decode_pairing_bytes(const Value& data) {
  const std::string* text = data.as_string();
  if (text == nullptr || text->size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text->size() / 4 * 3);
  for (std::size_t at = 0; at < text->size(); at += 4) {
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char symbol = (*text)[at + static_cast<std::size_t>(i)];
      values[i] = platform::text::base64_value(symbol);
      if (symbol == '=' && at + 4 == text->size() && i >= 2) {
        values[i] = 0;
        ++padding;
      } else if (values[i] < 0 || padding > 0) {
        return std::nullopt;
      }
    }
    // "TQ==" makes 4D0000 and yields the byte 4D; "TR==" makes 4D1000 and is refused for the bit
    // left under the padding.
    const std::uint32_t group =
        static_cast<std::uint32_t>(values[0]) << 18 | static_cast<std::uint32_t>(values[1]) << 12 |
        static_cast<std::uint32_t>(values[2]) << 6 | static_cast<std::uint32_t>(values[3]);
    // Canonical text: the bits under the padding are zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace tethra::remote_pairing
