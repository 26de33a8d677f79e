// All Beast code of the harness lives in this one file: it compiles slowly.
#include <utility>  // before any asio header under g++ 12 in C++20

#include "tests/e2e/bridge/page_server.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace palomire::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The page's bridge messages are small; a pairing file is the largest thing it carries.
constexpr std::size_t kMaxMessage = 4u << 20;
// Set once before each request is read and not renewed for the response, so reading, idle time on
// a kept connection and writing the answer share the 30 seconds.
constexpr std::chrono::seconds kRequestTimeout{30};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at each ';' and then at the first '=' of the pair, so looking up b in "a=1; b=2=3" gives
// "2=3". The first match wins, and the result points into `header`.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

// The sizes must match before the comparison, which reads token.size() bytes from both sides and
// takes the same time wherever they differ. An empty token matches nothing.
bool same_secret(std::string_view given, std::string_view token) {
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Takes a field constant or a header name as text. A missing header gives the same empty view as
// an empty one; the view is valid only while the request is unchanged.
template <class Name>
std::string_view header_of(const http::request<http::string_body>& request, Name name) {
  const auto found = request.find(name);
  if (found == request.end()) return {};
  return {found->value().data(), found->value().size()};
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

// Returns the reason to refuse a request, or an empty text to let it pass. The first failing check
// decides the reason, so a wrong Host is reported even when the token is missing too.
std::string refusal(const RequestHeaders& headers, bool websocket, std::string_view own_host,
                    std::string_view token) {
  // A Host of another name is a page of another site that resolved its name to us.
  if (headers.host != own_host) return "wrong Host";
  // An absent Origin passes here because browsers leave it out of ordinary navigations and many
  // same-origin GET requests.
  if (!headers.origin.empty() && headers.origin != fmt::format("http://{}", own_host))
    return "foreign Origin";
  // Browsers always name the origin of a WebSocket; a request without one is no page of ours.
  if (websocket && headers.origin.empty()) return "no Origin";
  // Cookies are not kept apart by port: a page on another port of this machine is the same
  // site and sends the token along, even for a plain image or script, which names no origin.
  if (!headers.fetch_site.empty() && headers.fetch_site != "same-origin" && headers.fetch_site != "none")
    return "request of another site";
  const auto given = cookie_value(headers.cookie, kTokenCookie);
  if (!given || !same_secret(*given, token)) return "no session token";
  return {};
}

// Puts the client script directly after the opening head tag, so it runs before the scripts that
// follow there: "<head><title>" becomes "<head>", the script tag, "<title>". Without an exact
// "<head>" the tag goes in front of the whole text.
std::string with_client_script(std::string_view index_html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kClientScriptPath);
  const auto head = index_html.find("<head>");
  if (head == std::string_view::npos) return tag + std::string(index_html);
  const auto after = head + std::string_view("<head>").size();
  return std::string(index_html.substr(0, after)) + tag + std::string(index_html.substr(after));
}

class BridgeSession;

// State shared by the sessions, which hold plain references to it. It must therefore outlive the
// thread that runs their handlers.
struct PageServer::Impl {
  Impl(std::span<const platform::shell::EmbeddedAsset> assets, std::string script, std::string secret,
       Handlers callbacks)
      : catalog(assets),
        client_script(std::move(script)),
        token(std::move(secret)),
        handlers(std::move(callbacks)) {
    // Port 0 lets the system pick a free port. own_host is built from the port actually bound,
    // since refusal() compares Host and Origin with it.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    own_host = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
  }

  void accept();
  void connected(const std::shared_ptr<BridgeSession>& session);

  // Declared before the acceptor that is built on it, and so destroyed after it. Handlers still
  // pending are dropped then, with the sessions they keep alive.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  platform::shell::AssetCatalog catalog;
  std::string client_script;
  std::string token;
  std::string own_host;
  Handlers handlers;
  std::weak_ptr<BridgeSession> current;  // the server's thread only
  std::thread thread;
};

// The WebSocket to one page, with a read loop and a write queue. Pending operations own the
// session through shared_from_this(). Its methods run on the server's thread, so the queue and the
// closing flag need no lock.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket socket, PageServer::Impl& server) : ws_(std::move(socket)), server_(server) {}

  void run(http::request<http::string_body> request) {
    request_ = std::move(request);
    // The HTTP deadline is still set on the released socket's successor only if asked for; the
    // WebSocket layer brings its own timeouts, and the two must not run together.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessage);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code error) {
      if (error) return;
      // Announced before the first read, so page_connected is called ahead of any message from
      // this page.
      self->server_.connected(self);
      self->read();
    });
  }

  // Only one write may be in progress. With A and then B sent, A makes the size 1 and starts
  // writing; B makes it 2 and waits until A's handler pops A and writes B.
  void send(std::string message) {
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write();
  }

  void close() {
    // A message from the replaced page that arrives after this is dropped, and its read loop ends.
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->closing_) return;
      if (self->server_.handlers.page_message) self->server_.handlers.page_message(std::move(text));
      self->read();
    });
  }

  void write() {
    ws_.text(true);
    // The buffer refers to the queued text without copying it. The entry stays at the front until
    // the write ends, and adding to the back of a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) {
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  PageServer::Impl& server_;
  http::request<http::string_body> request_;  // the upgrade, kept until it is answered
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

// Serves the requests of one connection in turn: read(), handle(), respond(), then read() again
// while the connection is kept. When no operation is pending, the last reference goes and the
// session ends.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, PageServer::Impl& server) : stream_(std::move(socket)), server_(server) {}

  void read() {
    // The request starts afresh, but buffer_ is kept because it may already hold the start of the
    // next request.
    request_ = {};
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return;
                       self->handle();
                     });
  }

 private:
  void handle() {
    const bool upgrade = websocket::is_upgrade(request_);
    const std::string_view target{request_.target().data(), request_.target().size()};
    const RequestHeaders headers{
        header_of(request_, http::field::host), header_of(request_, http::field::origin),
        header_of(request_, "Sec-Fetch-Site"), header_of(request_, http::field::cookie)};
    // Checked before method and path, so a refused request learns nothing about which paths exist.
    const std::string reason = refusal(headers, upgrade, server_.own_host, server_.token);
    if (!reason.empty()) {
      if (server_.handlers.refused) server_.handlers.refused(target, reason);
      return respond(http::status::forbidden, "text/plain", "refused: " + reason + "\n");
    }
    if (upgrade) {
      if (path_of(target) != kBridgePath)
        return respond(http::status::not_found, "text/plain", "not found\n");
      // The socket moves to the new session; this one starts no further operation and ends.
      std::make_shared<BridgeSession>(stream_.release_socket(), server_)->run(std::move(request_));
      return;
    }
    if (request_.method() != http::verb::get)
      return respond(http::status::method_not_allowed, "text/plain", "only GET\n");
    const std::string_view path = path_of(target);
    if (path == kClientScriptPath) return respond(http::status::ok, "text/javascript", server_.client_script);
    std::optional<platform::shell::Asset> asset;
    try {
      // An exception that left this handler would leave io.run() as well and terminate the
      // process, so a failed lookup becomes a 500 answer.
      asset = server_.catalog.find(path);
    } catch (const std::exception& error) {
      return respond(http::status::internal_server_error, "text/plain", std::string(error.what()) + "\n");
    }
    if (!asset) return respond(http::status::not_found, "text/plain", "not found\n");
    std::string body(asset->bytes.begin(), asset->bytes.end());
    if (path == "/" || path == "/index.html") body = with_client_script(body);
    respond(http::status::ok, asset->mime, std::move(body));
  }

  void respond(http::status status, std::string_view mime, std::string body) {
    // Shared with the completion handler because async_write keeps a reference to the response
    // until it has been sent.
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, std::string(mime));
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->keep_alive(request_.keep_alive());
    response->body() = std::move(body);
    // Sets the length header from the body, so it must come after the body is assigned.
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                        if (error) return;
                        if (!response->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  PageServer::Impl& server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

void PageServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error) return;
    std::make_shared<HttpSession>(std::move(socket), *this)->read();
    accept();
  });
}

// Runs when a WebSocket handshake has succeeded, so a failed one leaves the current page in place.
void PageServer::Impl::connected(const std::shared_ptr<BridgeSession>& session) {
  // One page at a time, as in the window: a reload replaces the old page.
  if (const auto previous = current.lock()) previous->close();
  current = session;
  if (handlers.page_connected) handlers.page_connected();
}

PageServer::PageServer(std::span<const platform::shell::EmbeddedAsset> assets, std::string client_script,
                       std::string token, Handlers handlers)
    : impl_(std::make_unique<Impl>(assets, std::move(client_script), std::move(token), std::move(handlers))) {
}

// The thread uses impl_ through plain pointers, so it must be joined before impl_ is freed.
PageServer::~PageServer() {
  stop();
}

std::uint16_t PageServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void PageServer::serve() {
  // The accept is queued before the thread starts, because io.run() returns at once when there is
  // no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Callable from other threads: the session is touched only in the posted handler. Without a
// connected page the message is dropped, not kept for the next one.
void PageServer::send(std::string message) {
  asio::post(impl_->io, [this, message = std::move(message)]() mutable {
    if (const auto session = impl_->current.lock()) session->send(std::move(message));
  });
}

// Abandons pending reads and writes, so queued messages may stay unsent. The joinable() check
// allows a second call, as from the destructor, and a call before serve(). It must not run on the
// server's own thread, which cannot join itself.
void PageServer::stop() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace palomire::e2e
