// All Beast code lives in this one file: it compiles slowly.
#include <utility>  // before any asio header under g++ 12 in C++20

#include "platform/http/websocket.hpp"

#include <deque>

#include <fmt/format.h>
#include <openssl/err.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/client.hpp"
#include "platform/http/tls_roots.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Upper bound on how long close() runs the io_context for the closing handshake before it drops
// the socket.
constexpr auto kCloseWait = std::chrono::seconds(5);

[[noreturn]] void fail(WebSocketError::Kind kind, std::string message) {
  throw report::Report(WebSocketError{kind, std::move(message)});
}

// `host` goes to the resolver and the TLS name check, so an IPv6 address has no brackets there.
// `host_header` is what the handshake sends, with brackets and with a port only when the URL names
// one.
struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

Target parse_target(std::string_view url) {
  Target target;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    target.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    fail(WebSocketError::Kind::InvalidUrl, fmt::format("URL scheme is not supported: {}", url));
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  // The fragment is cut off here because it is never part of the request a client sends.
  if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    fail(WebSocketError::Kind::InvalidUrl, "URL with user information is not supported");
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      fail(WebSocketError::Kind::InvalidUrl, fmt::format("invalid URL: {}", url));
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":"))
      port = after.substr(1);
    else if (!after.empty())
      fail(WebSocketError::Kind::InvalidUrl, fmt::format("invalid URL: {}", url));
  } else {
    // Without a colon, `colon` is npos and the substr below takes the whole authority as the host.
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) fail(WebSocketError::Kind::InvalidUrl, fmt::format("empty host: {}", url));
  if (!port.empty()) {
    // The length and digit checks have to come before std::stoul, which would throw its own
    // exception on letters or on a number too long for it. Five digits still allow 99999, hence
    // the comparison with 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      fail(WebSocketError::Kind::InvalidUrl, fmt::format("invalid port: {}", url));
  }
  target.port = port.empty() ? (target.secure ? "443" : "80") : std::string(port);
  const std::string bracketed =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  target.host_header = port.empty() ? bracketed : bracketed + ":" + std::string(port);
  target.path = path.starts_with("?") ? "/" + std::string(path) : std::string(path);
  return target;
}

// Turns an error into text for a report. For TLS errors it also empties OpenSSL's per-thread error
// queue, since an entry left there could be taken for the failure of a later TLS call on this
// thread.
std::string describe(const beast::error_code& error) {
  if (error.category() == asio::error::get_ssl_category()) {
    std::string text = error.message();
    ERR_clear_error();
    return "TLS error: " + text;
  }
  return error.message();
}

// Outcome of one finished async_read: `frame` is set only when `error` is clear.
struct ReadResult {
  beast::error_code error;
  std::optional<Frame> frame;
};

}  // namespace

std::string report_display(const WebSocketError& error) {
  return error.message;
}

// Hides the stream type, so that the public handle is the same for plain and TLS connections.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual std::optional<Frame> read() = 0;
  virtual void send_text(std::string_view text) = 0;
  virtual void close() = 0;
};

namespace {

// One connection with its own io_context and no thread of its own: handlers run only while open(),
// read(), send_text() or close() runs the context. A read left unfinished by one call therefore
// goes on during the next. The handlers capture `this`, so a Session has to stay at one address,
// which the unique_ptr in WebSocket provides.
template <class Next>
class Session final : public WebSocket::Impl {
 public:
  // `args` build the stream and refer to the very objects that `io` and `tls` own. Moving the
  // unique_ptrs leaves those objects where they are, so the references stay valid.
  template <class... Args>
  explicit Session(std::unique_ptr<asio::io_context> io, std::unique_ptr<asio::ssl::context> tls,
                   Args&&... args)
      : io_(std::move(io)), tls_(std::move(tls)), stream_(std::forward<Args>(args)...) {}

  ~Session() override {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  asio::io_context& io() { return *io_; }
  ws::stream<Next>& stream() { return stream_; }

  // Has to run before the first read, so that the size limit and the control callback are in
  // place. The callback only queues pings and pongs, as Beast answers pings itself; a close frame
  // matches neither test and reaches read() as ws::error::closed.
  void start(std::size_t max_message, std::chrono::milliseconds read_limit) {
    read_limit_ = read_limit;
    stream_.read_message_max(max_message);
    stream_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::ping) pending_.push_back(Frame{Frame::Kind::Ping, std::string(payload)});
      if (kind == ws::frame_type::pong) pending_.push_back(Frame{Frame::Kind::Pong, std::string(payload)});
    });
  }

  // Returns the next queued ping or pong, or else the outcome of the data read. At most one
  // async_read is in flight: when a ping ends the wait, the read stays outstanding, `reading_`
  // stays true, and the next call picks it up instead of starting another.
  std::optional<Frame> read() override {
    if (finished_) fail(WebSocketError::Kind::Io, "the WebSocket connection is closed");
    if (!reading_ && !result_) {
      reading_ = true;
      // May only be cleared while no read is in flight, because the operation writes into this
      // buffer.
      buffer_.clear();
      stream_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
        ReadResult result;
        result.error = error;
        if (!error) {
          result.frame = Frame{stream_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                               beast::buffers_to_string(buffer_.data())};
        }
        result_ = std::move(result);
        reading_ = false;
      });
    }
    // The limit counts from this call, not from the last frame received.
    const auto deadline = std::chrono::steady_clock::now() + read_limit_;
    while (pending_.empty() && !result_) {
      // An io_context that ran out of work stays stopped and runs nothing more until it is
      // restarted.
      if (io_->stopped()) io_->restart();
      // A handler that ran may be just an inner step of the composed read, so the loop condition
      // is checked again after each one.
      if (io_->run_one_until(deadline) > 0 || !pending_.empty() || result_) continue;
      if (std::chrono::steady_clock::now() < deadline) {
        // Stopped with time left means that no operation is pending and no result can come, so
        // waiting on would only spin.
        if (io_->stopped()) fail(WebSocketError::Kind::Io, "the WebSocket stopped");
        continue;
      }
      // The peer went silent: end the connection and let the aborted read finish.
      finished_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      io_->restart();
      // Closing the socket aborts the read; running the context to its end lets that handler
      // finish while the buffer and this object still exist.
      io_->run();
      fail(WebSocketError::Kind::Timeout,
           fmt::format("the WebSocket peer sent nothing for {} ms", read_limit_.count()));
    }
    // Control frames go first. If a ping and a text message both came in, this call returns the
    // ping and `result_` keeps the text for a later call.
    if (!pending_.empty()) {
      Frame frame = std::move(pending_.front());
      pending_.pop_front();
      return frame;
    }
    ReadResult result = std::move(*result_);
    // Emptying the slot is what allows the next call to start a new async_read.
    result_.reset();
    if (!result.error) return std::move(result.frame);
    finished_ = true;
    // The peer's close frame arrived; the payload is its reason text, which may be empty.
    if (result.error == ws::error::closed)
      return Frame{Frame::Kind::Close, std::string(stream_.reason().reason.c_str())};
    // The connection ended without a close frame, which callers see as nullopt rather than as an
    // exception.
    if (result.error == asio::error::eof || result.error == beast::error::timeout ||
        result.error == asio::ssl::error::stream_truncated ||
        result.error == boost::system::errc::connection_reset)
      return std::nullopt;
    if (result.error == ws::error::message_too_big || result.error == ws::error::buffer_overflow)
      fail(WebSocketError::Kind::TooLarge, "WebSocket message is larger than allowed");
    fail(WebSocketError::Kind::Io, describe(result.error));
  }

  // Blocks until the whole message is written, so `text` need only stay valid for the call.
  // Running the context here can also advance an outstanding read; what that yields waits in
  // `pending_` and `result_` for read().
  void send_text(std::string_view text) override {
    if (finished_) fail(WebSocketError::Kind::Io, "the WebSocket connection is closed");
    stream_.text(true);
    bool done = false;
    beast::error_code failure;
    stream_.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code error, std::size_t) {
      failure = error;
      done = true;
    });
    // The handler writes to locals of this function, so the loop may not be left before it has
    // run.
    while (!done) {
      if (io_->stopped()) io_->restart();
      io_->run_one();
    }
    if (failure) fail(WebSocketError::Kind::Io, describe(failure));
  }

  // Does nothing once the connection is finished, so a second call, or one after read() returned a
  // Close frame, is harmless.
  void close() override {
    if (finished_) return;
    bool done = false;
    beast::error_code failure;
    stream_.async_close(ws::close_reason{}, [&](beast::error_code error) {
      failure = error;
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (!done) {
      if (io_->stopped()) io_->restart();
      if (io_->run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    finished_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    if (!done) {  // the peer never answered our close frame; the frame itself went out
      // The completion handler refers to `done` and `failure` on this stack frame. With the socket
      // closed, it is run here before they go out of scope.
      io_->restart();
      io_->run();
      return;
    }
    // Many servers answer the close frame and then drop the connection, TLS and all, with a
    // reset: after our close frame that is the end of the stream, as on the read path.
    if (!failure || failure == ws::error::closed || failure == asio::error::eof ||
        failure == asio::ssl::error::stream_truncated || failure == boost::system::errc::connection_reset)
      return;
    fail(WebSocketError::Kind::Io, describe(failure));
  }

 private:
  // `io_` and `tls_` are declared before `stream_`, so they are destroyed after the stream that
  // refers to them.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ssl::context> tls_;
  ws::stream<Next> stream_;
  beast::flat_buffer buffer_;
  std::deque<Frame> pending_;
  std::optional<ReadResult> result_;
  bool reading_ = false;
  bool finished_ = false;
  std::chrono::milliseconds read_limit_{};
};

// Runs the io_context until `done` or the deadline; on the deadline closes `socket`, drains the
// handlers and reports a time-out.
template <class Socket>
void run_with_deadline(asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline,
                       Socket& socket, asio::ip::tcp::resolver& resolver) {
  // The handlers refer to locals of the caller, so on a time-out everything is cancelled and run
  // to completion before the exception unwinds that frame.
  while (!done) {
    if (io.run_one_until(deadline) == 0) {
      if (done) break;
      if (std::chrono::steady_clock::now() < deadline && !io.stopped()) continue;
      resolver.cancel();
      beast::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      fail(WebSocketError::Kind::Timeout, "deadline has elapsed");
    }
  }
}

// Chains resolve, connect, the TLS handshake for wss and the WebSocket handshake, each handler
// starting the next step. The first failure, or the end of the last step, calls `finish`, which
// stops the loop. One deadline covers the whole chain.
template <class Next>
void open(Session<Next>& session, const Target& target, std::chrono::milliseconds limit) {
  asio::io_context& io = session.io();
  auto& stream = session.stream();
  auto& socket = beast::get_lowest_layer(stream).socket();
  tcp::resolver resolver(io);
  bool done = false;
  beast::error_code failure;
  std::string stage;
  auto finish = [&](std::string_view where, beast::error_code error) {
    failure = error;
    stage = std::string(where);
    done = true;
  };
  auto handshake = [&] {
    // `finish` is called on success too; the error is then clear and the stage text goes unused.
    stream.async_handshake(target.host_header, target.path,
                           [&](beast::error_code error) { finish("WebSocket handshake failed", error); });
  };
  resolver.async_resolve(
      target.host, target.port, [&](beast::error_code error, tcp::resolver::results_type endpoints) {
        if (error) return finish("failed to resolve host", error);
        beast::get_lowest_layer(stream).async_connect(endpoints, [&](beast::error_code error,
                                                                     const tcp::endpoint&) {
          if (error) return finish("failed to connect", error);
          // Has to be decided at compile time, since a plain tcp_stream has no async_handshake to
          // call.
          if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
            stream.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code error) {
              if (error) return finish("TLS handshake failed", error);
              handshake();
            });
          } else {
            handshake();
          }
        });
      });
  run_with_deadline(io, done, std::chrono::steady_clock::now() + limit, socket, resolver);
  if (failure) fail(WebSocketError::Kind::Connect, fmt::format("{}: {}", stage, describe(failure)));
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
WebSocket::~WebSocket() = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;

WebSocket WebSocket::connect(std::string_view url, std::chrono::milliseconds limit,
                             WebSocketOptions options) {
  const Target target = parse_target(url);
  if (!target.secure) {
    auto context = std::make_unique<asio::io_context>();
    // The reference is taken first because `context` is null once it has been moved into the
    // Session.
    asio::io_context& ref = *context;
    auto session = std::make_unique<Session<beast::tcp_stream>>(std::move(context), nullptr, ref);
    session->start(options.max_message_bytes, options.read_limit);
    open(*session, target, limit);
    return WebSocket(std::move(session));
  }
  std::vector<std::shared_ptr<X509>> roots;
  for (const auto& bytes : options.extra_roots) {
    auto certificates = read_certificates(bytes);
    roots.insert(roots.end(), certificates.begin(), certificates.end());
  }
  if (const auto file = extra_root_file(); !file.empty()) {
    auto certificates = read_certificates(file);
    roots.insert(roots.end(), certificates.begin(), certificates.end());
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code error;
  // A failure to load the system's roots does not end the connect: the extra roots may be enough,
  // and otherwise verification fails in the handshake. The queue is cleared so that the failure is
  // not blamed on a later TLS call.
  tls->set_default_verify_paths(error);
  ERR_clear_error();
  add_roots(tls->native_handle(), roots);
  // Set before the stream is built, as OpenSSL copies the verify mode from the context when it
  // creates a connection.
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto context = std::make_unique<asio::io_context>();
  asio::io_context& io_ref = *context;
  asio::ssl::context& tls_ref = *tls;
  auto session = std::make_unique<Session<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(context), std::move(tls), io_ref, tls_ref);
  auto& ssl = session->stream().next_layer();
  // verify_peer alone checks only the chain to a trusted root; this also requires the certificate
  // to be issued for the requested host.
  ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
  // The server name travels in the first handshake message, so it has to be set before open(). If
  // it cannot be set, the connection goes on without it.
  if (!SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str())) ERR_clear_error();
  session->start(options.max_message_bytes, options.read_limit);
  open(*session, target, limit);
  return WebSocket(std::move(session));
}

std::optional<Frame> WebSocket::read() {
  return impl_->read();
}
void WebSocket::send_text(std::string_view text) {
  impl_->send_text(text);
}
void WebSocket::close() {
  impl_->close();
}

}  // namespace platform::http
