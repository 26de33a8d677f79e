/*
 * Sends each request through a chain of middleware and then a libcurl transfer, and turns the
 * outcome into a Response or a thrown report. Client gathers the trusted roots once, at
 * construction; after that send enters the chain at layer 0, and the end of the chain runs the
 * transport. There a fresh curl handle is set up for one request, while the body and header
 * callbacks fill a Transfer that lives on the stack until curl finishes. Transport failures throw
 * without a status, whereas an HTTP error status comes back as a normal Response until
 * check_status is called.
 */
#include "platform/http/client.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/config/settings.hpp"
#include "platform/http/error.hpp"
#include "platform/http/tls_roots.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

// The nullopt status marks a failure that has no HTTP reply behind it; check_status fills that
// field instead.
[[noreturn]] void fail(std::string message, std::vector<std::string> causes = {}) {
  throw report::Report(HttpError{std::move(message), std::move(causes), std::nullopt});
}

// Gives an empty view for a status not listed, which status_error_text takes as the signal to
// print the number alone. HTTP/2 replies carry no phrase, so the text can't come from the server.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Unset and set-but-empty look the same to callers, so an empty variable falls through to the next
// one in proxy_for.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string{} : std::string{value};
}

// The proxy for one URL, chosen the usual way: the scheme's own variable, then all_proxy.
// Upper-case HTTP_PROXY is ignored on purpose (a CGI environment can set it from a header).
std::string proxy_for(std::string_view url) {
  std::string proxy;
  if (url.starts_with("https://")) {
    proxy = env("https_proxy");
    if (proxy.empty()) proxy = env("HTTPS_PROXY");
  } else if (url.starts_with("http://")) {
    proxy = env("http_proxy");
  }
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  return proxy;
}

// State for one transfer, reached by both callbacks through curl's user pointer. max_body must be
// set before the transfer starts, since its default of 0 refuses any body byte.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Compares with the room left rather than adding, so the sum can't overflow; the subtraction
  // can't wrap because the stored body never exceeds max_body. With a limit of 100 and 90 bytes
  // stored, a chunk of 10 fits and one of 11 stops the transfer.
  if (bytes > transfer->max_body - transfer->response.body.size()) {
    transfer->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Status lines open each header block, so clearing here leaves only the last reply's headers.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers = Headers{};  // a new response (redirect or 100 Continue)
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  // The blank line that ends a header block has no colon. The full size is still returned, because
  // any other count makes curl abort the transfer.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::string_view name = line.substr(0, colon);
  // A header that is not well formed is skipped rather than failing the whole reply.
  if (valid_header_name(name) && valid_header_value(value)) transfer->response.headers.add(name, value);
  return size * count;
}

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// call_once makes concurrent first requests wait until curl's global setup is done before they
// create a handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string status_error_text(long status, std::string_view url) {
  const std::string_view kind = status < 500 ? "client error" : "server error";
  const std::string_view reason = reason_phrase(status);
  if (reason.empty()) return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
  return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, reason, url);
}

std::string Response::text() const {
  std::optional<std::string> charset;
  if (auto type = headers.get("Content-Type")) charset = charset_of(*type);
  return decode_text(body, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
}

// Both ends are included: 400 and 599 throw, while 399 and 600 pass.
void Response::check_status() const {
  if (status >= 400 && status <= 599)
    throw report::Report(HttpError{status_error_text(status, url), {}, status});
}

// An unset setting yields an empty vector, which the Client constructor treats as no extra roots;
// a path that can't be opened throws instead of being ignored.
std::vector<std::uint8_t> extra_root_file() {
  const std::string path = config::value(config::PALOMIRE_EXTRA_ROOT_CA);
  if (path.empty()) return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot read the extra root certificate file", {path});
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Client::Impl {
  ClientOptions options;
  std::vector<std::shared_ptr<X509>> roots;

  // curl calls this while preparing a TLS context, so the roots join that context before the
  // handshake. user is the Impl set through CURLOPT_SSL_CTX_DATA.
  static CURLcode on_ssl_context(CURL*, void* context, void* user) {
    add_roots(static_cast<SSL_CTX*>(context), static_cast<Impl*>(user)->roots);
    return CURLE_OK;
  }

  Response transport(const Request& request) const {
    global_init();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) fail("failed to create an HTTP transfer");
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.max_body = options.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // An empty string offers every encoding this curl was built with and has curl decode the
    // reply. on_body therefore counts decoded bytes, so a small compressed reply can still hit the
    // size limit.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    const std::string proxy = proxy_for(request.url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" switches curl's own lookup off
    std::string no_proxy = env("no_proxy");
    if (no_proxy.empty()) no_proxy = env("NO_PROXY");
    if (!no_proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    if (options.accept_invalid_certs) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      // 2 requires the certificate to match the host name, a check separate from the chain check
      // above.
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!roots.empty()) {
      // Each client has its own roots, so curl must not share a cached store between them.
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Impl*>(this));
    }

    // curl keeps a pointer to this list rather than a copy, so it must outlive curl_easy_perform.
    std::unique_ptr<curl_slist, SlistFree> header_list;
    auto append = [&](const std::string& line) {
      curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
      if (extended == nullptr) fail("failed to build the request headers");
      // Appending to a non-empty list returns the same head, so reset without this release would
      // free the list just extended. Releasing only after the null check keeps the old list owned
      // when the append fails.
      header_list.release();
      header_list.reset(extended);
    };
    // curl reads "Name:" with nothing after it as an order to drop the header; "Name;" is its form
    // for sending one with an empty value.
    for (const auto& [name, value] : request.headers)
      append(value.empty() ? name + ";" : name + ": " + value);
    // curl adds headers of its own that the caller did not ask for; suppress those.
    append("Expect:");
    if (!request.headers.contains("Accept")) append("Accept:");
    // Without this, curl labels a body given through CURLOPT_POSTFIELDS as
    // application/x-www-form-urlencoded.
    if (!request.headers.contains("Content-Type")) append("Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // Tells curl that no body follows; changing just the method word to HEAD would leave it
      // waiting for one.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" && request.method != "HEAD") {
      // The body isn't copied, so request must stay alive through the transfer. The explicit size
      // on the next line lets it contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Keep the method on 301/302/303 redirects instead of switching to GET.
      curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    // Checked before code, because stopping in on_body also gives a curl write error, which would
    // otherwise be reported as a failure to send.
    if (transfer.too_large)
      fail("error decoding response body", {"the reply is larger than the client accepts"});
    if (code != CURLE_OK) {
      std::vector<std::string> causes;
      // curl's detailed message comes first when there is one, then the general text for the code.
      if (error_buffer[0] != '\0') causes.emplace_back(error_buffer);
      causes.emplace_back(curl_easy_strerror(code));
      fail(fmt::format("error sending request for url ({})", request.url), std::move(causes));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The effective URL belongs to the handle, so it is copied into the response before the handle
    // is freed.
    transfer.response.url = effective != nullptr ? effective : request.url;
    return std::move(transfer.response);
  }

  // Layer 0 is outermost. With two middlewares the calls run through(0), middleware 0, through(1),
  // middleware 1, through(2), transport, and the response returns the opposite way. A middleware
  // may call next more than once, to retry, or not at all, to answer by itself. It must not keep
  // the reference to next, which is a temporary that ends with handle.
  Response through(std::size_t layer, Request request) const {
    if (layer == options.middleware.size()) return transport(request);
    return options.middleware[layer]->handle(
        std::move(request), [this, layer](Request next) { return through(layer + 1, std::move(next)); });
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Reads from impl_->options because options was moved from just above. One entry may hold
  // several certificates, and all are added.
  for (const auto& bytes : impl_->options.extra_roots) {
    auto certificates = read_certificates(bytes);
    impl_->roots.insert(impl_->roots.end(), certificates.begin(), certificates.end());
  }
  // Read once per client, so a later change to the file or setting affects only clients built
  // afterwards.
  const auto file = extra_root_file();
  if (!file.empty()) {
    auto certificates = read_certificates(file);
    impl_->roots.insert(impl_->roots.end(), certificates.begin(), certificates.end());
  }
}

// The destructor and moves are defined here because unique_ptr needs the complete Impl to delete
// it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Must not be called on a moved-from client, whose impl_ is null.
Response Client::send(Request request) const {
  return impl_->through(0, std::move(request));
}

}  // namespace platform::http
