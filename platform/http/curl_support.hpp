// What the libcurl transfers of this folder share: the handle, the options every transfer sets,
// extra trusted roots, failure texts and the standard reason phrases. Internal to platform/http.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509.h>

namespace platform::http::detail {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// Throws a report with an HttpError of `message` and `causes`.
[[noreturn]] void fail(std::string message, std::vector<std::string> causes = {});

// A new easy handle (curl's global state set up once before the first); throws when curl has none.
CurlPtr new_transfer();

// The options every transfer sets: the URL, the error buffer (CURL_ERROR_SIZE bytes), no
// signals, the protocols allowed for the request and its redirects ("http,https", "https"),
// up to 10 redirects and HTTP/2 where TLS offers it.
void set_basic_options(CURL* curl, const std::string& url, char* error_buffer, const char* protocols);

// Makes the transfer trust `roots` in addition to the system's; nothing when there are none.
// `roots` must outlive the transfer.
void trust_roots(CURL* curl, const std::vector<std::shared_ptr<X509>>& roots);

// Why a transfer failed: curl's detailed text when it wrote one, then the code's own text.
std::vector<std::string> failure_causes(const char* error_buffer, CURLcode code);

// The URL that answered (after redirects), or `requested` when curl does not know it.
std::string effective_url(CURL* curl, const std::string& requested);

// The standard reason phrase of a registered status code ("Not Found"), empty for any other.
std::string_view reason_phrase(long status);

}  // namespace platform::http::detail
