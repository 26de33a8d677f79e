/*
 * Re-addresses a request by appending its percent-encoded URL to a fixed prefix, and hands it to
 * the next layer if the joined text is an absolute http or https URL.
 */
#include "corvane/auth/middleware.hpp"

#include <fmt/format.h>

#include "platform/http/error.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool absolute_http_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  // The host part ends at the first slash, question mark or hash, so a scheme followed directly by
  // one of these has an empty host and is refused.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string percent_encode_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    // As an unsigned byte, a value above 0x7F formats as two hex digits: "a/é" in UTF-8 becomes
    // "a%2F%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte))
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

platform::http::Response UrlPrefixMiddleware::handle(platform::http::Request request,
                                                     const Next& next) const {
  std::string target = prefix_ + percent_encode_url(request.url);
  if (!absolute_http_url(target))
    throw platform::report::Report(platform::http::HttpError{
        fmt::format("URL prefix does not give a valid URL: {}", prefix_), {}, std::nullopt});
  request.url = std::move(target);
  return next(std::move(request));
}

}  // namespace corvane
