/*
 * Wraps libcurl's easy interface for the transfers built on it. A caller takes a handle from
 * new_transfer, configures it with set_basic_options and, for extra certificates, trust_roots,
 * then performs the transfer itself and asks effective_url or failure_causes about the outcome.
 * The extra roots travel as a bare pointer that curl hands back to on_ssl_context while it sets up
 * TLS. Errors leave through fail, as a report around an HttpError that carries no status.
 */
#include "platform/http/curl_support.hpp"

#include <mutex>
#include <optional>

#include "platform/http/error.hpp"
#include "platform/http/tls_roots.hpp"
#include "platform/report/report.hpp"

namespace platform::http::detail {
namespace {

using Roots = std::vector<std::shared_ptr<X509>>;

CURLcode on_ssl_context(CURL*, void* context, void* user) {
  // Both casts undo what curl's C interface erased: context is OpenSSL's SSL_CTX, and user is the
  // pointer trust_roots stored under CURLOPT_SSL_CTX_DATA.
  add_roots(static_cast<SSL_CTX*>(context), *static_cast<const Roots*>(user));
  return CURLE_OK;
}

struct Reason {
  long status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

void fail(std::string message, std::vector<std::string> causes) {
  throw report::Report(HttpError{std::move(message), std::move(causes), std::nullopt});
}

CurlPtr new_transfer() {
  // Global set-up is not thread-safe in every build of curl, so concurrent first callers wait here
  // until one of them has run it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr handle(curl_easy_init());
  if (!handle) fail("failed to create an HTTP transfer");
  return handle;
}

void set_basic_options(CURL* curl, const std::string& url, char* error_buffer, const char* protocols) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl from using signals for its timeouts, since signals act on the whole process and
  // disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have their own protocol list; with "https" in both, a redirect to plain HTTP ends
  // the transfer instead of being followed.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // curl_easy_setopt is variadic and reads a long here, so the enum constant has to be widened
  // explicitly.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
}

void trust_roots(CURL* curl, const std::vector<std::shared_ptr<X509>>& roots) {
  if (roots.empty()) return;
  // Each transfer may have its own roots, so curl must not share a cached store between them.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  // Just the address is stored, and curl uses it later, during the transfer. The const_cast serves
  // the void pointer parameter; on_ssl_context reads the list back as const.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Roots*>(&roots));
}

std::vector<std::string> failure_causes(const char* error_buffer, CURLcode code) {
  std::vector<std::string> causes;
  // An empty buffer means curl left no detail, and then the code's general text is the sole cause.
  if (error_buffer[0] != '\0') causes.emplace_back(error_buffer);
  causes.emplace_back(curl_easy_strerror(code));
  return causes;
}

std::string effective_url(CURL* curl, const std::string& requested) {
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the handle and goes with it, so the caller gets a copy.
  return effective != nullptr ? std::string(effective) : requested;
}

std::string_view reason_phrase(long status) {
  // A linear scan over a short table: 404 gives "Not Found", while 299 matches no entry and gives
  // an empty view. The phrases are literals, so a returned view stays valid.
  for (const Reason& reason : kReasons)
    if (reason.status == status) return reason.phrase;
  return {};
}

}  // namespace platform::http::detail
