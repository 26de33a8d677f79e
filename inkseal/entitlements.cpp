/*
 * Serialises a property list dictionary into two signing blobs, one XML and one DER, each with a
 * magic and length in front. The DER path is recursive: encode_der_value picks an encoding by
 * value kind and calls encode_der_dictionary for nested dictionaries, which calls back for each
 * value. Every level builds its content first, because der_tlv needs the finished size to write
 * the length. A key path grows along the recursion so that a failure can name the exact value.
 */
#include "inkseal/entitlements.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "inkseal/bytes.hpp"
#include "inkseal/error.hpp"
#include "inkseal/wire.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace plist = platform::plist;
namespace {

constexpr std::uint8_t kTagBoolean = 0x01;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagUtf8String = 0x0c;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
constexpr std::uint8_t kTagEntitlements = 0x70;  // [APPLICATION 16], constructed
constexpr std::uint8_t kTagDictionary = 0xb0;    // [CONTEXT 16], constructed

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> encode_unsigned(std::uint64_t value) {
  std::vector<std::uint8_t> content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(value >> shift);
    // Leading zero bytes are dropped, but the last byte is kept, so 0 still gives one content byte
    // and front() below has something to read.
    if (content.empty() && byte == 0 && shift != 0) continue;
    content.push_back(byte);
  }
  // A DER INTEGER is signed, so a first byte of 0x80 or more would read as negative. 200 therefore
  // becomes 02 02 00 c8, while 100 stays 02 01 64.
  if (content.front() >= 0x80) content.insert(content.begin(), 0x00);
  return der_tlv(kTagInteger, content);
}

std::vector<std::uint8_t> with_header(std::uint32_t magic, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> blob;
  blob.reserve(8 + body.size());
  append_be32(blob, magic);
  // The length counts the eight header bytes too: a body of 100 bytes is recorded as 108.
  append_be32(blob, static_cast<std::uint32_t>(8 + body.size()));
  append(blob, body);
  return blob;
}

}  // namespace

std::string write_xml_plist(const plist::Value& value) {
  try {
    return plist::write_xml(value);
  } catch (const plist::PlistError& error) {
    throw CodeSignError::plist(error.what());
  }
}

std::vector<std::uint8_t> der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out;
  // Ten spare bytes cover the longest header: the tag, one lead octet and eight octets of a 64-bit
  // length.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::uint64_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    // Long form: big-endian octets without leading zeros, preceded by 0x80 plus their count. A
    // length of 300 is written as 82 01 2c.
    std::vector<std::uint8_t> octets;
    for (std::uint64_t rest = length; rest != 0; rest >>= 8) octets.insert(octets.begin(), rest & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 + octets.size()));
    append(out, octets);
  }
  append(out, content);
  return out;
}

std::vector<std::uint8_t> encode_der_value(const plist::Value& value, const std::string& key_path) {
  if (const bool* flag = value.as_bool()) {
    // DER allows only 0xff for true, although BER accepts any nonzero byte.
    const std::uint8_t content[] = {static_cast<std::uint8_t>(*flag ? 0xff : 0x00)};
    return der_tlv(kTagBoolean, content);
  }
  if (const plist::Integer* integer = value.as_integer()) {
    if (integer->negative()) throw CodeSignError::unsupported_entitlement(key_path);
    return encode_unsigned(integer->as_unsigned());
  }
  if (const std::string* text = value.as_string()) return der_tlv(kTagUtf8String, as_bytes(*text));
  if (const plist::Array* array = value.as_array()) {
    std::vector<std::uint8_t> content;
    // Array order is kept, and the index joins the path, as in $.groups[1].
    for (std::size_t index = 0; index < array->size(); ++index)
      append(content, encode_der_value((*array)[index], fmt::format("{}[{}]", key_path, index)));
    return der_tlv(kTagSequence, content);
  }
  if (const plist::Dictionary* dictionary = value.as_dictionary())
    return der_tlv(kTagSet, encode_der_dictionary(*dictionary, key_path));
  // A value that none of the five tests matched has no encoding here, so the whole document fails
  // rather than leaving it out.
  throw CodeSignError::unsupported_entitlement(key_path);
}

std::vector<std::uint8_t> encode_der_dictionary(const plist::Dictionary& dictionary,
                                                const std::string& key_path) {
  struct Entry {
    const std::string* key;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Entry> entries;
  entries.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) {
    std::vector<std::uint8_t> content = der_tlv(kTagUtf8String, as_bytes(key));
    append(content, encode_der_value(value, fmt::format("{}.{}", key_path, key)));
    // An entry is a SEQUENCE of key and value: "a" with true gives 30 06 0c 01 61 01 01 ff.
    entries.push_back({&key, der_tlv(kTagSequence, content)});
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return *a.key < *b.key; });
  std::vector<std::uint8_t> out;
  for (const Entry& entry : entries) append(out, entry.bytes);
  return out;
}

std::vector<std::uint8_t> encode_der_entitlements(const plist::Dictionary& entitlements) {
  // A complete INTEGER element, 02 01 01, comes before the dictionary. With no entitlements the
  // result is 70 05 02 01 01 b0 00.
  std::vector<std::uint8_t> content = {kTagInteger, 0x01, 0x01};
  append(content, der_tlv(kTagDictionary, encode_der_dictionary(entitlements, "$")));
  return der_tlv(kTagEntitlements, content);
}

std::vector<std::uint8_t> entitlements_xml_blob(const plist::Dictionary& entitlements) {
  const std::string xml = write_xml_plist(plist::Value(entitlements));
  return with_header(wire::kEntitlementsMagic, as_bytes(xml));
}

std::vector<std::uint8_t> der_entitlements_blob(const plist::Dictionary& entitlements) {
  return with_header(wire::kDerEntitlementsMagic, encode_der_entitlements(entitlements));
}

}  // namespace inkseal
