/*
 * Turns a plain socket connection to the phone into a TLS one with OpenSSL. device_tls_config
 * builds a context from the pairing record, and start_tls moves the connection's socket into a
 * TlsStream, runs the handshake and puts that stream in the socket's place. OpenSSL reaches the
 * socket through a custom BIO, which keeps the errno of a failed call so that TlsStream can report
 * the real cause. The verify callback and the BIO hold raw pointers into the config and the
 * stream, so both must outlive the SSL object.
 */
#include "tethra/sni.hpp"

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/log/log.hpp"
#include "tethra/error.hpp"
#include "tethra/pem.hpp"

namespace tethra {
namespace {

constexpr std::string_view kTarget = "tethra";

// Reads and clears OpenSSL's error queue at once, so no stale entry leaks into a later call.
std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once the queue is empty. Several entries
  // are joined with "; ", oldest first.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Requires the buffer to be one certificate and nothing more. d2i_X509 moves `at` past what it
// parsed, so three extra bytes after a valid certificate leave `at` short of the end and are
// refused.
std::unique_ptr<X509, X509Free> certificate_from_der(const std::vector<std::uint8_t>& der) {
  const unsigned char* at = der.data();
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  if (certificate == nullptr || at != der.data() + der.size()) {
    // Reached with null as well as with a parsed certificate that has trailing bytes; X509_free
    // accepts both.
    X509_free(certificate);
    throw TethraError::tls(take_openssl_errors("certificate is not valid DER"));
  }
  return std::unique_ptr<X509, X509Free>(certificate);
}

// Accepts the phone exactly when its end-entity certificate is the pinned one. Only the chain
// check is replaced: OpenSSL still verifies the handshake signatures with that certificate's key.
int pinned_certificate_check(X509_STORE_CTX* store, void* argument) {
  const auto& pinned = *static_cast<const std::vector<std::uint8_t>*>(argument);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free below, also when the comparison fails.
  const int length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  // The sizes are compared first because std::equal reads as many bytes from `der` as the pinned
  // certificate has.
  const bool same = length >= 0 && static_cast<std::size_t>(length) == pinned.size() &&
                    std::equal(pinned.begin(), pinned.end(), der);
  OPENSSL_free(der);
  if (!same) {
    // Returning 0 ends the handshake; the code set here gives OpenSSL a reason to record for it.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// A BIO over the connection's socket that writes with MSG_NOSIGNAL: a phone that hangs up
// mid-write must give an error, not a SIGPIPE.
struct SocketBio {
  // Borrowed from the SocketStream that TlsStream owns; nothing here closes it.
  int fd;
  // The errno of the last failed send or recv, kept because later calls may overwrite errno before
  // TlsStream::fail looks for it. Zero means none is pending.
  int last_errno = 0;
};

int bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  // With no retry flag set, OpenSSL takes a failure as final and does not ask for the call to be
  // repeated. The socket is used as a blocking one, so interrupted calls are repeated right here.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
    // Zero means the phone has closed its side, and is handed to OpenSSL as the end of the data.
    // It leaves last_errno untouched, which lets fail tell an early end from a socket error.
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    return -1;
  }
}

long bio_ctrl(BIO*, int command, long, void*) {
  // OpenSSL flushes its BIO during the handshake and takes a refusal as a failure. Nothing is
  // buffered here, so a flush has succeeded already; other commands are answered with 0.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socket_bio_method() {
  // Built once, on first use, and shared by the streams for the rest of the process.
  // Initialization of a local static is thread-safe, so connections may be opened in parallel.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tethra socket");
    BIO_meth_set_write(made, bio_write);
    BIO_meth_set_read(made, bio_read);
    BIO_meth_set_ctrl(made, bio_ctrl);
    return made;
  }();
  return method;
}

// Owns the socket, the configuration and the SSL session together. handshake must succeed before
// reading or writing, as it creates the session the other methods use. The BIO keeps the address
// of bio_state_, so the object has to stay where it was built.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<SocketStream> inner, std::shared_ptr<const DeviceTlsConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)), bio_state_{inner_->fd()} {}
  ~TlsStream() override = default;

  void handshake() {
    ssl_.reset(SSL_new(config_->context.get()));
    BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
    if (bio == nullptr) throw TethraError::tls(take_openssl_errors("cannot create a TLS session"));
    BIO_set_data(bio, &bio_state_);
    // A new BIO of a custom type counts as uninitialized, and OpenSSL refuses to read or write
    // through it until this is set.
    BIO_set_init(bio, 1);
    // Passes ownership of the BIO to the session. The same BIO serves both directions and is
    // released once, by SSL_free.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_tlsext_host_name(ssl_.get(), kTlsServerName);
    if (SSL_connect(ssl_.get()) != 1) fail("TLS handshake failed", SSL_get_error(ssl_.get(), 0));
  }

  std::size_t read_some(std::span<std::uint8_t> buffer) override {
    // An empty buffer is answered without asking OpenSSL; for other buffers 0 means the end of the
    // stream.
    if (buffer.empty()) return 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
    if (result == 1) return got;
    const int reason = SSL_get_error(ssl_.get(), result);
    // The phone ended the session properly with a close alert. A socket that closes without that
    // alert goes to fail instead, so cut-off data is not mistaken for a complete stream.
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    fail("TLS read failed", reason);
  }

  std::size_t write_some(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return 0;
    std::size_t sent = 0;
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &sent);
    if (result == 1 && sent > 0) return sent;
    fail("TLS write failed", SSL_get_error(ssl_.get(), result));
  }

  // Acts on the socket alone and sends no close alert. It leaves the SSL session untouched, which
  // another thread may be using in a blocked read.
  void shutdown() noexcept override { inner_->shutdown(); }

 private:
  [[noreturn]] void fail(std::string_view what, int reason) {
    // A socket error is reported with its own errno. The exchange resets the stored value, so a
    // later failure cannot report this one again.
    if (reason == SSL_ERROR_SYSCALL && bio_state_.last_errno != 0) {
      ERR_clear_error();
      throw_socket_error(std::error_code(std::exchange(bio_state_.last_errno, 0), std::system_category()));
    }
    // A system failure without an errno or queue entry is an early end, giving for example "TLS
    // read failed: unexpected end of file". For other reasons with an empty queue the message is
    // just `what`.
    const std::string detail =
        take_openssl_errors(reason == SSL_ERROR_SYSCALL ? "unexpected end of file" : "");
    throw TethraError::socket(std::make_error_code(std::errc::connection_aborted),
                              detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail));
  }

  std::unique_ptr<SocketStream> inner_;
  std::shared_ptr<const DeviceTlsConfig> config_;
  SocketBio bio_state_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

void ensure_crypto_provider() {
  OPENSSL_init_ssl(0, nullptr);
}

std::shared_ptr<const DeviceTlsConfig> device_tls_config(const PairingFile& pairing) {
  // Drops what earlier OpenSSL calls on this thread left behind, so the messages built below
  // describe failures of this function.
  ERR_clear_error();
  auto root = certificate_from_der(pairing.root_certificate);

  const std::string_view key_text(reinterpret_cast<const char*>(pairing.host_private_key.data()),
                                  pairing.host_private_key.size());
  PemSection key_section;
  try {
    key_section = first_pem_section(key_text, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
  } catch (const PemError& error) {
    throw TethraError::pem_parse_failed(error);
  }
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy. It works out the key
  // type from the DER itself, which lets one call serve the three PEM labels above.
  const unsigned char* at = key_section.der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(key_section.der.size())));
  if (!key) throw TethraError::tls(take_openssl_errors("host private key cannot be loaded"));
  auto host = certificate_from_der(pairing.host_certificate);

  auto config = std::make_shared<DeviceTlsConfig>();
  // Copied into the config because the verify callback gets a pointer to it, and the pairing
  // record may be gone by the time of the handshake.
  config->device_certificate = pairing.device_certificate;
  config->context.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX* context = config->context.get();
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1)
    throw TethraError::tls(take_openssl_errors("cannot create a TLS configuration"));
  // Phones and hosts sign pairing certificates with SHA-1, which the default security level refuses
  // ("ca md too weak") once a certificate is not self-issued, as with an AuthorityKeyIdentifier.
  // Level 0 applies to this context only; the phone stays pinned to the record's certificate below.
  SSL_CTX_set_security_level(context, 0);
  // The store takes a reference of its own, as the context does for the host certificate and key
  // below, so the local owners may release theirs on return.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root.get()) != 1)
    throw TethraError::tls(take_openssl_errors("RootCertificate cannot serve as a trust anchor"));
  if (SSL_CTX_use_certificate(context, host.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    throw TethraError::tls(take_openssl_errors("host certificate and key refused"));
  // Without this mode a client would carry on with the handshake even when the verify callback
  // refuses the certificate.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The callback reads the pinned DER through this pointer; the context lives in the same config.
  SSL_CTX_set_cert_verify_callback(context, pinned_certificate_check,
                                   const_cast<std::vector<std::uint8_t>*>(&config->device_certificate));
  return config;
}

void start_tls(DeviceConnection& connection, const PairingFile& pairing, bool legacy) {
  if (legacy)
    platform::log::warn(
        kTarget,
        "This phone needs a protocol older than TLS 1.2, which the TLS client does not support; "
        "the connection will likely fail");
  ensure_crypto_provider();
  auto config = device_tls_config(pairing);
  if (!connection.stream) throw TethraError::no_established_connection();
  // The cast fails for a stream that is already a TlsStream, which prevents TLS from being run
  // inside TLS.
  auto* plain = dynamic_cast<SocketStream*>(connection.stream.get());
  if (plain == nullptr) throw TethraError::tls("TLS is already running on this connection");
  // Ownership leaves the connection only here, after the checks above. The cast needs no test of
  // its own because the dynamic_cast has just succeeded.
  std::unique_ptr<SocketStream> inner(static_cast<SocketStream*>(connection.stream.release()));
  auto tls = std::make_unique<TlsStream>(std::move(inner), std::move(config));
  // On failure the taken stream is dropped with `tls`: the connection stays without one.
  tls->handshake();
  connection.stream = std::move(tls);
}

}  // namespace tethra
