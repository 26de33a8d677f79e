// An optional layer of the sign-in HTTP client that sends every request through a URL prefix.
#pragma once

#include <string>

#include "platform/http/client.hpp"

namespace corvane {

// A request for URL U goes to `prefix` followed by U percent-encoded (only A-Z a-z 0-9 - . _ ~
// stay). A prefix that does not give an absolute http(s) URL fails the request.
class UrlPrefixMiddleware final : public platform::http::Middleware {
 public:
  explicit UrlPrefixMiddleware(std::string prefix) : prefix_(std::move(prefix)) {}
  platform::http::Response handle(platform::http::Request request, const Next& next) const override;
  const std::string& prefix() const noexcept { return prefix_; }

 private:
  std::string prefix_;
};

// U percent-encoded as above.
std::string percent_encode_url(std::string_view url);

}  // namespace corvane
