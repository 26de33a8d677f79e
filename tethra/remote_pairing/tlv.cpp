/*
 * Turns lists of typed items into bytes and back, and renders them as text. Encoding gives each
 * entry one item and refuses a value its length byte cannot hold, so a longer value goes through
 * the splitter first. Decoding walks the bytes once and throws at the first bad item, so a caller
 * gets the whole list or nothing. The functions keep no state, but share the name table, whose
 * size also decides which type numbers are known.
 */
#include "tethra/remote_pairing/tlv.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

// Indexed by type number, so the order has to follow the enum: entry 6 is the name of State = 6.
constexpr std::array<std::string_view, 30> kNames = {
    "Method",
    "Identifier",
    "Salt",
    "PublicKey",
    "Proof",
    "EncryptedData",
    "State",
    "ErrorResponse",
    "RetryDelay",
    "Certificate",
    "Signature",
    "Permissions",
    "FragmentData",
    "FragmentLast",
    "SessionId",
    "Ttl",
    "ExtraData",
    "Info",
    "Acl",
    "Flags",
    "ValidationData",
    "MfiAuthToken",
    "MfiProductType",
    "SerialNumber",
    "MfiAuthTokenUuid",
    "AppFlags",
    "OwnershipProof",
    "SetupCodeType",
    "ProductionData",
    "AppInfo",
};

}  // namespace

std::string_view tlv8_type_name(TLV8Type type) {
  const auto number = static_cast<std::uint8_t>(type);
  if (number == 255) return "Separator";
  return number < kNames.size() ? kNames[number] : std::string_view("Unknown");
}

std::optional<TLV8Type> tlv8_type_from(std::uint8_t number) {
  if (number < kNames.size() || number == 255) return static_cast<TLV8Type>(number);
  return std::nullopt;
}

std::vector<std::uint8_t> tlv8_encode(std::span<const TLV8Entry> entries) {
  std::vector<std::uint8_t> out;
  for (const TLV8Entry& entry : entries) {
    // Without this test, 256 bytes would be cast to a length of 0 and a reader would take the
    // value for further items.
    if (entry.data.size() > kMaxTlv8Value)
      throw TethraError::internal_error(fmt::format("TLV8 value of {} bytes for {} does not fit one item",
                                                    entry.data.size(), tlv8_type_name(entry.tlv_type)));
    out.push_back(static_cast<std::uint8_t>(entry.tlv_type));
    out.push_back(static_cast<std::uint8_t>(entry.data.size()));
    out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
  return out;
}

std::vector<TLV8Entry> tlv8_decode(std::span<const std::uint8_t> bytes) {
  std::vector<TLV8Entry> entries;
  std::size_t at = 0;
  // `at` never passes the end, so the unsigned subtraction cannot wrap.
  while (bytes.size() - at >= 2) {
    const std::uint8_t number = bytes[at];
    const std::size_t length = bytes[at + 1];
    // The length test comes first: a truncated item of an unknown type is malformed.
    if (length > bytes.size() - at - 2)
      throw TethraError::remote_pairing(RemotePairingError::malformed_tlv());
    const auto type = tlv8_type_from(number);
    if (!type) throw TethraError::remote_pairing(RemotePairingError::unknown_tlv(number));
    const auto value = bytes.subspan(at + 2, length);
    entries.push_back({*type, {value.begin(), value.end()}});
    at += 2 + length;
  }
  return entries;
}

// With `first` 100, a value of 300 bytes becomes items of 100 and 200, and one of 10 bytes becomes
// 10 and 0: the size test in the loop condition forces the second item.
std::vector<TLV8Entry> tlv8_split(TLV8Type type, std::span<const std::uint8_t> value, std::size_t first) {
  std::vector<TLV8Entry> items;
  std::size_t limit = std::min(first, kMaxTlv8Value);
  do {
    const std::size_t take = std::min(limit, value.size());
    items.push_back({type, {value.begin(), value.begin() + static_cast<std::ptrdiff_t>(take)}});
    value = value.subspan(take);
    limit = kMaxTlv8Value;
  } while (!value.empty() || items.size() < 2);
  return items;
}

std::string tlv8_debug(const TLV8Entry& entry) {
  return fmt::format("TLV8Entry {{ tlv_type: {}, data: [{}] }}", tlv8_type_name(entry.tlv_type),
                     fmt::join(entry.data, ", "));
}

std::string tlv8_summary(std::span<const TLV8Entry> entries) {
  std::string out = "[";
  for (const TLV8Entry& entry : entries) {
    // Before the first entry `out` holds just the bracket, so that entry gets no comma.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}({} bytes)", tlv8_type_name(entry.tlv_type), entry.data.size());
  }
  return out + "]";
}

}  // namespace tethra::remote_pairing
