/*
 * Converts pairing records between property-list bytes and the PairingFile structure. Reading goes
 * from bytes to a plist value, to a RawPairingFile that mirrors the stored fields, and then to a
 * PairingFile whose certificates are DER; writing takes the same path backwards and wraps
 * certificates and keys as PEM. ensure_pem serves both directions, because it accepts PEM, bare
 * Base64 or binary input. The inner steps throw PlistError or PemError, which the two byte-level
 * functions turn into TethraError.
 */
#include "tethra/pairing_file.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"
#include "tethra/error.hpp"
#include "tethra/pem.hpp"

namespace tethra {
namespace {

constexpr std::string_view kTarget = "tethra::pairing_file";
constexpr std::string_view kParseFailed = "failed to parse raw pairing file from bytes";
constexpr std::string_view kConvertFailed = "failed to convert raw pairing file into pairing file";

using platform::plist::Dictionary;
using platform::plist::PlistError;
using platform::plist::Value;

// Looks up a field and checks its type. With required set the result is not null, because a
// missing field throws, so callers may dereference it at once. The pointer refers into the
// dictionary.
template <class T>
const T* typed(const Dictionary& dictionary, std::string_view key, bool required) {
  const Value* value = dictionary.find(key);
  if (value == nullptr) {
    if (required) throw PlistError(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  const T* result = value->get_if<T>();
  // A wrong type throws even for an optional field; only absence is tolerated there.
  if (result == nullptr) throw PlistError(fmt::format("field `{}` has the wrong type", key));
  return result;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only Base64 symbols and Unicode white space; ill-formed UTF-8 is neither.
bool is_base64_text(std::string_view text) {
  // The loop has no step of its own: next_code_point takes the position and moves it past the
  // character it decodes.
  for (std::size_t at = 0; at < text.size();) {
    const auto code = platform::text::next_code_point(text, at);
    if (!code) return false;
    const char32_t c = *code;
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
    if (!symbol && !is_unicode_white_space(c)) return false;
  }
  return true;
}

// Passing through ensure_pem first lets one PEM parser handle certificates however they were
// stored.
Bytes certificate_der(const Bytes& stored) {
  const Bytes pem = ensure_pem(stored, kPemCertificate);
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  return first_pem_section(text, {kPemCertificate}).der;
}

}  // namespace

// Judges the input by its content. Text with both PEM markers is returned unchanged, so applying
// this twice does no harm; text made of Base64 symbols gets only the markers and line breaks;
// other input is encoded first.
Bytes ensure_pem(std::span<const std::uint8_t> input, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const bool utf8 = platform::text::valid_utf8(text);
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos)
    return Bytes(input.begin(), input.end());
  std::string body;
  if (utf8 && is_base64_text(text)) {
    for (char c : text)
      if (c != ' ' && c != '\r' && c != '\n') body.push_back(c);
  } else {
    body = platform::text::base64_encode(input);
  }
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  // Breaks the body into lines of 64 characters, with the newline put before each line but the
  // first. A body of 100 characters gives lines of 64 and 36, as append stops at the end. An empty
  // body adds no line here.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    if (at > 0) pem.push_back('\n');
    pem.append(body, at, 64);
  }
  pem.append(fmt::format("\n-----END {}-----", label));
  return Bytes(pem.begin(), pem.end());
}

RawPairingFile raw_pairing_file_from_plist(const Value& value) {
  const Dictionary* dictionary = value.as_dictionary();
  if (dictionary == nullptr) throw PlistError("pairing record root is not a dictionary");
  RawPairingFile raw;
  // The certificates and keys must be plist data values; a string in their place is reported as a
  // wrong type.
  raw.device_certificate = *typed<Bytes>(*dictionary, "DeviceCertificate", true);
  raw.host_private_key = *typed<Bytes>(*dictionary, "HostPrivateKey", true);
  raw.host_certificate = *typed<Bytes>(*dictionary, "HostCertificate", true);
  raw.root_private_key = *typed<Bytes>(*dictionary, "RootPrivateKey", true);
  raw.root_certificate = *typed<Bytes>(*dictionary, "RootCertificate", true);
  raw.system_buid = *typed<std::string>(*dictionary, "SystemBUID", true);
  raw.host_id = *typed<std::string>(*dictionary, "HostID", true);
  // When the key is absent the member stays unset, which lets the writer leave it out again.
  if (const auto* escrow = typed<Bytes>(*dictionary, "EscrowBag", false)) raw.escrow_bag = *escrow;
  raw.wifi_mac_address = *typed<std::string>(*dictionary, "WiFiMACAddress", true);
  if (const auto* udid = typed<std::string>(*dictionary, "UDID", false)) raw.udid = *udid;
  return raw;
}

Dictionary raw_pairing_file_to_plist(const RawPairingFile& raw) {
  Dictionary dictionary;
  dictionary.insert_or_assign("DeviceCertificate", raw.device_certificate);
  dictionary.insert_or_assign("HostPrivateKey", raw.host_private_key);
  dictionary.insert_or_assign("HostCertificate", raw.host_certificate);
  dictionary.insert_or_assign("RootPrivateKey", raw.root_private_key);
  dictionary.insert_or_assign("RootCertificate", raw.root_certificate);
  dictionary.insert_or_assign("SystemBUID", raw.system_buid);
  dictionary.insert_or_assign("HostID", raw.host_id);
  // Unset optional fields are omitted rather than written empty, so reading the result back gives
  // unset fields again.
  if (raw.escrow_bag) dictionary.insert_or_assign("EscrowBag", *raw.escrow_bag);
  dictionary.insert_or_assign("WiFiMACAddress", raw.wifi_mac_address);
  if (raw.udid) dictionary.insert_or_assign("UDID", *raw.udid);
  return dictionary;
}

PairingFile pairing_file_from_raw(const RawPairingFile& raw) {
  PairingFile pairing;
  pairing.device_certificate = certificate_der(raw.device_certificate);
  pairing.host_certificate = certificate_der(raw.host_certificate);
  pairing.root_certificate = certificate_der(raw.root_certificate);
  // The private keys keep their stored form, unlike the certificates, so code using them must not
  // assume DER.
  pairing.host_private_key = raw.host_private_key;
  pairing.root_private_key = raw.root_private_key;
  pairing.system_buid = raw.system_buid;
  pairing.host_id = raw.host_id;
  pairing.escrow_bag = raw.escrow_bag;
  pairing.wifi_mac_address = raw.wifi_mac_address;
  pairing.udid = raw.udid;
  return pairing;
}

// The way back from pairing_file_from_raw. DER certificates come out as PEM, and a key that is
// already PEM passes through unchanged.
RawPairingFile pairing_file_to_raw(const PairingFile& pairing) {
  RawPairingFile raw;
  raw.device_certificate = ensure_pem(pairing.device_certificate, kPemCertificate);
  raw.host_private_key = ensure_pem(pairing.host_private_key, kPemPrivateKey);
  raw.host_certificate = ensure_pem(pairing.host_certificate, kPemCertificate);
  raw.root_private_key = ensure_pem(pairing.root_private_key, kPemPrivateKey);
  raw.root_certificate = ensure_pem(pairing.root_certificate, kPemCertificate);
  raw.system_buid = pairing.system_buid;
  raw.host_id = pairing.host_id;
  raw.escrow_bag = pairing.escrow_bag;
  raw.wifi_mac_address = pairing.wifi_mac_address;
  raw.udid = pairing.udid;
  return raw;
}

PairingFile pairing_file_from_bytes(std::span<const std::uint8_t> bytes) {
  RawPairingFile raw;
  try {
    // Malformed plist data and missing or mistyped fields both end in the handler below; the
    // detail goes to the log, while the caller gets the fixed text.
    raw = raw_pairing_file_from_plist(platform::plist::parse(bytes));
  } catch (const PlistError& error) {
    platform::log::warn(kTarget, "Unable to convert bytes to raw pairing file: {}", error.what());
    throw TethraError::unexpected_response(std::string(kParseFailed));
  }
  try {
    // A separate try block, so that a bad certificate is reported with a different text from an
    // unreadable record.
    return pairing_file_from_raw(raw);
  } catch (const PemError& error) {
    platform::log::warn(kTarget, "Unable to convert raw pairing file into pairing file: {}", error.what());
    throw TethraError::unexpected_response(std::string(kConvertFailed));
  }
}

Bytes pairing_file_to_bytes(const PairingFile& pairing) {
  try {
    // Unlike reading, a failure here keeps the plist library's own message in the thrown error.
    const std::string xml =
        platform::plist::write_xml(raw_pairing_file_to_plist(pairing_file_to_raw(pairing)));
    return Bytes(xml.begin(), xml.end());
  } catch (const PlistError& error) {
    throw TethraError::plist(error);
  }
}

}  // namespace tethra
