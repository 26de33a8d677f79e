// Certificates for the sideload tests, made with OpenSSL. Test-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "corvane/sideload/cert_identity.hpp"

namespace corvane::sideload::testing {

// A certificate for `key`'s public half with the given names, signed by `issuer_key`.
inline CertPtr make_certificate(EVP_PKEY* key, const std::string& subject, const std::string& issuer,
                                EVP_PKEY* issuer_key, long serial = 0x0A1B) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity begins an hour ago and ends 3600 * 24 * 365 = 31,536,000 seconds from now, so the
  // certificate is already valid when a test uses it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  const auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  // The setters copy the names, so both originals still have to be freed here.
  X509_set_subject_name(cert.get(), s);
  X509_set_issuer_name(cert.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
  return cert;
}

// Subject and issuer share one name and one key, which makes the certificate self-signed. The key
// is moved into the result only after the certificate has been made from it.
inline CertificateIdentity make_identity(std::string machine_id = "MACHINE-ID") {
  KeyPtr key = generate_signing_key();
  CertPtr cert = make_certificate(key.get(), "Developer", "Developer", key.get());
  return CertificateIdentity{std::move(key), std::move(cert), std::move(machine_id), "Palomire"};
}

}  // namespace corvane::sideload::testing
