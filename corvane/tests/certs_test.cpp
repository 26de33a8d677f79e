/*
 * Parses the two certificates carried in the program with OpenSSL and compares their size, names,
 * serial number and validity with fixed values, so that a changed or cut byte array is noticed.
 * Helper functions turn each OpenSSL structure into plain text, collected in one record per
 * certificate. The certificates are tied together by name only: the root names itself as issuer,
 * and the second names the root. Signatures are not verified here.
 */
#include "corvane/certs/certs.hpp"

#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace corvane {
namespace {

struct Facts {
  std::string subject;
  std::string issuer;
  std::string serial;  // hex
  std::string not_before, not_after;
  std::size_t size;
};

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Without the MSB escape flag, bytes above 127 are written as they are rather than as escapes.
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is released on
  // return.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string time_text(const ASN1_TIME* time) {
  // OpenSSL fills the parts in GMT, so the expected times do not depend on the machine's time
  // zone.
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

Facts facts_of(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
  EXPECT_NE(certificate, nullptr);
  // EXPECT does not stop the function, so this return keeps a null certificate from being used
  // below. The empty record then fails the caller's comparisons too.
  if (!certificate) return {};
  // d2i_X509 moves the cursor past what it has parsed, so any other position means the array holds
  // extra bytes.
  EXPECT_EQ(cursor, der.data() + der.size());  // nothing after the certificate
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), BN_free);
  // The string comes from OpenSSL's allocator and must go back to it. OPENSSL_free is a macro,
  // hence the lambda.
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(serial.get()), [](char* p) { OPENSSL_free(p); });
  return {name_text(X509_get_subject_name(certificate.get())), name_text(X509_get_issuer_name(certificate.get())),
          hex.get(), time_text(X509_get0_notBefore(certificate.get())),
          time_text(X509_get0_notAfter(certificate.get())), der.size()};
}

TEST(CarriedCertificates, AreThePublishedAppleCertificates) {
  const Facts root = facts_of(certs::apple_root_ca_der());
  EXPECT_EQ(root.size, 1215u);
  EXPECT_EQ(root.subject, "C = US, O = Apple Inc., OU = Apple Certification Authority, CN = Apple Root CA");
  EXPECT_EQ(root.issuer, root.subject);
  // BN_bn2hex writes whole bytes, so the serial number 2 reads "02".
  EXPECT_EQ(root.serial, "02");
  EXPECT_EQ(root.not_before, "2006-04-25 21:40:36");
  EXPECT_EQ(root.not_after, "2035-02-09 21:40:36");

  const Facts g3 = facts_of(certs::apple_wwdr_g3_der());
  EXPECT_EQ(g3.size, 1109u);
  EXPECT_EQ(g3.subject,
            "CN = Apple Worldwide Developer Relations Certification Authority, OU = G3, O = Apple Inc., C = US");
  EXPECT_EQ(g3.issuer, root.subject);
  EXPECT_EQ(g3.serial, "7CAF690A25B739FE7B9B447AC178C5EE");
  EXPECT_EQ(g3.not_before, "2020-02-19 18:13:47");
  EXPECT_EQ(g3.not_after, "2030-02-20 00:00:00");
}

}  // namespace
}  // namespace corvane
