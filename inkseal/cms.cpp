// Built by hand in DER: OpenSSL's CMS encoder leaves out the NULL digest parameters and always adds a
// signing time and capabilities, and this structure has a fixed attribute set.
#include "inkseal/cms.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "inkseal/bytes.hpp"
#include "inkseal/entitlements.hpp"
#include "inkseal/error.hpp"
#include "platform/plist/value.hpp"

namespace inkseal {
namespace plist = platform::plist;
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagUtcTime = 0x17;
constexpr std::uint8_t kTagGeneralizedTime = 0x18;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagSet = 0x31;
// The same tag byte serves three places: the outer content wrapper, the certificate set and the
// signed attributes in the signer info.
constexpr std::uint8_t kTagContext0 = 0xa0;

// Object identifiers, DER encoded with their tag.
const Bytes kOidData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
const Bytes kOidSignedData = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const Bytes kOidContentType = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const Bytes kOidMessageDigest = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
const Bytes kOidSigningTime = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};
const Bytes kOidCdHashesPlist = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x01};
const Bytes kOidCdHashesDer = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x02};
const Bytes kOidSha1 = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a};
const Bytes kOidSha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kOidSha256WithRsa = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
// A complete DER NULL, tag plus zero length. algorithm() appends it as explicit parameters, while
// the per-directory digest entries in build_cms_signature go without it.
const Bytes kNull = {0x05, 0x00};
const Bytes kVersion1 = {kTagInteger, 0x01, 0x01};

constexpr std::string_view kNoPrimary = "cannot build CMS without a primary CodeDirectory";
constexpr std::string_view kNoSha256 = "cannot build CMS without a SHA-256 CodeDirectory";
constexpr std::string_view kShortDigest = "CodeDirectory digest is shorter than a cdhash";

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) append(out, part);
  return out;
}

// The parts must already be complete DER elements, since they are joined unchanged and only the
// outer tag and length are added.
Bytes tlv(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
  return der_tlv(tag, concat(parts));
}

// A DER SET OF: members sorted by their encodings; equal members are refused.
Bytes der_set(std::uint8_t tag, std::vector<Bytes> members) {
  // Vectors of unsigned bytes compare lexicographically, which is the order DER asks for. Sorting
  // also puts equal members side by side, so checking neighbours finds every duplicate.
  std::sort(members.begin(), members.end());
  if (std::adjacent_find(members.begin(), members.end()) != members.end())
    throw CodeSignError::cms("duplicate member in a DER SET");
  Bytes content;
  for (const Bytes& member : members) append(content, member);
  return der_tlv(tag, content);
}

Bytes algorithm(const Bytes& oid) {
  return tlv(kTagSequence, {oid, kNull});
}

Bytes attribute(const Bytes& oid, std::vector<Bytes> values) {
  return tlv(kTagSequence, {oid, der_set(kTagSet, std::move(values))});
}

// Drains OpenSSL's error queue into one text.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  // ERR_get_error removes the entry it returns, so the loop leaves this thread's queue empty and a
  // later failure does not report these entries again.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// The encoder is a template argument, so one body handles certificates, names and serial numbers.
// It runs twice: with a null output to learn the length, then to write. The second run advances
// the pointer it is given, hence the separate cursor.
template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes encode(const T* object, std::string_view what) {
  const int length = Encode(object, nullptr);
  if (length <= 0) throw CodeSignError::cms(openssl_error(what));
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (Encode(object, &cursor) != length) throw CodeSignError::cms(openssl_error(what));
  return out;
}

Bytes certificate_der(X509* certificate) {
  return encode<X509, i2d_X509>(certificate, "failed to encode certificate");
}

// Picks the ASN.1 time type by year. 2025-03-07 09:05:02 becomes "250307090502Z" as UTCTime; the
// same moment in 2050 becomes "20500307090502Z" as GeneralizedTime.
Bytes signing_time_value(CmsSigner::Time time) {
  using namespace std::chrono;
  // floor rounds towards the past, so half a second before 1970 gives -1 and is refused below
  // instead of being rounded up to zero.
  const auto seconds = floor<std::chrono::seconds>(time);
  if (seconds.time_since_epoch().count() < 0)
    throw CodeSignError::cms("signing time before 1970 cannot be encoded");
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned mday = static_cast<unsigned>(date.day());
  const auto rest = fmt::format("{:02}{:02}{:02}{:02}{:02}Z", month, mday, clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  // A two-digit year in UTCTime stands for 1950 to 2049. Since earlier times were refused above,
  // the upper bound is what decides here.
  const bool utc_time = year >= 1950 && year <= 2049;
  const std::string text =
      utc_time ? fmt::format("{:02}", year % 100) + rest : fmt::format("{:04}", year) + rest;
  return der_tlv(utc_time ? kTagUtcTime : kTagGeneralizedTime,
                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Bytes octet_string(std::span<const std::uint8_t> bytes) {
  return der_tlv(kTagOctetString, bytes);
}

}  // namespace

// Checks the key pair and encodes everything that stays the same between signatures. The
// certificates are kept as DER copies, so the caller's X509 objects are not used after
// construction.
CmsSigner::CmsSigner(EVP_PKEY* signing_key, X509* certificate, std::span<X509* const> chain,
                     std::optional<Time> signing_time)
    : key_(signing_key), signing_time_(signing_time) {
  if (signing_key == nullptr || certificate == nullptr)
    throw CodeSignError::cms("missing signing key or certificate");
  // build_cms_signature always writes the RSA signature algorithm identifier, so another key type
  // would produce a signer info that contradicts its signature.
  if (EVP_PKEY_get_base_id(signing_key) != EVP_PKEY_RSA)
    throw CodeSignError::cms("the signing key is not an RSA key");
  if (X509_check_private_key(certificate, signing_key) != 1)
    throw CodeSignError::cms(openssl_error("the signing key does not belong to the signing certificate"));
  const Bytes issuer =
      encode<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(certificate), "failed to encode issuer");
  const Bytes serial = encode<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(certificate),
                                                              "failed to encode serial number");
  issuer_and_serial_ = tlv(kTagSequence, {issuer, serial});
  // Null entries are skipped. Repeated certificates are dropped here because der_set throws on
  // equal members, which would make every later signature fail.
  for (X509* member : chain) {
    if (member == nullptr) continue;
    Bytes der = certificate_der(member);
    if (std::find(certificates_.begin(), certificates_.end(), der) == certificates_.end())
      certificates_.push_back(std::move(der));
  }
  // The signing certificate is added unless the chain already contained it, so the set includes it
  // even for an empty chain.
  Bytes own = certificate_der(certificate);
  if (std::find(certificates_.begin(), certificates_.end(), own) == certificates_.end())
    certificates_.push_back(std::move(own));
  // The reference is taken as the last step: when a constructor throws, the destructor does not
  // run, so a reference taken earlier would leak on a later failure.
  if (EVP_PKEY_up_ref(signing_key) != 1)
    throw CodeSignError::cms(openssl_error("failed to keep the signing key"));
}

CmsSigner::~CmsSigner() {
  EVP_PKEY_free(key_);
}

// Builds the signed attributes, signs them, then wraps the result from the inside out. Apart from
// the key and the bytes prepared by the constructor, all state is local to the call, including the
// OpenSSL context.
std::vector<std::uint8_t> CmsSigner::build_cms_signature(
    std::span<const CodeDirectoryRef> code_directories) const {
  if (code_directories.empty()) throw CodeSignError::cms(std::string(kNoPrimary));
  // Only the first directory feeds the message digest, and with SHA-256 even if its own kind is
  // SHA-1. The others are covered through the two cdhash attributes below.
  const Bytes message_digest = digest_bytes(DigestKind::Sha256, code_directories.front().bytes);

  // The order of insertion does not matter, because der_set sorts the attributes before they are
  // signed.
  std::vector<Bytes> attributes;
  attributes.push_back(attribute(kOidContentType, {kOidData}));
  if (signing_time_) attributes.push_back(attribute(kOidSigningTime, {signing_time_value(*signing_time_)}));
  attributes.push_back(attribute(kOidMessageDigest, {octet_string(message_digest)}));

  const bool has_sha256 =
      std::any_of(code_directories.begin(), code_directories.end(),
                  [](const CodeDirectoryRef& ref) { return ref.kind == DigestKind::Sha256; });
  if (!has_sha256) throw CodeSignError::cms(std::string(kNoSha256));
  std::vector<Bytes> digests;
  plist::Array cdhashes;
  // Each directory is hashed with its own kind, and the results stay in input order so that the
  // next loop can pair them by index.
  for (const CodeDirectoryRef& ref : code_directories) digests.push_back(digest_bytes(ref.kind, ref.bytes));
  std::vector<Bytes> der_hashes;
  for (std::size_t index = 0; index < code_directories.size(); ++index) {
    const Bytes& oid = code_directories[index].kind == DigestKind::Sha1 ? kOidSha1 : kOidSha256;
    // This attribute carries the full digest, 20 or 32 bytes. Its values form a DER set, so they
    // are sorted, and two directories with the same kind and bytes make der_set throw.
    der_hashes.push_back(tlv(kTagSequence, {oid, octet_string(digests[index])}));
  }
  attributes.push_back(attribute(kOidCdHashesDer, std::move(der_hashes)));
  for (const Bytes& digest : digests) {
    if (digest.size() < 20) throw CodeSignError::cms(std::string(kShortDigest));
    // A cdhash is the first 20 bytes of the digest: a SHA-1 digest is used whole, a SHA-256 digest
    // loses its last 12 bytes. Unlike the set above, this array keeps the input order.
    cdhashes.emplace_back(plist::Data(digest.begin(), digest.begin() + 20));
  }
  std::string cdhash_plist =
      write_xml_plist(plist::Value(plist::Dictionary{{"cdhashes", plist::Value(cdhashes)}}));
  if (cdhash_plist.empty() || cdhash_plist.back() != '\n') cdhash_plist += '\n';
  attributes.push_back(attribute(
      kOidCdHashesPlist,
      {octet_string({reinterpret_cast<const std::uint8_t*>(cdhash_plist.data()), cdhash_plist.size()})}));

  // The signature covers the attributes as a SET OF; the SignerInfo carries the same bytes under [0].
  Bytes signed_attributes = der_set(kTagSet, attributes);
  Bytes signature;
  {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) throw std::bad_alloc();
    std::size_t length = 0;
    // With a null output, EVP_DigestSign reports the largest possible signature size. The second
    // call writes the signature and sets the real length, to which the buffer is cut afterwards.
    const bool ok =
        EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1 &&
        EVP_DigestSign(context, nullptr, &length, signed_attributes.data(), signed_attributes.size()) == 1;
    if (ok) signature.resize(length);
    const bool signed_ok = ok && EVP_DigestSign(context, signature.data(), &length, signed_attributes.data(),
                                                signed_attributes.size()) == 1;
    // Freed before the result is tested, so a failed signing does not leak the context.
    EVP_MD_CTX_free(context);
    if (!signed_ok) throw CodeSignError::cms(openssl_error("failed to sign the signed attributes"));
    signature.resize(length);
  }
  // Must come after signing, which needs the SET tag. Only the first byte changes, from 0x31 to
  // 0xa0; length and content stay exactly as signed.
  signed_attributes[0] = kTagContext0;

  const Bytes sha256 = algorithm(kOidSha256);
  const Bytes signer_info = tlv(kTagSequence, {kVersion1, issuer_and_serial_, sha256, signed_attributes,
                                               algorithm(kOidSha256WithRsa), octet_string(signature)});
  // The content info holds just a type and no content, which makes the signature detached. The
  // digest algorithm and signer info sets have one member each, so they need no sorting; the
  // certificates go through der_set.
  const Bytes signed_data =
      tlv(kTagSequence, {kVersion1, der_tlv(kTagSet, sha256), tlv(kTagSequence, {kOidData}),
                         der_set(kTagContext0, certificates_), der_tlv(kTagSet, signer_info)});
  return tlv(kTagSequence, {kOidSignedData, der_tlv(kTagContext0, signed_data)});
}

}  // namespace inkseal
