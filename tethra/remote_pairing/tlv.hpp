// TLV8 item lists: a flat run of items, each a type byte, a length byte and that many value bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tethra::remote_pairing {

enum class TLV8Type : std::uint8_t {
  Method = 0,
  Identifier = 1,
  Salt = 2,
  PublicKey = 3,
  Proof = 4,
  EncryptedData = 5,
  State = 6,
  ErrorResponse = 7,
  RetryDelay = 8,
  Certificate = 9,
  Signature = 10,
  Permissions = 11,
  FragmentData = 12,
  FragmentLast = 13,
  SessionId = 14,
  Ttl = 15,
  ExtraData = 16,
  Info = 17,
  Acl = 18,
  Flags = 19,
  ValidationData = 20,
  MfiAuthToken = 21,
  MfiProductType = 22,
  SerialNumber = 23,
  MfiAuthTokenUuid = 24,
  AppFlags = 25,
  OwnershipProof = 26,
  SetupCodeType = 27,
  ProductionData = 28,
  AppInfo = 29,
  Separator = 255,
};

inline constexpr std::size_t kMaxTlv8Value = 255;

struct TLV8Entry {
  TLV8Type tlv_type;
  std::vector<std::uint8_t> data;
  friend bool operator==(const TLV8Entry&, const TLV8Entry&) = default;
};

std::string_view tlv8_type_name(TLV8Type type);
// The type for a wire number, or nullopt for 30 to 254.
std::optional<TLV8Type> tlv8_type_from(std::uint8_t number);

// Throws TethraError (InternalError) for a value longer than 255 bytes instead of writing a wrong
// length: long values are split by the caller (see tlv8_split).
std::vector<std::uint8_t> tlv8_encode(std::span<const TLV8Entry> entries);
// Throws TethraError RemotePairing(MalformedTlv) for an item running past the end and
// RemotePairing(UnknownTlv) for a type number of 30 to 254. A lone trailing byte is ignored.
std::vector<TLV8Entry> tlv8_decode(std::span<const std::uint8_t> bytes);

// `value` as consecutive items of one type: the first holds up to `first` bytes (at most 255), then
// the rest follows in items of up to 255 bytes; there is always a second item, empty when nothing
// is left, which is how the phone expects a split value.
std::vector<TLV8Entry> tlv8_split(TLV8Type type, std::span<const std::uint8_t> value, std::size_t first);

// The debug form: TLV8Entry { tlv_type: State, data: [1] }, one per item in a list.
std::string tlv8_debug(const TLV8Entry& entry);
// For log lines: the types and value lengths only, since values carry keys and decrypted data.
std::string tlv8_summary(std::span<const TLV8Entry> entries);

}  // namespace tethra::remote_pairing
