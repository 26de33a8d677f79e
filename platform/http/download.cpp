/*
 * Runs one blocking GET and hands the body to the caller's function in pieces as curl delivers
 * them. stream_get fills a Transfer on its stack and gives its address to three curl callbacks,
 * which record there why they stopped the transfer: a silent server, an unwanted status or an
 * exception from the caller's function. curl itself reports such stops as mere aborts, so after
 * curl_easy_perform the flags are read before the curl code is judged.
 */
#include "platform/http/download.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/http/client.hpp"
#include "platform/http/curl_support.hpp"
#include "platform/http/tls_roots.hpp"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

using detail::fail;

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

struct Transfer {
  CURL* curl = nullptr;
  const std::function<void(std::span<const std::uint8_t>)>* on_body = nullptr;
  Clock::duration stall_limit{};
  // Starts at construction, so the time spent connecting counts towards the stall limit as well.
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
  // The status is known by now because curl parses the header before it delivers body bytes.
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    // Returning 0 makes curl end with a write error; this flag tells stream_get that the status is
    // the answer and not a failed transfer.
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
  // curl takes a count other than the one it passed in as a failure and aborts, so the full size
  // is returned even though the caller's function reports nothing.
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
  // The byte count is compared as well as the time, so progress seen by curl restarts the clock
  // even without a body callback.
  if (now_received != transfer->received) {
    transfer->received = now_received;
    transfer->last_data = now;
  }
  // With a limit of 60 seconds, a call 59 seconds after the last data lets the transfer go on; at
  // 60 the stall is recorded and the nonzero return makes curl abort.
  if (now - transfer->last_data < transfer->stall_limit) return 0;
  transfer->stalled = true;
  return 1;
}

}  // namespace

std::string status_code_text(long status) {
  const std::string_view reason = detail::reason_phrase(status);
  // 404 becomes "404 Not Found"; 299, which has no phrase, becomes "299 <unknown status code>".
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

StreamResult stream_get(const std::string& url,
                        const std::function<void(std::span<const std::uint8_t>)>& on_body_piece,
                        const StreamOptions& options) {
  // Declared before the handle and so destroyed after it: the roots and the callback state outlive
  // curl's pointers to them.
  Transfer transfer;
  transfer.on_body = &on_body_piece;
  transfer.stall_limit = options.stall_limit;
  const std::vector<std::uint8_t> extra = extra_root_file();
  if (!extra.empty()) transfer.roots = read_certificates(extra);

  const detail::CurlPtr handle = detail::new_transfer();
  CURL* curl = handle.get();
  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Only TLS, redirects included: a package must never arrive unverified.
  detail::set_basic_options(curl, url, error_buffer, "https");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxies: curl's own reading of the environment ignores upper-case HTTP_PROXY, as we want.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_limit.count()));
  detail::trust_roots(curl, transfer.roots);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // curl leaves the progress function uncalled by default; without this line no stall would be
  // noticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  // Comes first because curl knows this case merely as a write error, which would hide the
  // caller's own exception.
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  StreamResult result;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.url = detail::effective_url(curl, url);
  if (transfer.stalled)
    throw StalledError(fmt::format("no data received for {} seconds", options.stall_limit.count()));
  // A 404 with a body arrives here as a write error with skipped_body set, a 404 without one as
  // CURLE_OK. Both return the status without throwing.
  if (transfer.skipped_body || (code == CURLE_OK && !is_success(result.status))) return result;
  if (code != CURLE_OK) {
    std::vector<std::string> causes = detail::failure_causes(error_buffer, code);
    // Status 0 means no reply status was received, as with a refused connection; otherwise the
    // reply had begun and the failure lies in reading it.
    if (result.status == 0) fail(fmt::format("error sending request for url ({})", url), std::move(causes));
    fail(fmt::format("error reading response body from url ({})", result.url), std::move(causes));
  }
  return result;
}

}  // namespace platform::http
