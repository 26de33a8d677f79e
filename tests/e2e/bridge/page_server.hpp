// Serves the embedded page over HTTP on 127.0.0.1 to a browser and carries the bridge's
// messages over one WebSocket. Every request must carry the session token as a first-party
// cookie and come from the server's own origin (Host and, where sent, Origin). Test-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/assets.hpp"

namespace palomire::e2e {

inline constexpr std::string_view kTokenCookie = "palomire_bridge";
inline constexpr std::string_view kBridgePath = "/__bridge";
inline constexpr std::string_view kClientScriptPath = "/__harness/bridge.js";

// A request's headers as the guard reads them (empty when absent).
struct RequestHeaders {
  std::string_view host;
  std::string_view origin;
  std::string_view fetch_site;  // Sec-Fetch-Site
  std::string_view cookie;
};

// Why a request is refused, or empty when it may pass. `websocket` tells an upgrade to the bridge.
std::string refusal(const RequestHeaders& headers, bool websocket, std::string_view own_host,
                    std::string_view token);

// The page's index.html with the bridge client script loaded before any of the page's scripts.
std::string with_client_script(std::string_view index_html);

class PageServer {
 public:
  struct Handlers {
    // A page opened the bridge; any earlier page's connection is closed first. Runs on the
    // server's thread.
    std::function<void()> page_connected;
    // One text message of the page, on the server's thread.
    std::function<void(std::string message)> page_message;
    // One refused request, for the test's record.
    std::function<void(std::string_view target, std::string_view reason)> refused;
  };

  // Listens on 127.0.0.1 at an ephemeral port at once; serve() starts the thread.
  PageServer(std::span<const platform::shell::EmbeddedAsset> assets, std::string client_script,
             std::string token, Handlers handlers);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  void serve();
  // Sends one text message to the connected page; dropped when none is connected. Any thread.
  void send(std::string message);
  void stop();

  // Named by the connection classes of page_server.cpp.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace palomire::e2e
