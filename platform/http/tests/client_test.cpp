#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include "platform/http/error.hpp"
#include "platform/http/tests/silent_listener.hpp"
#include "platform/report/report.hpp"

namespace platform::http {
namespace {

using platform::http::testing::SilentListener;

// A server that accepts the connection and then never sends a byte must not hang the caller.
TEST(HttpClient, SilentServerEndsTheRequestWithAClearError) {
  SilentListener listener;
  ClientOptions options;
  options.low_speed_time = std::chrono::seconds(1);
  const Client client(std::move(options));
  try {
    client.send(Client::request("GET", listener.url() + "/x"));
    ADD_FAILURE() << "answered";
  } catch (const report::Report& report) {
    const auto* error = report.find<HttpError>();
    ASSERT_NE(error, nullptr) << report.text();
    EXPECT_EQ(error->message, "error sending request for url (" + listener.url() + "/x)");
    std::string causes;
    for (const std::string& cause : error->causes) causes += cause + "\n";
    EXPECT_NE(causes.find("too slow"), std::string::npos) << causes;
  }
}

}  // namespace
}  // namespace platform::http
