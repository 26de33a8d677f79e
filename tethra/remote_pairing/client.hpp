// The host's end of one remote-pairing conversation: the message channel, the message counter,
// and the keys that a successful pair-verify or pair-setup leaves behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/plist/value.hpp"
#include "tethra/device_connection.hpp"
#include "tethra/remote_pairing/crypto.hpp"
#include "tethra/remote_pairing/peer_info.hpp"
#include "tethra/remote_pairing/socket.hpp"

namespace tethra::remote_pairing {

// HKDF-SHA-512 of `key` without salt, expanded with "ClientEncrypt-main" and "ServerEncrypt-main".
std::pair<Secret, Secret> derive_channel_keys(std::span<const std::uint8_t> key);

class RemotePairingClient {
 public:
  // Takes the connection's stream; throws TethraError (NoEstablishedConnection) when it has none.
  static RemotePairingClient from_connection(DeviceConnection connection, std::string host_name);
  RemotePairingClient(MessageChannel channel, std::string host_name);

  const std::string& host_name() const noexcept { return host_name_; }
  const Secret& shared_key() const noexcept { return shared_key_; }
  const Secret& client_key() const noexcept { return client_key_; }
  const Secret& server_key() const noexcept { return server_key_; }
  const std::optional<PeerDeviceInfo>& peer_device_info() const noexcept { return peer_device_info_; }
  std::uint64_t sequence_number() const noexcept { return sequence_number_; }
  MessageChannel& channel() noexcept { return channel_; }

  void set_shared_key(Secret key) { shared_key_ = std::move(key); }
  // Replaces both channel keys by those derived from the shared key; the old ones are zeroed.
  void refresh_channel_keys();
  void set_peer_device_info(PeerDeviceInfo info) { peer_device_info_ = std::move(info); }

  // Sends `value` as the whole message and counts it once written.
  void send(const platform::plist::Value& value);
  platform::plist::Value receive() { return receive_rppairing_message(channel_); }

  // Sends {"event": {"_0": {"pairingData": {"_0": data}}}}.
  void send_pairing_data(platform::plist::Dictionary data);
  // The value under event._0.pairingData._0.data, not yet decoded. Throws TethraError:
  // UnexpectedResponse (no event._0, or neither data nor a rejection), RemotePairing(PairingRejected).
  platform::plist::Value receive_pairing_data();

  // Ends a blocked read or write from another thread (cancellation).
  void shutdown() noexcept;

 private:
  std::string host_name_;
  Secret shared_key_;
  std::optional<PeerDeviceInfo> peer_device_info_;
  MessageChannel channel_;
  std::uint64_t sequence_number_ = 0;
  Secret client_key_;
  Secret server_key_;
};

// Steps through nested dictionaries; nullptr as soon as one is missing or not a dictionary.
const platform::plist::Value* find_path(const platform::plist::Value& value,
                                        std::initializer_list<std::string_view> keys);
// The phone's reason in a "pairingRejectedWithError" value; empty when it is not there.
std::string rejection_reason(const platform::plist::Value& rejection);
// The TLV8 items of a pairing-data "data" value: canonical padded base64 text, or nullopt.
std::optional<Bytes> decode_pairing_bytes(const platform::plist::Value& data);

}  // namespace tethra::remote_pairing
