// The Developer Mode reveal against the simulated phone's AMFI (tests/sim/phone/amfi.py).
#include "src/sideload/devmode.hpp"

#include <gtest/gtest.h>

#include "src/lib/app_error.hpp"
#include "src/tests/support/pairing_fixture.hpp"
#include "tethra/error.hpp"
#include "tethra/services/amfi.hpp"

namespace palomire {
namespace {

using nlohmann::json;
using testing::app_error_of;
using tethra::TethraError;

// `amfi_reply` replaces the service's usual answer. DEV-GONE, used further down, is left out of
// this list on purpose so that its lookup fails.
const json kPhones = {
    {"phones",
     {{{"udid", "DEV-OK"}, {"device_id", 1}},
      {{"udid", "DEV-FALSE"}, {"device_id", 2}, {"amfi_reply", {{"success", false}}}},
      {{"udid", "DEV-LOCKED"}, {"device_id", 3}, {"amfi_reply", {{"Error", "DeviceLocked"}}}},
      {{"udid", "DEV-NOKEY"}, {"device_id", 4}, {"amfi_reply", json::object()}},
      {{"udid", "DEV-PLAIN"}, {"device_id", 5}, {"service_ssl", false}},
      {{"udid", "DEV-REFUSED"}, {"device_id", 6}, {"connect", "refused"}}}}};

// The pairing file stays empty, as these tests only need the UDID to find the phone.
SelectedDevice device(const std::string& udid, std::uint32_t id) {
  return SelectedDevice{DeviceInfo{"Phone", id, udid, "USB", "17.0"}, {}};
}

class RevealDeveloperMode : public testing::PhoneSuite<&kPhones> {};

TEST_F(RevealDeveloperMode, AsksThePhoneOnceWithActionZero) {
  reveal_developer_mode(device("DEV-OK", 1));
  const auto sent = testing::requests(*sim_, "amfi", "DEV-OK");
  ASSERT_EQ(sent.size(), 1u);
  // The whole dictionary is compared, so an extra key in the request would fail as well.
  EXPECT_EQ(sent[0], (platform::plist::Dictionary{{"action", 0}}));
}

TEST_F(RevealDeveloperMode, SucceedsOnAnySuccessKeyWithOrWithoutTls) {
  // DEV-FALSE answers with success set to false and still counts as a success, because only the
  // presence of the key matters. DEV-PLAIN shows that the request also works on a service without
  // TLS.
  for (const auto& [udid, id] :
       std::vector<std::pair<std::string, std::uint32_t>>{{"DEV-FALSE", 2}, {"DEV-PLAIN", 5}}) {
    SCOPED_TRACE(udid);
    EXPECT_NO_THROW(reveal_developer_mode(device(udid, id)));
    EXPECT_EQ(testing::requests(*sim_, "amfi", udid).size(), 1u);
  }
}

TEST_F(RevealDeveloperMode, FailuresNameTheirStep) {
  struct Case {
    std::string udid;
    std::uint32_t id;
    AppError error;
  };
  // The second texts are taken from the library's own errors, so the table follows its wording.
  // The rows stand for a refusal by the phone, an answer without the success key, and a phone that
  // isn't listed, which fails before AMFI is contacted.
  const Case cases[] = {
      {"DEV-LOCKED", 3,
       AppError::device_coms_with_message("Failed to reveal Developer Mode",
                                          TethraError::device_locked().what())},
      {"DEV-NOKEY", 4,
       AppError::device_coms_with_message(
           "Failed to reveal Developer Mode",
           TethraError::unexpected_response(std::string(tethra::services::kMissingSuccessKey)).what())},
      {"DEV-GONE", 9, AppError::device_coms_with_message("Failed to get device", "device not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udid);
    EXPECT_EQ(app_error_of([&] { reveal_developer_mode(device(c.udid, c.id)); }), c.error);
  }
}

TEST_F(RevealDeveloperMode, UnreachableServiceIsAConnectFailure) {
  const AppError error = app_error_of([] { reveal_developer_mode(device("DEV-REFUSED", 6)); });
  EXPECT_EQ(error.kind(), AppError::Kind::DeviceComsWithMessage);
  // Only the first text is fixed, since the second one comes from the failed connection. The empty
  // request list shows that nothing reached AMFI.
  EXPECT_EQ(error.first(), "Failed to connect to AMFI");
  EXPECT_TRUE(testing::requests(*sim_, "amfi", "DEV-REFUSED").empty());
}

}  // namespace
}  // namespace palomire
