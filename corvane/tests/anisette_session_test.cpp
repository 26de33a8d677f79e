/*
 * Tests how the provisioning session builds its socket address and how it fails, and what the
 * remote provider answers before anything has been provisioned. No anisette server is needed: an
 * open but silent listener produces the timeout, and the same address after closing produces the
 * refused connection. Failures are told apart by the Report's context texts and by the kind of the
 * WebSocketError inside it.
 */
#include "corvane/anisette/remote_v3/session.hpp"

#include <gtest/gtest.h>

#include "corvane/anisette/remote_v3/provider.hpp"
#include "corvane/auth/grandslam.hpp"
#include "corvane/util/storage.hpp"
#include "platform/http/websocket.hpp"
#include "platform/http/tests/silent_listener.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

using platform::http::testing::SilentListener;

GrandSlamClient client(platform::plist::Dictionary bag) {
  return GrandSlamClient("i", "a", std::move(bag), std::make_shared<const platform::http::Client>(),
                         "https://h");
}

// Both keys are looked up before the socket is opened, so both must be present for a test to get
// as far as connecting.
const platform::plist::Dictionary kBag{{"midStartProvisioning", "https://127.0.0.1:1/start"},
                                       {"midFinishProvisioning", "https://127.0.0.1:1/finish"}};

// The report's context texts, outermost first, along its first children.
std::vector<std::string> lines(const platform::report::Report& report) {
  std::vector<std::string> texts;
  for (const platform::report::Node* node = &report.root(); node != nullptr;
       node = node->children.empty() ? nullptr : node->children.front().get())
    texts.push_back(node->context->text());
  return texts;
}

// Only http and https change, to ws and wss. The ftp address shows that another scheme is kept and
// just gets the path added.
TEST(ProvisioningSession, SocketUrlFollowsTheServerScheme) {
  EXPECT_EQ(provisioning_socket_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("https://ani.example"), "wss://ani.example/v3/provisioning_session");
  EXPECT_EQ(provisioning_socket_url("ftp://x"), "ftp://x/v3/provisioning_session");
}

// The listener never answers, so the 200 ms limit ends the first attempt. A timeout adds a context
// with advice for the user, which is why this report has three levels and the refused connection
// below has two.
TEST(ProvisioningSession, ConnectFailuresNameTheSocket) {
  SilentListener silent;
  AnisetteState state = AnisetteState::fresh();
  try {
    run_provisioning_session(silent.url(), state, client(kBag), 200ms);
    ADD_FAILURE();
  } catch (const platform::report::Report& report) {
    const auto texts = lines(report);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Failed to connect to provisioning socket");
    EXPECT_EQ(texts[1], "Timed out connecting to provisioning socket. Try a different anisette server.");
    EXPECT_EQ(report.find<platform::http::WebSocketError>()->kind,
              platform::http::WebSocketError::Kind::Timeout);
  }
  // From here on the address refuses connections. With a limit of 30 s it must be the refusal, not
  // the timeout, that ends the second attempt.
  silent.close();
  try {
    run_provisioning_session(silent.url(), state, client(kBag), 30s);
    ADD_FAILURE();
  } catch (const platform::report::Report& report) {
    const auto texts = lines(report);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Failed to connect to provisioning socket");
    EXPECT_EQ(report.find<platform::http::WebSocketError>()->kind,
              platform::http::WebSocketError::Kind::Connect);
  }
  // The session gets the state by reference, so a failed run must not leave provisioning data in
  // it.
  EXPECT_FALSE(state.adi_pb);
}

// The error is about the missing key and not about port 1, which shows that the URL bag is checked
// before connecting.
TEST(ProvisioningSession, NeedsBothUrlBagEntries) {
  AnisetteState state = AnisetteState::fresh();
  try {
    run_provisioning_session("http://127.0.0.1:1", state, client({{"midStartProvisioning", "https://x"}}));
    ADD_FAILURE();
  } catch (const platform::report::Report& report) {
    EXPECT_EQ(report.root().context->text(), "Unable to find key in URL bag");
  }
}

TEST(RemoteV3Provider, AsksForProvisioningWithoutAnyRequest) {
  SilentListener silent;
  silent.close();  // nothing listens: any request would fail
  const RemoteV3AnisetteProvider provider(silent.url(), std::make_unique<InMemoryStorage>());
  EXPECT_EQ(provider.fetch_provider_data().kind, HeadersOutcome::Kind::NeedsProvisioning);
  // Unlike the question above, which empty storage can settle, the client info has to come from
  // the server, so this call fails here.
  EXPECT_THROW(provider.provider_client_info(), platform::report::Report);
}

}  // namespace
}  // namespace corvane
