// A GET whose body is streamed to the caller piece by piece, for downloads too large to hold in
// memory, with an end for a server that goes silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace platform::http {

// Nothing arrived from the server for the stall limit; what() says for how long.
class StalledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StreamOptions {
  // The transfer fails when nothing arrives from the server for this long: while connecting,
  // while waiting for the reply or in the middle of the body. A slow but steady body is fine.
  std::chrono::seconds stall_limit{60};
};

struct StreamResult {
  long status = 0;
  // The URL that answered (after redirects).
  std::string url;
};

// Sends GET `url` over HTTPS only (HTTP/2 where the server offers it), following redirects but
// never to plain HTTP, checking the server against the system's roots and the PEM file of
// PALOMIRE_EXTRA_ROOT_CA, with proxies from the environment as curl reads them (https_proxy,
// HTTPS_PROXY, all_proxy, no_proxy). For a final status in 200..299 every piece of the body goes
// to `on_body` as it arrives; for any other status the body is not read and the status is
// returned. Throws StalledError when the server goes silent, a report with an HttpError when the
// transfer fails otherwise (connection, TLS, a body cut short); an exception thrown by `on_body`
// ends the transfer and is rethrown as it is.
StreamResult stream_get(const std::string& url,
                        const std::function<void(std::span<const std::uint8_t>)>& on_body,
                        const StreamOptions& options = {});

// The status and its standard reason phrase ("404 Not Found"), or the code followed by
// "<unknown status code>" when the code has none.
std::string status_code_text(long status);

}  // namespace platform::http
