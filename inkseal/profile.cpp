/*
 * Decodes a provisioning profile, a CMS SignedData whose content is an XML plist, into its team
 * identifier, entitlements, certificates and the plist itself. parse_provisioning_profile first
 * decodes the container, then parses the plist inside it, and reads the certificates from the
 * container last. The helpers before it free OpenSSL objects, read plist values and word the
 * failures. They share OpenSSL's per-thread error queue, so the order in which it is cleared and
 * drained decides what a message says.
 */
#include "inkseal/profile.hpp"

#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "inkseal/error.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace plist = platform::plist;
namespace {

// Each ERR_get_error call removes the oldest entry, so the loop leaves the queue empty. Two queued
// errors come out as "first; second", and an empty queue gives the fallback text.
std::string drain_errors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown DER error" : text;
}

CodeSignError profile_error(std::string text) {
  return CodeSignError::provisioning_profile(std::move(text));
}

struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
// CMS_get1_certs returns a new stack holding a reference to each certificate, so the references
// must be released along with the stack.
struct CertsFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};

// When the whole decode failed, whether the outer ContentInfo (contentType, [0] content) was sound,
// and so which step failed: the content type check or the SignedData inside.
enum class Shell { Broken, SignedData, OtherType };

// Decodes just the outer SEQUENCE, leaving its members as untyped values, so a malformed
// SignedData inside a sound shell can still be told apart. The signed-data identifier followed by
// [0] gives SignedData; another identifier there gives OtherType.
Shell content_info_shell(std::span<const std::uint8_t> bytes) {
  const unsigned char* cursor = bytes.data();
  const std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> sequence(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(bytes.size())));
  ERR_clear_error();
  if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 2) return Shell::Broken;
  const ASN1_TYPE* type = sk_ASN1_TYPE_value(sequence.get(), 0);
  const ASN1_TYPE* content = sk_ASN1_TYPE_value(sequence.get(), 1);
  // A context-specific member is kept whole, its tag first: [0] EXPLICIT is 0xa0.
  if (type->type != V_ASN1_OBJECT || content->type != V_ASN1_OTHER ||
      ASN1_STRING_length(content->value.asn1_string) < 2 ||
      ASN1_STRING_get0_data(content->value.asn1_string)[0] != 0xa0)
    return Shell::Broken;
  return OBJ_obj2nid(type->value.object) == NID_pkcs7_signed ? Shell::SignedData : Shell::OtherType;
}

// The first element of the array under `key`, when it is a string.
const std::string* first_string(const plist::Dictionary& dictionary, std::string_view key) {
  // A missing key, a value that is not an array, an empty array and a first element that is not a
  // string all end as null. The result points into the dictionary.
  const plist::Value* value = dictionary.find(key);
  const plist::Array* array = value != nullptr ? value->as_array() : nullptr;
  if (array == nullptr || array->empty()) return nullptr;
  return array->front().as_string();
}

}  // namespace

EmbeddedProfile parse_provisioning_profile(std::span<const std::uint8_t> bytes) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the reason
  // reported below.
  ERR_clear_error();
  const unsigned char* cursor = bytes.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!cms) {
    // Must run before content_info_shell, which clears the queue and would lose the reason.
    const std::string reason = drain_errors();
    switch (content_info_shell(bytes)) {
      case Shell::Broken:
        throw profile_error(fmt::format("failed to decode CMS ContentInfo: {}", reason));
      case Shell::OtherType:
        throw profile_error("CMS ContentInfo is not SignedData");
      case Shell::SignedData:
        throw profile_error(fmt::format("failed to decode CMS SignedData: {}", reason));
    }
  }
  // The decoder moves the cursor past what it consumed: a 4000-byte ContentInfo in a 4003-byte
  // buffer leaves it 3 bytes short of the end.
  if (cursor != bytes.data() + bytes.size())
    throw profile_error("failed to decode CMS ContentInfo: trailing data after the ContentInfo");
  // Still needed after a successful decode, since other CMS content types decode without error
  // too.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    throw profile_error("CMS ContentInfo is not SignedData");

  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content == nullptr || *content == nullptr) throw profile_error("CMS SignedData has no embedded plist");
  // A view into memory owned by `cms`, which must stay alive while the XML is parsed.
  const std::string_view xml(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                             static_cast<std::size_t>(ASN1_STRING_length(*content)));
  plist::Value root;
  try {
    root = plist::parse_xml(xml);
  } catch (const plist::PlistError& error) {
    throw CodeSignError::plist(error.what());
  }
  plist::Dictionary* dictionary = root.as_dictionary();
  if (dictionary == nullptr) throw profile_error("embedded plist is not a dictionary");

  EmbeddedProfile profile;
  const std::string* team = first_string(*dictionary, "TeamIdentifier");
  // The fallback also applies when TeamIdentifier is present but has no string as its first
  // element.
  if (team == nullptr) team = first_string(*dictionary, "ApplicationIdentifierPrefix");
  if (team == nullptr) throw profile_error("profile is missing TeamIdentifier/ApplicationIdentifierPrefix");
  profile.team_identifier = *team;
  const plist::Value* entitlements = dictionary->find("Entitlements");
  if (entitlements == nullptr || entitlements->as_dictionary() == nullptr)
    throw profile_error("profile is missing Entitlements dictionary");
  profile.entitlements = *entitlements->as_dictionary();

  // CMS_get1_certs lists only the X.509 members of the set, in order; other formats are skipped.
  std::unique_ptr<STACK_OF(X509), CertsFree> certificates(CMS_get1_certs(cms.get()));
  // A null stack means no certificates and leaves the list empty. Clearing here keeps errors from
  // that call out of the encoding messages below.
  ERR_clear_error();
  for (int index = 0; certificates && index < sk_X509_num(certificates.get()); ++index) {
    X509* certificate = sk_X509_value(certificates.get(), index);
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw profile_error(fmt::format("failed to encode CMS certificate: {}", drain_errors()));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // i2d_X509 advances the pointer it is given, so it gets a separate one. The earlier call with
    // null only measured the length.
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != length)
      throw profile_error(fmt::format("failed to encode CMS certificate: {}", drain_errors()));
    profile.certificates.push_back(std::move(der));
  }
  // Moved last, because `team` and `entitlements` point into this dictionary and must be read
  // first.
  profile.embedded_plist = std::move(*dictionary);
  return profile;
}

}  // namespace inkseal
