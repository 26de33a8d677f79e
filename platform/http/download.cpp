#include "platform/http/download.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/http/client.hpp"
#include "platform/http/error.hpp"
#include "platform/http/tls_roots.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string message, std::vector<std::string> causes = {}) {
  throw report::Report(HttpError{std::move(message), std::move(causes), std::nullopt});
}

struct Reason {
  long status;
  std::string_view phrase;
};

// The standard reason phrases of the registered status codes.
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

std::string_view reason_phrase(long status) {
  for (const Reason& reason : kReasons)
    if (reason.status == status) return reason.phrase;
  return {};
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

struct Transfer {
  CURL* curl = nullptr;
  const std::function<void(std::span<const std::uint8_t>)>* on_body = nullptr;
  Clock::duration stall_limit{};
  Clock::time_point last_data = Clock::now();
  curl_off_t received = 0;
  bool stalled = false;
  bool skipped_body = false;
  std::exception_ptr sink_error;
  std::vector<std::shared_ptr<X509>> roots;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->last_data = Clock::now();
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    transfer->skipped_body = true;
    return 0;  // a refusal's body is of no use; stop here
  }
  // Nothing may unwind through curl's C frames: keep the exception and stop the transfer.
  try {
    (*transfer->on_body)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes));
  } catch (...) {
    transfer->sink_error = std::current_exception();
    return 0;
  }
  return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_data = Clock::now();
  return size * count;
}

// Called about once a second even while nothing arrives, so it is where a stall is noticed.
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (now_received != transfer->received) {
    transfer->received = now_received;
    transfer->last_data = now;
  }
  if (now - transfer->last_data < transfer->stall_limit) return 0;
  transfer->stalled = true;
  return 1;
}

CURLcode on_ssl_context(CURL*, void* context, void* user) {
  add_roots(static_cast<SSL_CTX*>(context), static_cast<Transfer*>(user)->roots);
  return CURLE_OK;
}

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string status_code_text(long status) {
  const std::string_view reason = reason_phrase(status);
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

StreamResult stream_get(const std::string& url,
                        const std::function<void(std::span<const std::uint8_t>)>& on_body_piece,
                        const StreamOptions& options) {
  global_init();
  Transfer transfer;
  transfer.on_body = &on_body_piece;
  transfer.stall_limit = options.stall_limit;
  const std::vector<std::uint8_t> extra = extra_root_file();
  if (!extra.empty()) transfer.roots = read_certificates(extra);

  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) fail("failed to create an HTTP transfer");
  CURL* curl = handle.get();
  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only TLS, redirects included: a package must never arrive unverified.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxies: curl's own reading of the environment ignores upper-case HTTP_PROXY, as we want.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_limit.count()));
  if (!transfer.roots.empty()) {
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  StreamResult result;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  result.url = effective != nullptr ? effective : url;
  if (transfer.stalled)
    throw StalledError(fmt::format("no data received for {} seconds", options.stall_limit.count()));
  if (transfer.skipped_body || (code == CURLE_OK && !is_success(result.status))) return result;
  if (code != CURLE_OK) {
    std::vector<std::string> causes;
    if (error_buffer[0] != '\0') causes.emplace_back(error_buffer);
    causes.emplace_back(curl_easy_strerror(code));
    if (result.status == 0) fail(fmt::format("error sending request for url ({})", url), std::move(causes));
    fail(fmt::format("error reading response body from url ({})", result.url), std::move(causes));
  }
  return result;
}

}  // namespace platform::http
