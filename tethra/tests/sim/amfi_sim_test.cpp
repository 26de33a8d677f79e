// The AMFI client against the simulated phone (tests/sim/phone/amfi.py).
#include "tethra/services/amfi.hpp"

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "tethra/error.hpp"
#include "tethra/provider.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/phone_suite.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace tethra {
namespace {

using nlohmann::json;
using tethra::testing::error_of;

// Asks simulated phones to reveal the developer mode option and checks what the client makes of
// each reply and what the phone recorded. Each phone entry fixes one kind of answer or transport,
// and a test picks it by id and udid. The phones share one simulator, so the records are filtered
// by udid before they are counted, and each test has phones of its own to keep those counts exact.
const json kPhones = {
    {"phones",
     {{{"udid", "AMFI-OK"}, {"device_id", 1}},
      {{"udid", "AMFI-FALSE"}, {"device_id", 2}, {"amfi_reply", {{"success", false}}}},
      {{"udid", "AMFI-ERROR"}, {"device_id", 3}, {"amfi_reply", {{"Error", "DeviceLocked"}}}},
      {{"udid", "AMFI-NOKEY"}, {"device_id", 4}, {"amfi_reply", {{"status", "done"}}}},
      {{"udid", "AMFI-PLAIN"}, {"device_id", 5}, {"service_ssl", false}},
      {{"udid", "AMFI-CLOSE"}, {"device_id", 6}, {"amfi_close", true}}}}};

class AmfiSim : public testing::PhoneSuite<&kPhones> {
 protected:
  static UsbmuxdProvider provider(std::uint32_t id, std::string udid) {
    return UsbmuxdProvider(usbmuxd::usbmuxd_socket_address(), id, std::move(udid), id, "Palomire");
  }

  // The connection records and request bodies AMFI received from one phone.
  static std::vector<json> records_of(const std::string& service, const std::string& udid) {
    std::vector<json> out;
    // value() falls back to an empty string for a record without a phone; operator[] on a const
    // json must not be used with a missing key.
    for (const json& entry : sim_->records(service))
      if (entry.value("phone", "") == udid) out.push_back(entry);
    return out;
  }
};

TEST_F(AmfiSim, RevealSendsActionZeroOverTls) {
  auto client = services::AmfiClient::connect(provider(1, "AMFI-OK"));
  client.reveal_developer_mode_option();

  const auto connections = records_of("amfi_connection", "AMFI-OK");
  // This has to be an ASSERT, since the next line indexes the first record.
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]["tls"].get<bool>());
  const auto requests = records_of("amfi", "AMFI-OK");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = platform::plist::parse_xml(requests[0]["body"].get<std::string>());
  const platform::plist::Dictionary* request = body.as_dictionary();
  ASSERT_NE(request, nullptr);
  // The body is parsed and compared as a whole dictionary, so XML layout does not matter, but any
  // key besides `action` would fail the test.
  EXPECT_EQ(*request, (platform::plist::Dictionary{{"action", 0}}));
}

TEST_F(AmfiSim, AnySuccessKeyCountsEvenFalse) {
  auto client = services::AmfiClient::connect(provider(2, "AMFI-FALSE"));
  EXPECT_NO_THROW(client.reveal_developer_mode_option());
}

TEST_F(AmfiSim, ServiceWithoutSslIsUsedPlain) {
  auto client = services::AmfiClient::connect(provider(5, "AMFI-PLAIN"));
  EXPECT_NO_THROW(client.reveal_developer_mode_option());
  const auto connections = records_of("amfi_connection", "AMFI-PLAIN");
  ASSERT_EQ(connections.size(), 1u);
  // The reply alone would not show which transport was used; the phone's own record does.
  EXPECT_FALSE(connections[0]["tls"].get<bool>());
}

TEST_F(AmfiSim, RefusedOrUnexpectedRepliesAreErrors) {
  struct Case {
    std::uint32_t id;
    std::string udid;
    TethraError error;
  };
  // The first phone sends an Error entry, which is turned into its own error value. The second
  // sends neither `success` nor `Error`, so the missing key itself is reported.
  const Case cases[] = {
      {3, "AMFI-ERROR", TethraError::device_locked()},
      {4, "AMFI-NOKEY", TethraError::unexpected_response(std::string(services::kMissingSuccessKey))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udid);
    // Connecting stays outside error_of, so a failure to connect cannot pass for the expected
    // refusal.
    auto client = services::AmfiClient::connect(provider(c.id, c.udid));
    EXPECT_EQ(error_of([&] { client.reveal_developer_mode_option(); }), c.error);
  }
}

TEST_F(AmfiSim, ClosedConnectionIsASocketError) {
  auto client = services::AmfiClient::connect(provider(6, "AMFI-CLOSE"));
  const TethraError error = error_of([&] { client.reveal_developer_mode_option(); });
  // Only the kind is compared, because how a closed connection shows itself at the socket can
  // vary.
  EXPECT_EQ(error.kind(), TethraError::Kind::Socket) << error.what();
}

}  // namespace
}  // namespace tethra
