/*
 * Reads certificates from PEM or DER bytes and adds them to an OpenSSL context's store. Reading
 * yields at least one certificate or throws, and both functions leave the thread's OpenSSL error
 * queue empty.
 */
#include "platform/http/tls_roots.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/http/error.hpp"
#include "platform/report/report.hpp"

namespace platform::http {

std::vector<std::shared_ptr<X509>> read_certificates(std::span<const std::uint8_t> bytes) {
  std::vector<std::shared_ptr<X509>> certificates;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    // The BIO reads the caller's bytes in place, so they must stay alive until it is freed.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (bio != nullptr) {
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (certificate == nullptr) break;
      certificates.emplace_back(certificate, X509_free);
    }
    BIO_free(bio);
  } else {
    // d2i_X509 advances the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = bytes.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
    if (certificate != nullptr) certificates.emplace_back(certificate, X509_free);
  }
  ERR_clear_error();  // the PEM reader ends with an error entry after its last certificate
  if (certificates.empty()) throw report::Report(HttpError{"invalid root certificate", {}, std::nullopt});
  return certificates;
}

void add_roots(SSL_CTX* context, const std::vector<std::shared_ptr<X509>>& roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& root : roots) {
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, root.get());
  }
  // A leftover entry, such as one for a duplicate, could be mistaken for a failure of a later TLS
  // call on this thread.
  ERR_clear_error();
}

}  // namespace platform::http
