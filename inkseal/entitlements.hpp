// The entitlements of a signed slice in their two forms: an XML property list and a DER document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"

namespace inkseal {

// Magic 0xfade7171, length, the dictionary as an XML property list. Throws CodeSignError (Plist).
std::vector<std::uint8_t> entitlements_xml_blob(const platform::plist::Dictionary& entitlements);
// Magic 0xfade7172, length, the DER document. Throws CodeSignError (UnsupportedEntitlement).
std::vector<std::uint8_t> der_entitlements_blob(const platform::plist::Dictionary& entitlements);

std::vector<std::uint8_t> encode_der_entitlements(const platform::plist::Dictionary& entitlements);
// The key-sorted entry SEQUENCEs of `dictionary`, concatenated; `key_path` names it in errors.
std::vector<std::uint8_t> encode_der_dictionary(const platform::plist::Dictionary& dictionary,
                                                const std::string& key_path);
std::vector<std::uint8_t> encode_der_value(const platform::plist::Value& value, const std::string& key_path);
// Tag, definite length octets, content.
std::vector<std::uint8_t> der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

// The property list in the standard XML form; a writer failure is CodeSignError (Plist).
std::string write_xml_plist(const platform::plist::Value& value);

}  // namespace inkseal
