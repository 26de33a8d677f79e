// TLS with the phone: the pairing record's host certificate and key as client credentials, and the
// phone accepted only when it presents the record's own DeviceCertificate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tethra/device_connection.hpp"
#include "tethra/pairing_file.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tethra {

inline constexpr const char* kTlsServerName = "Device";

// A client configuration built from one pairing record; shared by the TLS stream that uses it.
struct DeviceTlsConfig {
  std::shared_ptr<SSL_CTX> context;
  std::vector<std::uint8_t> device_certificate;  // DER, the only certificate the phone may present
};

// Throws TethraError: Tls (unusable root, certificate or key), PemParseFailed (no host key PEM).
std::shared_ptr<const DeviceTlsConfig> device_tls_config(const PairingFile& pairing);

// Replaces the connection's stream by TLS over it. A failed configuration leaves the plain stream
// in place; a failed handshake (Socket) leaves the connection without a stream.
void start_tls(DeviceConnection& connection, const PairingFile& pairing, bool legacy);

void ensure_crypto_provider();

}  // namespace tethra
