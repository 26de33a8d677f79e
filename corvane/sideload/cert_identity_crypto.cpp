// The encodings behind the signing identity, over OpenSSL.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "corvane/sideload/cert_identity.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"

namespace corvane::sideload {
namespace {

using platform::report::Report;

constexpr std::string_view kTarget = "corvane::sideload::cert_identity";
constexpr std::string_view kAlias = "corvane";
constexpr int kPkcs12Iterations = 10000;
constexpr int kMacSaltLength = 32;

// Empties the OpenSSL error queue into the message, so it must run before another call can add
// unrelated errors.
[[noreturn]] void fail(std::string_view what) {
  throw Report(fmt::format("{}: {}", what, take_openssl_errors()));
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Copies the bytes out because the buffer belongs to the BIO and goes away with it.
std::vector<std::uint8_t> bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return {reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Clearing the ESC_MSB flag leaves non-ASCII characters as plain UTF-8 bytes instead of backslash
// escapes. The code point decoding in log_pkcs12_failure depends on that.
std::string name_text(const X509_NAME* name) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  const auto bytes = bio_bytes(bio.get());
  return {bytes.begin(), bytes.end()};
}

// Records what helps to diagnose a failed export: names, code points and lengths. Of the password
// only the character count is written, not its text.
void log_pkcs12_failure(const CertificateIdentity& identity, std::size_t cert_len, std::size_t key_len) {
  const std::string subject = name_text(X509_get_subject_name(identity.certificate.get()));
  std::string codepoints;
  bool non_bmp = false;
  std::size_t at = 0;
  while (at < subject.size()) {
    auto byte = static_cast<unsigned char>(subject[at]);
    // The lead byte gives the sequence length, and the shifted mask keeps its payload bits: 0x1F
    // for two bytes, 0x0F for three, 0x07 for four. For C3 A9 the length is 2, the lead leaves 3,
    // and (3 << 6) | 0x29 gives U+00E9.
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
    // The second bound stops a sequence cut off at the end of the text from reading past it.
    for (int i = 1; i < length && at + i < subject.size(); ++i)
      code = (code << 6) | (static_cast<unsigned char>(subject[at + i]) & 0x3F);
    non_bmp = non_bmp || code > 0xFFFF;
    codepoints += fmt::format("{}U+{:04X}", codepoints.empty() ? "" : " ", static_cast<std::uint32_t>(code));
    at += length;
  }
  std::size_t password_chars = 0;
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx. A generated machine id counts as 36.
  for (unsigned char c : identity.machine_id) password_chars += (c & 0xC0) != 0x80;
  platform::log::write(platform::log::Level::Error, kTarget, "Failed to write PKCS#12 archive",
                       {{"cert_subject", subject},
                        {"cert_issuer", name_text(X509_get_issuer_name(identity.certificate.get()))},
                        {"cert_subject_codepoints", codepoints},
                        {"has_non_bmp_subject_chars", non_bmp ? "true" : "false"},
                        {"cert_der_len", std::to_string(cert_len)},
                        {"key_der_len", std::to_string(key_len)},
                        {"password_char_len", std::to_string(password_chars)}});
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}
void CertFree::operator()(X509* cert) const {
  X509_free(cert);
}

// Errors come out oldest first and are removed as they are read, so a second call in a row returns
// the "unknown" text. Take them once and keep the string if it is needed twice.
std::string take_openssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// The result is 64 hex digits and names the stored key. Changing the lower-casing or the hash
// would make existing keys unfindable, and load_or_make_key would then make new ones. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string signing_key_digest(std::string_view account) {
  std::string lowered(account);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), digest.data());
  return hex(digest);
}

std::string signing_key_storage_key(std::string_view account) {
  return signing_key_digest(account) + "/key";
}

KeyPtr generate_signing_key() {
  // The size travels through a variable argument list and is read back as size_t, so a plain int
  // literal would be undefined behaviour.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  if (!key) fail("Failed to generate RSA key");
  return key;
}

std::vector<std::uint8_t> encode_pkcs8(EVP_PKEY* key) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments are what leave the output unencrypted.
  if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("Failed to encode private key as PKCS#8");
  return bio_bytes(bio.get());
}

KeyPtr decode_pkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
  if (info == nullptr) fail("Failed to decode stored private key");
  // The key is built as an object of its own, so the parsed container is freed right away, before
  // the checks that may throw.
  KeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) fail("Failed to decode stored private key");
  // The decoder moves `at` past what it consumed; anything left over means the input is not
  // exactly one key.
  if (at != der.data() + der.size()) throw Report("Failed to decode stored private key: trailing bytes");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw Report("Failed to decode stored private key: not an RSA key");
  return key;
}

std::vector<std::uint8_t> rsa_public_key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it is copied and released
  // with OPENSSL_free. For an RSA key these bytes have the same form as the key bits in a
  // certificate, which lets find_matching compare the two directly.
  const int length = i2d_PublicKey(key, &out);
  if (length <= 0) fail("Failed to encode public key");
  std::vector<std::uint8_t> bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

CertPtr decode_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  CertPtr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert) fail("Failed to decode certificate");
  if (at != der.data() + der.size()) throw Report("Failed to decode certificate: trailing bytes");
  return cert;
}

std::vector<std::uint8_t> encode_certificate(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) fail("Failed to encode certificate");
  std::vector<std::uint8_t> bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

std::vector<std::uint8_t> subject_public_key_bits(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) throw Report("The certificate has no subject public key");
  // When the flag is set, the low three bits hold the number of unused bits. A nonzero count would
  // mean the octets returned below are not the exact key encoding.
  if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (bits->flags & 0x07) != 0)
    throw Report("The certificate's subject public key has unused bits");
  const unsigned char* data = ASN1_STRING_get0_data(bits);
  return {data, data + ASN1_STRING_length(bits)};
}

bool certificate_matches_key(X509* cert, EVP_PKEY* key) {
  const bool matches = X509_check_private_key(cert, key) == 1;
  // A mismatch is an ordinary answer here, but OpenSSL queues an error for it, which would
  // otherwise turn up in the message of some later failure.
  ERR_clear_error();
  return matches;
}

std::string machine_id_or_fresh(std::string machine_id) {
  if (!machine_id.empty()) return machine_id;
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    fail("Failed to draw a machine identifier");
  // Sets the version 4 and variant bits of a random UUID: 0xFF in byte 6 becomes 0x4F, and 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

std::string certificate_serial_hex(const CertificateIdentity& identity) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(identity.certificate.get());
  // The content octets as DER has them, a leading zero octet included.
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  std::string text;
  if (length > 0) {
    const unsigned char* at = der;
    long content = 0;
    int tag = 0;
    int klass = 0;
    // Steps over the tag and length so that `at` points to the content octets; bit 0x80 in the
    // result signals a malformed header, which leaves the text empty.
    if (!(ASN1_get_object(&at, &content, &tag, &klass, length) & 0x80))
      text = hex({at, static_cast<std::size_t>(content)});
  }
  OPENSSL_free(der);
  // Zeros are removed digit by digit, not by octet: 00 8F 01 becomes "8F01" and 0A becomes "A".
  // When no other digit exists the search returns npos, which the minimum turns into the full
  // length, so serial zero yields empty text.
  text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
  std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Follows issuer names upwards from the identity's certificate. With one issued by the G3
// intermediate, the first round adds G3, the second adds the root, and the root ends the walk
// because its subject equals its issuer.
std::vector<CertPtr> load_certificate_chain(const CertificateIdentity& identity,
                                            std::span<const std::vector<std::uint8_t>> additional,
                                            std::span<const CarriedCertificate> carried) {
  std::vector<CertPtr> candidates;
  // Identical certificates are kept once. Those in `additional` are added first, so they win over
  // carried ones when the search finds two with the same subject name.
  const auto add = [&](CertPtr cert) {
    for (const CertPtr& known : candidates)
      if (X509_cmp(known.get(), cert.get()) == 0) return;
    candidates.push_back(std::move(cert));
  };
  for (const auto& der : additional) {
    try {
      add(decode_certificate(der));
    } catch (Report& report) {
      throw std::move(report).push_context("failed to decode chain certificate");
    }
  }
  for (const CarriedCertificate& cert : carried) {
    try {
      add(decode_certificate(cert.der));
    } catch (Report& report) {
      throw std::move(report).push_context(fmt::format("failed to decode bundled {} certificate", cert.name));
    }
  }
  std::vector<CertPtr> chain;
  X509* own = identity.certificate.get();
  // A self-issued certificate has nothing above it, so the chain is empty.
  if (X509_NAME_cmp(X509_get_subject_name(own), X509_get_issuer_name(own)) == 0) return chain;
  const X509_NAME* wanted = X509_get_issuer_name(own);
  while (true) {
    const auto found = std::ranges::find_if(candidates, [&](const CertPtr& cert) {
      return X509_NAME_cmp(X509_get_subject_name(cert.get()), wanted) == 0;
    });
    if (found == candidates.end())
      throw Report(fmt::format("missing issuer certificate {} for the code-signing certificate chain",
                               name_text(wanted)));
    // If A names B as issuer and B names A, the third round finds A again and throws. A round
    // therefore either adds a new candidate or ends the walk, so the loop is bounded.
    for (const CertPtr& in_chain : chain)
      if (X509_cmp(in_chain.get(), found->get()) == 0) throw Report("certificate chain contains a cycle");
    // The candidate list and the chain both own the certificate from here on; without the extra
    // reference it would be freed twice.
    X509_up_ref(found->get());
    chain.emplace_back(found->get());
    X509* added = chain.back().get();
    if (X509_NAME_cmp(X509_get_subject_name(added), X509_get_issuer_name(added)) == 0) return chain;
    wanted = X509_get_issuer_name(added);
  }
}

std::string build_csr(EVP_PKEY* key) {
  const std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
  if (!request) fail("Failed to create certificate request");
  // This name belongs to the request and must not be freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  const std::pair<const char*, const char*> parts[] = {
      {"C", "US"}, {"ST", "STATE"}, {"L", "LOCAL"}, {"O", "ORGNIZATION"}, {"CN", "CN"}};
  // The first -1 takes the value as null-terminated, the second appends the entry at the end, and
  // 0 gives it a name component of its own, so the table order is kept.
  for (const auto& [field, value] : parts)
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value),
                                   -1, -1, 0) != 1)
      fail("Failed to build the request subject");
  if (X509_REQ_set_pubkey(request.get(), key) != 1) fail("Failed to set the request key");
  // Signing comes last because the signature covers the subject and key set above. Success returns
  // the signature's size, hence the test for a positive value.
  if (X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) fail("Failed to sign the certificate request");
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1)
    fail("Failed to write the certificate request");
  const auto bytes = bio_bytes(bio.get());
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> export_pkcs12(const CertificateIdentity& identity) {
  try {
    if (identity.machine_id.empty())
      throw Report("Refusing to protect the archive with an empty machine identifier");
    const std::vector<std::uint8_t> cert_der = encode_certificate(identity.certificate.get());
    const std::vector<std::uint8_t> key_der = encode_pkcs8(identity.private_key.get());
    CertPtr cert;
    try {
      cert = decode_certificate(cert_der);
    } catch (const Report& report) {
      throw Report(fmt::format("Failed to parse certificate: {}", report.root().context->text()));
    }
    // The first 8 bytes of this digest go on both bags as the local key id, which is how importers
    // pair the certificate with its key.
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(key_der.data(), key_der.size(), digest.data());
    KeyPtr key = decode_pkcs8(key_der);
    const char* password = identity.machine_id.c_str();

    STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* archive = nullptr;
    bool ok = false;
    // A one-pass loop: a failed step breaks out to the shared cleanup below. The pointers start as
    // null, so freeing what was not yet built does nothing.
    do {
      PKCS12_SAFEBAG* cert_bag = PKCS12_add_cert(&cert_bags, cert.get());
      if (cert_bag == nullptr || PKCS12_add_localkeyid(cert_bag, digest.data(), 8) != 1 ||
          PKCS12_add_friendlyname(cert_bag, kAlias.data(), static_cast<int>(kAlias.size())) != 1)
        break;
      PKCS12_SAFEBAG* key_bag =
          PKCS12_add_key(&key_bags, key.get(), 0, kPkcs12Iterations, NID_aes_256_cbc, password);
      if (key_bag == nullptr || PKCS12_add_localkeyid(key_bag, digest.data(), 8) != 1 ||
          PKCS12_add_friendlyname(key_bag, kAlias.data(), static_cast<int>(kAlias.size())) != 1)
        break;
      // The certificate bag is plain, so its safe is encrypted. The key bag was already encrypted
      // when it was added, so its safe takes -1, meaning no second layer.
      if (PKCS12_add_safe(&safes, cert_bags, NID_aes_256_cbc, kPkcs12Iterations, password) != 1) break;
      if (PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr) != 1) break;
      archive = PKCS12_add_safes(safes, 0);
      if (archive == nullptr) break;
      // The MAC covers the packed safes, so it is set after they are in place. The null salt makes
      // OpenSSL draw a random one of the given length, and -1 takes the password as
      // null-terminated.
      if (PKCS12_set_mac(archive, password, -1, nullptr, kMacSaltLength, kPkcs12Iterations, EVP_sha256()) !=
          1)
        break;
      ok = true;
    } while (false);
    sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    std::vector<std::uint8_t> bytes;
    if (ok) {
      unsigned char* out = nullptr;
      const int length = i2d_PKCS12(archive, &out);
      if (length > 0) bytes.assign(out, out + length);
      OPENSSL_free(out);
      ok = length > 0;
    }
    PKCS12_free(archive);
    if (!ok) {
      // Read before logging, since formatting the names calls OpenSSL again and could add errors
      // of its own.
      const std::string errors = take_openssl_errors();
      log_pkcs12_failure(identity, cert_der.size(), key_der.size());
      throw Report(fmt::format("Failed to write PKCS#12 archive: {}", errors));
    }
    return bytes;
  } catch (Report& report) {
    throw std::move(report).push_context("Failed to encode cert as p12");
  }
}

}  // namespace corvane::sideload
