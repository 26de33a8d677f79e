// The signing identity: the account's RSA key with a development certificate of the team, and the
// certificate encodings the rest of the pipeline needs (serial text, chain, CSR, PKCS#12).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

#include "corvane/dev/certificates.hpp"
#include "corvane/dev/teams.hpp"
#include "corvane/sideload/sideloader.hpp"

namespace corvane::sideload {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertFree {
  void operator()(X509* cert) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct CertificateIdentity {
  KeyPtr private_key;
  CertPtr certificate;
  // Never empty: protects the exported archive and AltStore's pairing file, so a record without
  // one gets a fresh random value (see machine_id_or_fresh).
  std::string machine_id;
  std::string machine_name;
};

// What the identity is made from: the signed-in session's parts.
struct IdentitySource {
  DeveloperSession& session;
  SideloadStorage& storage;
  std::string_view account;       // the Apple ID, lower-cased
  std::string_view machine_name;  // "Palomire" in the application
  const MaxCertsBehavior& max_certs;
};

// The account's key (made and stored on first use) with a development certificate of `team` that
// holds its public half: one issued earlier to this machine name, or one requested now. Throws
// platform::report::Report.
CertificateIdentity get_certificate_identity(const IdentitySource& source, const DeveloperTeam& team);

// A certificate the program carries, with the name that messages use.
struct CarriedCertificate {
  std::string_view name;
  std::span<const std::uint8_t> der;
};

// Apple WWDR G3 and Apple Root CA.
std::span<const CarriedCertificate> carried_certificates();

// The name of the account's signing key: lower-case hex SHA-256 of `account` with its ASCII
// letters lower-cased, since an address typed in another case is the same account.
std::string signing_key_digest(std::string_view account);
// The storage key of the account's signing key: signing_key_digest(account) + "/key".
std::string signing_key_storage_key(std::string_view account);

// A new 2048-bit RSA key (exponent 65537).
KeyPtr generate_signing_key();
// Unencrypted PKCS#8 PrivateKeyInfo in DER, and back; decoding refuses any other algorithm.
std::vector<std::uint8_t> encode_pkcs8(EVP_PKEY* key);
KeyPtr decode_pkcs8(std::span<const std::uint8_t> der);
// The RSAPublicKey DER (modulus, exponent) of the key's public half.
std::vector<std::uint8_t> rsa_public_key_der(EVP_PKEY* key);
CertPtr decode_certificate(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> encode_certificate(X509* cert);
// The certificate's subject public key bit string; throws when it has unused bits.
std::vector<std::uint8_t> subject_public_key_bits(X509* cert);
// True when the certificate holds the public half of `key`.
bool certificate_matches_key(X509* cert, EVP_PKEY* key);

// `machine_id` when it has text, else a fresh random upper-case UUID: no secret is ever derived
// from the empty text.
std::string machine_id_or_fresh(std::string machine_id);

// The serial number's content octets as upper-case hex without leading zeros.
std::string certificate_serial_hex(const CertificateIdentity& identity);

// The certificates above the identity's own one, issuer first, up to a self-signed root, drawn
// from `additional` (DER each) and then `carried`. Throws platform::report::Report.
std::vector<CertPtr> load_certificate_chain(const CertificateIdentity& identity,
                                            std::span<const std::vector<std::uint8_t>> additional,
                                            std::span<const CarriedCertificate> carried);

// A PEM "CERTIFICATE REQUEST" for the key, subject C=US, ST=STATE, L=LOCAL, O=ORGNIZATION, CN=CN.
std::string build_csr(EVP_PKEY* key);

// A PKCS#12 archive holding the key and the identity's certificate under the name "corvane",
// protected by the machine id. Throws platform::report::Report.
std::vector<std::uint8_t> export_pkcs12(const CertificateIdentity& identity);

// The OpenSSL error queue as one text, emptied.
std::string take_openssl_errors();

}  // namespace corvane::sideload
