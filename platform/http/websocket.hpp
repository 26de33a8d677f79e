// The WebSocket client over Boost.Beast (ws:// and wss://). Ping, pong and close frames are
// surfaced to the caller as frames of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct WebSocketError {
  enum class Kind { Timeout, InvalidUrl, Connect, Io, TooLarge };
  Kind kind;
  std::string message;
};
std::string report_display(const WebSocketError& error);

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string payload;
};

struct WebSocketOptions {
  // Certificates (PEM or DER) trusted in addition to the system's roots and PALOMIRE_EXTRA_ROOT_CA.
  std::vector<std::vector<std::uint8_t>> extra_roots;
  // Messages larger than this end the read with a TooLarge error.
  std::size_t max_message_bytes = 1024 * 1024;
  // A read that sees nothing from the peer for this long fails with a Timeout error, so a
  // server that goes silent never hangs the caller.
  std::chrono::milliseconds read_limit = std::chrono::seconds(60);
};

class WebSocket {
 public:
  // Resolves, connects, runs TLS (wss) and the client handshake, all within `limit`.
  // Throws a report with a WebSocketError: Timeout when the limit passes, InvalidUrl, Connect.
  static WebSocket connect(std::string_view url, std::chrono::milliseconds limit,
                           WebSocketOptions options = {});

  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;

  // Blocks for the next frame; nullopt when the stream ended without a close frame.
  // After a Close frame the connection is finished. Throws a report with a WebSocketError: Io,
  // TooLarge, or Timeout when the peer sent nothing within the read limit (the connection is
  // finished then).
  std::optional<Frame> read();
  void send_text(std::string_view text);
  // Sends a close frame without a status code and waits briefly for the peer's answer. A peer
  // that then drops the connection (with a reset, or without TLS close_notify) has closed it;
  // only a close frame that cannot be sent is an error.
  void close();

  // The Beast session behind the handle (defined in websocket.cpp only).
  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
