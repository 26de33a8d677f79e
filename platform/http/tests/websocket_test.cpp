/*
 * Checks which error kind WebSocket::connect reports when a connection cannot be made. Each test
 * feeds failure_kind a URL and a time limit and compares the kind it digs out of the thrown
 * report; the peers are loopback listeners.
 */
#include "platform/http/websocket.hpp"

#include <gtest/gtest.h>

#include "platform/http/tests/silent_listener.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

using platform::http::testing::SilentListener;

WebSocketError::Kind failure_kind(const std::string& url, std::chrono::milliseconds limit) {
  try {
    WebSocket::connect(url, limit);
  } catch (const report::Report& report) {
    const auto* error = report.find<WebSocketError>();
    if (error != nullptr) return error->kind;
    ADD_FAILURE() << report.text();
  }
  ADD_FAILURE() << "connected";
  // Reached after a failure has already been recorded; Io is a kind that none of these tests
  // expects.
  return WebSocketError::Kind::Io;
}

TEST(WebSocketConnect, TimesOutWhenTheHandshakeNeverCompletes) {
  SilentListener listener;
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    // Under ws the silent peer withholds the upgrade reply, under wss already the TLS handshake,
    // so both waits must obey the limit.
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port()) + "/v3/x";
    EXPECT_EQ(failure_kind(url, std::chrono::milliseconds(200)), WebSocketError::Kind::Timeout);
  }
}

TEST(WebSocketConnect, RefusedConnectionIsAConnectError) {
  SilentListener listener;
  const int port = listener.port();
  listener.close();
  // The generous limit keeps a timeout from standing in for the refusal.
  EXPECT_EQ(failure_kind("ws://127.0.0.1:" + std::to_string(port) + "/", std::chrono::seconds(30)),
            WebSocketError::Kind::Connect);
}

TEST(WebSocketConnect, RefusesUrlsItCannotUse) {
  for (const char* url :
       {"http://127.0.0.1/", "ws://", "ws://host:99999/", "ws://user@host/", "ws://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure_kind(url, std::chrono::seconds(1)), WebSocketError::Kind::InvalidUrl);
  }
}

}  // namespace
}  // namespace platform::http
