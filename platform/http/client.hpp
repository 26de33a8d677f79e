// The HTTP client over libcurl: HTTP/1.1 and HTTP/2 over TLS, proxies from the environment,
// redirects, extra trusted roots and request middleware.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.hpp"

namespace platform::http {

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  long status = 0;
  // The URL that answered (after redirects).
  std::string url;
  Headers headers;
  std::string body;

  // The body as text in the charset of its Content-Type (see decode_text).
  std::string text() const;
  // Throws a report with an HttpError naming the status and URL when the status is 400..599.
  void check_status() const;
};

// "HTTP status client error (429 Too Many Requests) for url (https://...)".
std::string status_error_text(long status, std::string_view url);

// One layer around the transport; called once for every request the client sends.
class Middleware {
 public:
  using Next = std::function<Response(Request)>;
  virtual ~Middleware() = default;
  virtual Response handle(Request request, const Next& next) const = 0;
};

struct ClientOptions {
  // Certificates (PEM or DER) trusted in addition to the system's roots.
  std::vector<std::vector<std::uint8_t>> extra_roots;
  // Only for an explicit debug setting: skips the server's certificate check.
  bool accept_invalid_certs = false;
  std::vector<std::shared_ptr<const Middleware>> middleware;
  // Replies larger than this fail instead of filling memory.
  std::size_t max_body_bytes = std::size_t{512} * 1024 * 1024;
  // A server that does not accept the connection in this time fails the request.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer that moves fewer than low_speed_bytes per second for low_speed_time fails, so a
  // server that goes silent never hangs the caller; a slow but moving transfer goes on.
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
  long low_speed_bytes = 1;
};

class Client {
 public:
  // Also trusts the PEM file named by the setting PALOMIRE_EXTRA_ROOT_CA when it is set.
  // Throws a report with an HttpError when a certificate cannot be read.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  static Request request(std::string method, std::string url) {
    return Request{std::move(method), std::move(url), {}, {}};
  }

  // Sends through the middleware, then the transport. Any status is a response; a transport
  // failure (DNS, connection, TLS, time-out, oversized reply) throws a report with an HttpError.
  Response send(Request request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The extra roots every client and WebSocket trusts: the PEM file of PALOMIRE_EXTRA_ROOT_CA.
std::vector<std::uint8_t> extra_root_file();

}  // namespace platform::http
