/*
 * Checks how a pairing record becomes a TLS configuration and what start_tls leaves in a
 * connection when it fails. The helpers create P-256 keys with self-signed certificates at run
 * time and place them in a PairingFile. The connection tests use a local socket pair whose peer,
 * in the handshake test, answers with plain text. The expected error kind tells an unreadable key
 * from TLS material that does not load or fit together and from a failed exchange with the peer.
 */
#include "tethra/sni.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tethra/error.hpp"
#include "tethra/tests/support/socket_pair.hpp"

namespace tethra {
namespace {

struct Identity {
  Bytes certificate_der;
  Bytes key_pkcs8_pem;
  Bytes key_sec1_pem;
  Bytes key_der;
};

// Takes ownership of the BIO. BIO_get_mem_data points at memory inside it, so the bytes are copied
// out before BIO_free.
Bytes bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  Bytes out(data, data + length);
  BIO_free(bio);
  return out;
}

Identity make_identity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  // The subject of a new certificate is empty and serves as the issuer too; signing with its own
  // key below makes it self-signed.
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_set_pubkey(certificate, key);
  X509_sign(certificate, key, EVP_sha256());
  Identity identity;
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  identity.certificate_der.assign(der, der + length);
  OPENSSL_free(der);
  // i2d functions allocate only when the pointer is null; otherwise they write where it points,
  // which here would be freed memory.
  der = nullptr;
  length = i2d_PrivateKey(key, &der);
  identity.key_der.assign(der, der + length);
  OPENSSL_free(der);
  BIO* pkcs8 = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pkcs8, key, nullptr, nullptr, 0, nullptr, nullptr);
  identity.key_pkcs8_pem = bio_bytes(pkcs8);
  BIO* sec1 = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(sec1, key, nullptr, nullptr, 0, nullptr, nullptr);
  identity.key_sec1_pem = bio_bytes(sec1);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return identity;
}

// The key is passed apart from the host so that a case can combine the host certificate with
// another key form or another identity's key.
PairingFile pairing_with(const Identity& host, const Identity& root, Bytes key) {
  PairingFile pairing;
  pairing.host_certificate = host.certificate_der;
  pairing.host_private_key = std::move(key);
  pairing.root_certificate = root.certificate_der;
  pairing.device_certificate = root.certificate_der;
  return pairing;
}

TEST(DeviceTlsConfig, LoadsEitherKeyFormAndRefusesBrokenRecords) {
  const Identity host = make_identity(), root = make_identity(), other = make_identity();
  EXPECT_NO_THROW(device_tls_config(pairing_with(host, root, host.key_pkcs8_pem)));
  EXPECT_NO_THROW(device_tls_config(pairing_with(host, root, host.key_sec1_pem)));
  struct Case {
    std::string_view name;
    PairingFile pairing;
    TethraError::Kind kind;
  };
  PairingFile bad_root = pairing_with(host, root, host.key_pkcs8_pem);
  // A DER sequence that announces three content bytes but has only one.
  bad_root.root_certificate = {0x30, 0x03, 0x01};
  const std::string certificate_only = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"key as raw DER", pairing_with(host, root, host.key_der), TethraError::Kind::PemParseFailed},
      {"no key section", pairing_with(host, root, Bytes(certificate_only.begin(), certificate_only.end())),
       TethraError::Kind::PemParseFailed},
      {"root not a certificate", bad_root, TethraError::Kind::Tls},
      {"key of another certificate", pairing_with(host, root, other.key_pkcs8_pem), TethraError::Kind::Tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      device_tls_config(c.pairing);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.debug();
    }
  }
}

TEST(StartTls, FailedConfigurationKeepsThePlainStream) {
  const Identity host = make_identity();
  testing::SocketPair pair;
  DeviceConnection connection{"Palomire", std::nullopt, pair.take_stream()};
  try {
    // The raw DER key makes the configuration fail before the stream is used up, so the connection
    // must still own its plain stream afterwards.
    start_tls(connection, pairing_with(host, host, host.key_der), false);
    ADD_FAILURE() << "accepted";
  } catch (const TethraError& error) {
    EXPECT_EQ(error.kind(), TethraError::Kind::PemParseFailed);
  }
  EXPECT_NE(connection.stream, nullptr);
  DeviceConnection without{"Palomire", std::nullopt, nullptr};
  try {
    start_tls(without, pairing_with(host, host, host.key_pkcs8_pem), false);
    ADD_FAILURE() << "accepted";
  } catch (const TethraError& error) {
    EXPECT_EQ(error, TethraError::no_established_connection());
  }
}

TEST(StartTls, FailedHandshakeLeavesNoStream) {
  const Identity host = make_identity();
  testing::SocketPair pair;
  DeviceConnection connection{"Palomire", std::nullopt, pair.take_stream()};
  // Queued before start_tls runs, so the handshake finds bytes that are not TLS and cannot block
  // waiting for more from the peer.
  pair.peer_write(std::string("not a TLS server"));
  pair.peer_close_write();
  try {
    start_tls(connection, pairing_with(host, host, host.key_pkcs8_pem), false);
    ADD_FAILURE() << "accepted";
  } catch (const TethraError& error) {
    EXPECT_EQ(error.kind(), TethraError::Kind::Socket);
  }
  // The plain stream was given up to the handshake, so later reads must report a missing
  // connection instead of continuing on a half-used socket.
  EXPECT_EQ(connection.stream, nullptr);
  try {
    read_exact_bytes(connection, 1);
    ADD_FAILURE() << "read";
  } catch (const TethraError& error) {
    EXPECT_EQ(error, TethraError::no_established_connection());
  }
  testing::SocketPair idle_pair;
  DeviceConnection idle{"Palomire", std::nullopt, idle_pair.take_stream()};
  // The peer of this pair sends nothing, so a real read would block here.
  EXPECT_TRUE(read_exact_bytes(idle, 0).empty());  // nothing is read
}

}  // namespace
}  // namespace tethra
