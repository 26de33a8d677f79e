#include "tethra/pairing_file.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/plist/codec.hpp"
#include "platform/text/base64.hpp"
#include "tethra/error.hpp"
#include "tethra/pem.hpp"

namespace tethra {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& data) {
  return std::string(data.begin(), data.end());
}

// A small self-signed certificate, DER.
Bytes certificate_der(const char* name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_set_pubkey(certificate, key);
  X509_sign(certificate, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return out;
}

Dictionary record_with(const Bytes& device, const Bytes& host, const Bytes& root) {
  return Dictionary{
      {"DeviceCertificate", device},
      {"HostPrivateKey", bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")},
      {"HostCertificate", host},
      {"RootPrivateKey", bytes("root key")},
      {"RootCertificate", root},
      {"SystemBUID", "BUID"},
      {"HostID", "HOST"},
      {"EscrowBag", bytes("bag")},
      {"WiFiMACAddress", "aa:bb"},
      {"UDID", "UDID-1"},
      {"Unrelated", "dropped"}};
}

std::vector<std::uint8_t> xml(const Dictionary& dictionary) {
  const std::string text = platform::plist::write_xml(dictionary);
  return {text.begin(), text.end()};
}

TEST(EnsurePem, WrapsWhatIsNotPemYet) {
  struct Case {
    std::string_view name;
    Bytes input;
    std::string expected;
  };
  const std::string long_body(70, 'A');
  const Case cases[] = {
      {"already PEM, any label", bytes("-----END x-----BEGIN y"), "-----END x-----BEGIN y"},
      {"bare Base64 with line breaks", bytes("QUJD\r\nREVG \n"),
       "-----BEGIN CERTIFICATE-----\nQUJDREVG\n-----END CERTIFICATE-----"},
      {"long body cut at 64", bytes(long_body),
       "-----BEGIN CERTIFICATE-----\n" + long_body.substr(0, 64) + "\n" + long_body.substr(64) +
           "\n-----END CERTIFICATE-----"},
      {"binary becomes Base64", Bytes{0x30, 0x82, 0xff},
       "-----BEGIN CERTIFICATE-----\nMIL/\n-----END CERTIFICATE-----"},
      {"tab stays", bytes("QU\tJD"), "-----BEGIN CERTIFICATE-----\nQU\tJD\n-----END CERTIFICATE-----"},
      {"empty", Bytes{}, "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(ensure_pem(c.input, kPemCertificate)), c.expected);
  }
}

TEST(PairingFile, ReadsDerPemAndBareBase64Certificates) {
  const Bytes device = certificate_der("Device"), host = certificate_der("Host"),
              root = certificate_der("Root");
  const std::string root_base64 = platform::text::base64_encode(root);
  std::string wrapped;  // bare Base64 in 60-character lines
  for (std::size_t at = 0; at < root_base64.size(); at += 60) wrapped += root_base64.substr(at, 60) + "\n";
  const PairingFile pairing =
      pairing_file_from_bytes(xml(record_with(device, ensure_pem(host, kPemCertificate), bytes(wrapped))));
  EXPECT_EQ(pairing.device_certificate, device);
  EXPECT_EQ(pairing.host_certificate, host);
  EXPECT_EQ(pairing.root_certificate, root);
  EXPECT_EQ(pairing.root_private_key, bytes("root key"));
  EXPECT_EQ(pairing.udid, "UDID-1");
  EXPECT_EQ(pairing.escrow_bag, bytes("bag"));
}

TEST(PairingFile, WritesTheTableKeysOnlyAndKeepsPemKeys) {
  const Bytes device = certificate_der("Device");
  Dictionary record = record_with(ensure_pem(device, kPemCertificate), device, device);
  record.erase("EscrowBag");
  record.erase("UDID");
  const auto binary = platform::plist::write_binary(record);
  const PairingFile pairing = pairing_file_from_bytes(binary);
  const Bytes written = pairing_file_to_bytes(pairing);
  const Value back = platform::plist::parse(written);
  ASSERT_TRUE(text(written).starts_with("<?xml"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : *back.as_dictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate",
                                            "RootPrivateKey", "RootCertificate", "SystemBUID", "HostID",
                                            "WiFiMACAddress"}));
  const Dictionary& out = *back.as_dictionary();
  EXPECT_EQ(*out.find("HostPrivateKey"), *record.find("HostPrivateKey"));
  EXPECT_EQ(*out.find("DeviceCertificate"), Value(ensure_pem(device, kPemCertificate)));
  // Letters and spaces read as bare Base64 text: the spaces go, the rest is wrapped.
  EXPECT_EQ(text(*out.find("RootPrivateKey")->as_data()),
            "-----BEGIN PRIVATE KEY-----\nrootkey\n-----END PRIVATE KEY-----");
  EXPECT_EQ(pairing_file_to_bytes(pairing_file_from_bytes(written)), written);
}

TEST(PairingFile, RefusesBrokenRecords) {
  const Bytes device = certificate_der("Device");
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> input;
    std::string error;
  };
  Dictionary no_mac = record_with(device, device, device);
  no_mac.erase("WiFiMACAddress");
  Dictionary string_cert = record_with(device, device, device);
  string_cert.insert_or_assign("DeviceCertificate", "MIIB");
  Dictionary bad_base64 =
      record_with(bytes("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----"), device, device);
  Dictionary other_label = record_with(bytes("-----BEGIN KEY-----\nAAAA\n-----END KEY-----"), device, device);
  const std::string parse = "failed to parse raw pairing file from bytes";
  const std::string convert = "failed to convert raw pairing file into pairing file";
  const Case cases[] = {
      {"not a property list", {'x'}, parse},
      {"no WiFiMACAddress", xml(no_mac), parse},
      {"certificate as a string", xml(string_cert), parse},
      {"bad Base64", xml(bad_base64), convert},
      {"no CERTIFICATE section", xml(other_label), convert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pairing_file_from_bytes(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error, TethraError::unexpected_response(c.error));
    }
  }
}

}  // namespace
}  // namespace tethra
