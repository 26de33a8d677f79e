// The lockdown pairing record of one phone, as usbmuxd keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace tethra {

using Bytes = std::vector<std::uint8_t>;

// The property-list form: certificates and keys as stored (normally PEM text).
struct RawPairingFile {
  Bytes device_certificate;
  Bytes host_private_key;
  Bytes host_certificate;
  Bytes root_private_key;
  Bytes root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
  friend bool operator==(const RawPairingFile&, const RawPairingFile&) = default;
};

// The in-memory record: certificates as DER, keys exactly as read. Holds two private keys:
// never log its contents.
struct PairingFile {
  Bytes device_certificate;
  Bytes host_private_key;
  Bytes host_certificate;
  Bytes root_private_key;
  Bytes root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

inline constexpr std::string_view kPemCertificate = "CERTIFICATE";
inline constexpr std::string_view kPemPrivateKey = "PRIVATE KEY";

// Throws TethraError (UnexpectedResponse) after one WARN line with the reader's error.
PairingFile pairing_file_from_bytes(std::span<const std::uint8_t> bytes);
// XML property list; throws TethraError (Plist) when the writer fails.
Bytes pairing_file_to_bytes(const PairingFile& pairing);

// Throws PemError.
PairingFile pairing_file_from_raw(const RawPairingFile& raw);
RawPairingFile pairing_file_to_raw(const PairingFile& pairing);

// Throws platform::plist::PlistError naming the first missing or mistyped key.
RawPairingFile raw_pairing_file_from_plist(const platform::plist::Value& value);
platform::plist::Dictionary raw_pairing_file_to_plist(const RawPairingFile& raw);

// PEM text of `input` under `label`: unchanged when it already carries PEM markers.
Bytes ensure_pem(std::span<const std::uint8_t> input, std::string_view label);

}  // namespace tethra
