// The developer session's creation from a signed-in account and its action URLs.
#include <cstdlib>

#include <gtest/gtest.h>

#include "corvane/auth/apple_account.hpp"
#include "corvane/dev/developer_session.hpp"
#include "corvane/tests/failure.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;

// The data is optional so that a test can leave it out or fill it with a value of the wrong type;
// the rest of the account stays the same.
AppleAccount signed_in(std::optional<Dictionary> spd) {
  AppleAccount account;
  account.email = "user@example.com";
  account.client = std::make_shared<const GrandSlamClient>(
      "info", "agent", Dictionary{}, std::make_shared<const platform::http::Client>(), "https://gsa.example");
  account.spd = std::move(spd);
  return account;
}

TEST(DeveloperSessionCreation, TakesTheAdsidFromTheServerProvidedData) {
  const AppleAccount account = signed_in(Dictionary{{"adsid", "001122-05-adsid"}, {"GsIdmsToken", "t"}});
  DeveloperSession session = new_developer_session(account, account.anisette, AppToken{"token", 1, 2});
  EXPECT_EQ(session.adsid(), "001122-05-adsid");
  EXPECT_EQ(session.token().token, "token");
  // Comparing addresses shows that the session uses the account's own client object and not a
  // copy.
  EXPECT_EQ(&session.client(), account.client.get());

  // Absent data and a badly typed entry fail with different messages. The integer 5 under adsid is
  // reported as a missing string.
  EXPECT_EQ(failure([] { new_developer_session(signed_in(std::nullopt), {}, AppToken{}); }),
            "SPD not available, cannot get adsid");
  EXPECT_EQ(failure([] {
              new_developer_session(signed_in(Dictionary{{"adsid", 5}}), {}, AppToken{});
            }),
            "Plist missing string for key 'adsid'");
}

TEST(DeveloperActionUrls, CarryThePlatformSegment) {
  ::setenv("PALOMIRE_DEVELOPER_SERVICES_URL", "https://developer.example", 1);
  // An empty platform yields the same URL as Ios; the other two change just the segment before the
  // action name.
  const std::pair<std::optional<DevPlatform>, std::string_view> cases[] = {
      {std::nullopt, "https://developer.example/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA"},
      {DevPlatform::Ios,
       "https://developer.example/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA"},
      {DevPlatform::Tvos,
       "https://developer.example/services/QH65B2/tvos/listDevices.action?clientId=XABBG36SBA"},
      {DevPlatform::Watchos,
       "https://developer.example/services/QH65B2/watchos/listDevices.action?clientId=XABBG36SBA"},
  };
  for (const auto& [platform, url] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(developer_action_url("listDevices", platform), url);
  }
  // Leaving the platform argument out drops the segment, unlike passing an empty optional, which
  // gives ios.
  EXPECT_EQ(developer_action_url("listTeams"),
            "https://developer.example/services/QH65B2/listTeams.action?clientId=XABBG36SBA");
  ::unsetenv("PALOMIRE_DEVELOPER_SERVICES_URL");
  // With the variable unset the default host is used, so the override must not be cached from the
  // calls above.
  EXPECT_TRUE(
      developer_action_url("listTeams").starts_with("https://developerservices2.apple.com/services/"));
}

TEST(DeveloperRequestIds, AreNewRandomVersionFourUuids) {
  const std::string first = random_uuid();
  // 32 hex digits plus 4 hyphens. Index 14 opens the third group and holds the version; index 19
  // opens the fourth, where the variant bits 10xx leave 8, 9, a or b.
  EXPECT_EQ(first.size(), 36U);
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(std::string_view("89ab").find(first[19]), std::string_view::npos);
  for (std::size_t at : {8U, 13U, 18U, 23U}) EXPECT_EQ(first[at], '-');
  for (char c : first) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first;
  EXPECT_NE(first, random_uuid());
}

}  // namespace
}  // namespace corvane
