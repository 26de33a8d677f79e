/*
 * Checks the signing identity from key to archive: serial text, key encoding, certificate chain,
 * signing request and PKCS#12 export. Keys and certificates are generated afresh in each test, and
 * results are read back mostly with OpenSSL itself so that the code is not judged by its own
 * reader. OpenSSL objects obtained through raw pointers are freed by hand at the end of their
 * test. The last test covers machine ids, since the export uses one as its password.
 */
#include "corvane/sideload/cert_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "corvane/tests/failure.hpp"
#include "corvane/tests/sideload_identity_support.hpp"

namespace corvane::sideload {
namespace {

using namespace testing;

TEST(SideloadCertIdentity, SerialTextDropsLeadingZerosAndIsUpperCase) {
  KeyPtr key = generate_signing_key();
  // Zeros are dropped by digit and not by byte: 0x0A1B gives "A1B" and not "0A1B". A serial of
  // zero has no digits left and gives an empty text.
  const std::pair<long, std::string> cases[] = {{0x0A1B, "A1B"}, {0xC3, "C3"}, {0x0A, "A"}, {0, ""}};
  for (const auto& [serial, text] : cases) {
    SCOPED_TRACE(text);
    // The private key may be null here because the serial is taken from the certificate alone.
    CertificateIdentity identity{nullptr, make_certificate(key.get(), "a", "a", key.get(), serial), "m", "n"};
    EXPECT_EQ(certificate_serial_hex(identity), text);
  }
}

TEST(SideloadCertIdentity, KeyRoundTripsAsPkcs8AndMatchesItsCertificate) {
  CertificateIdentity identity = make_identity();
  const auto der = encode_pkcs8(identity.private_key.get());
  KeyPtr back = decode_pkcs8(der);
  // Compared with 1 and not used as a truth value, since EVP_PKEY_eq gives negative numbers for
  // keys of different types or unsupported ones.
  EXPECT_EQ(EVP_PKEY_eq(back.get(), identity.private_key.get()), 1);
  EXPECT_EQ(subject_public_key_bits(identity.certificate.get()), rsa_public_key_der(back.get()));
  EXPECT_TRUE(certificate_matches_key(identity.certificate.get(), back.get()));
  KeyPtr other = generate_signing_key();
  EXPECT_FALSE(certificate_matches_key(identity.certificate.get(), other.get()));
  // Asks only that the bytes are refused, not with which words.
  EXPECT_NE(failure([&] {
              decode_pkcs8(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00});
            }),
            "succeeded");
  // An elliptic-curve key encodes as proper PKCS#8, so decoding must look at the key type and not
  // just at whether parsing worked.
  KeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_EQ(failure([&] { decode_pkcs8(encode_pkcs8(ec.get())); }),
            "Failed to decode stored private key: not an RSA key");
  EXPECT_EQ(signing_key_storage_key("a@b.c").size(), 64u + 4u);
  EXPECT_EQ(signing_key_storage_key("a@b.c").substr(64), "/key");
}

TEST(SideloadCertIdentity, ChainRunsFromTheIssuerToTheRoot) {
  KeyPtr root_key = generate_signing_key();
  KeyPtr mid_key = generate_signing_key();
  CertPtr root = make_certificate(root_key.get(), "Root", "Root", root_key.get());
  CertPtr mid = make_certificate(mid_key.get(), "Mid", "Root", root_key.get());
  KeyPtr leaf_key = generate_signing_key();
  // The identity takes over the leaf key first, so the certificate is then made from the key the
  // identity holds.
  CertificateIdentity identity{std::move(leaf_key), nullptr, "m", "n"};
  identity.certificate = make_certificate(identity.private_key.get(), "Leaf", "Mid", mid_key.get());
  const auto root_der = encode_certificate(root.get());
  const auto mid_der = encode_certificate(mid.get());
  // The root comes before its child, appears twice, and is carried as well. The chain must still
  // be the intermediate followed by the root, each once and without the leaf.
  const std::vector<std::vector<std::uint8_t>> additional = {root_der, mid_der, root_der};
  const std::vector<CarriedCertificate> carried = {{"Carried Root", root_der}};
  const auto chain = load_certificate_chain(identity, additional, carried);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(encode_certificate(chain[0].get()), mid_der);
  EXPECT_EQ(encode_certificate(chain[1].get()), root_der);

  // The carried root alone does not help, as the leaf was issued by Mid. The error names the
  // issuer that could not be found.
  EXPECT_EQ(failure([&] { load_certificate_chain(identity, {}, carried); }),
            "missing issuer certificate CN=Mid for the code-signing certificate chain");
  const CertificateIdentity self = make_identity();
  // With nowhere to look for issuers, this certificate gives an empty chain and not the
  // missing-issuer error.
  EXPECT_TRUE(load_certificate_chain(self, {}, {}).empty());
  const std::vector<std::uint8_t> broken = {1, 2, 3};
  const std::vector<CarriedCertificate> bad = {{"Broken", broken}};
  try {
    // The issuer is missing here as well, but the undecodable certificate is what gets reported.
    load_certificate_chain(identity, {}, bad);
    FAIL();
  } catch (const platform::report::Report& report) {
    EXPECT_EQ(report.root().context->text(), "failed to decode bundled Broken certificate");
  }
}

TEST(SideloadCertIdentity, CsrCarriesTheFixedSubject) {
  KeyPtr key = generate_signing_key();
  const std::string pem = build_csr(key.get());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  // The BIO reads straight from the string's memory without copying, so pem must outlive it. The
  // parsed request is separate and stays valid once the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(request, nullptr);
  char line[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(request), line, sizeof line);
  EXPECT_STREQ(line, "/C=US/ST=STATE/L=LOCAL/O=ORGNIZATION/CN=CN");
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
  // A request is signed with the key it contains, so verifying it with that key shows that both
  // belong together.
  EXPECT_EQ(X509_REQ_verify(request, key.get()), 1);
  X509_REQ_free(request);
}

TEST(SideloadCertIdentity, Pkcs12OpensWithTheMachineIdAndNamesTheKey) {
  const CertificateIdentity identity = make_identity("5A3C-MACHINE");
  const auto bytes = export_pkcs12(identity);
  // d2i_PKCS12 moves the pointer it is given past the bytes it has read, so it gets a copy of the
  // address.
  const unsigned char* at = bytes.data();
  PKCS12* archive = d2i_PKCS12(nullptr, &at, static_cast<long>(bytes.size()));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(PKCS12_verify_mac(archive, "wrong", -1), 0);
  EXPECT_EQ(PKCS12_verify_mac(archive, "5A3C-MACHINE", -1), 1);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Must start as null: PKCS12_parse adds to a stack that is already there and would follow an
  // uninitialised pointer.
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(archive, "5A3C-MACHINE", &key, &cert, &ca), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, identity.private_key.get()), 1);
  EXPECT_EQ(X509_cmp(cert, identity.certificate.get()), 0);
  // Null and an empty stack both mean that no further certificates were packed.
  EXPECT_EQ(ca == nullptr ? 0 : sk_X509_num(ca), 0);
  int length = 0;
  const unsigned char* alias = X509_alias_get0(cert, &length);
  // Built with the reported length, so it does not depend on a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length)), "corvane");
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(archive);
}

TEST(SideloadCertIdentity, NoSecretFromAnEmptyMachineId) {
  const std::string fresh = machine_id_or_fresh("");
  EXPECT_EQ(fresh.size(), 36u);
  // Each call with an empty id makes a new one, while an id that is already set is returned
  // unchanged.
  EXPECT_NE(fresh, machine_id_or_fresh(""));
  EXPECT_EQ(machine_id_or_fresh("KEEP"), "KEEP");
  // Export refuses an empty machine id, because the archive would then be protected by an empty
  // password.
  const CertificateIdentity empty = make_identity("");
  EXPECT_EQ(failure([&] { export_pkcs12(empty); }), "Failed to encode cert as p12");
}

}  // namespace
}  // namespace corvane::sideload
