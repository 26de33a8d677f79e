// Extra trusted roots shared by the HTTP and WebSocket clients (OpenSSL certificates).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform::http {

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, or the one certificate of a DER value. Throws a report with
// an HttpError "invalid root certificate" when nothing can be read.
std::vector<std::shared_ptr<X509>> read_certificates(std::span<const std::uint8_t> bytes);

// Adds the certificates to the context's trust store (the system's roots stay).
void add_roots(SSL_CTX* context, const std::vector<std::shared_ptr<X509>>& roots);

}  // namespace platform::http
