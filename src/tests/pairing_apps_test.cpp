// The pairing-aware apps of the selected phone and the lookup of an app by its display name.
#include "src/pairing/installed_apps.hpp"

#include <gtest/gtest.h>

#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

using nlohmann::json;
using platform::plist::Dictionary;
using platform::plist::Value;
using testing::app_error_of;

// An app record as the phone's lookup gives it, cut down to the two keys that matter here.
Value app(std::string_view name) {
  return Dictionary{{"ApplicationType", "User"}, {"CFBundleDisplayName", name}};
}

std::vector<PairingApp> among(std::vector<std::pair<std::string, Value>> apps) {
  return pairing_apps_among({apps.begin(), apps.end()});
}

TEST(PairingApps, NamesAndIdentifiersDecideTheRow) {
  // Taken from the table, so its first row has to be SideStore for the expectation below to hold.
  const std::string sidestore_path(kPairingApps[0].path);
  // For StikDebug the identifier picks the row. "XYZ.com.stik.stikdebug.ABC" contains
  // com.stik.stikdebug, so the app is listed as "StikDebug (Sideloaded)"; "org.example.stik" does
  // not, so it stays "StikDebug". An app already shown under the sideloaded name is listed just
  // when its identifier lacks that part. Other names have to match exactly, blanks and case
  // included.
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, Value>> apps;
    std::vector<PairingApp> listed;
  } cases[] = {
      {"none of the table", {{"com.example.other", app("Other")}}, {}},
      {"table order, whatever the phone's",
       {{"com.example.palomire", app("Palomire")}, {"com.example.sidestore", app("SideStore")}},
       {{"SideStore", "com.example.sidestore", sidestore_path},
        {"Palomire", "com.example.palomire", "rp_pairing_file.plist"}}},
      {"case and blanks count",
       {{"a", app("sidestore")}, {"b", app("SideStore ")}, {"c", app(" Feather")}},
       {}},
      {"StikDebug by its own identifier",
       {{"com.stik.stikdebug", app("StikDebug")}},
       {{"StikDebug (Sideloaded)", "com.stik.stikdebug", "pairingFile.plist"}}},
      {"StikDebug by one containing it",
       {{"XYZ.com.stik.stikdebug.ABC", app("StikDebug")}},
       {{"StikDebug (Sideloaded)", "XYZ.com.stik.stikdebug.ABC", "pairingFile.plist"}}},
      {"StikDebug by another identifier",
       {{"org.example.stik", app("StikDebug")}},
       {{"StikDebug", "org.example.stik", "pairingFile.plist"}}},
      {"shown as the sideloaded row",
       {{"org.example.stik", app("StikDebug (Sideloaded)")}},
       {{"StikDebug (Sideloaded)", "org.example.stik", "pairingFile.plist"}}},
      {"shown as the sideloaded row with the identifier",
       {{"com.stik.stikdebug", app("StikDebug (Sideloaded)")}},
       {}},
      {"apps without a display name are passed over",
       {{"com.example.nameless", Dictionary{{"ApplicationType", "User"}}},
        {"com.example.number", Dictionary{{"CFBundleDisplayName", 7}}},
        {"com.example.odd", Value("not a record")},
        {"com.example.feather", app("Feather")}},
       {{"Feather", "com.example.feather", "pairingFile.plist"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(among(c.apps), c.listed);
  }
  // Two apps of one name: one element, with one of the two identifiers.
  const auto twice = among({{"com.example.one", app("Antrag")}, {"com.example.two", app("Antrag")}});
  // An assertion, as the next lines index the first element.
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_TRUE(twice[0].bundle_id == "com.example.one" || twice[0].bundle_id == "com.example.two");
  // Compares the text, which fixes the key order and the spelling "bundleId" that the page
  // receives.
  EXPECT_EQ(pairing_app_json(twice[0]).dump(),
            R"({"name":"Antrag","bundleId":")" + twice[0].bundle_id + R"(","path":"pairingFile.plist"})");
}

// The first phone lists its apps in another order than the table and adds two that must be left
// out: one without a display name and a system app with a name from the table. The second phone
// answers a lookup with an error.
const json kPhones = {
    {"phones",
     {{{"udid", "UDID-APPS"},
       {"device_id", 1},
       {"apps",
        {{"com.example.palomire", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "Palomire"}}},
         {"com.example.nameless", {{"ApplicationType", "User"}}},
         {"com.example.bye", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "ByeTunes"}}},
         {"com.example.live", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "LiveContainer"}}},
         {"com.apple.feather", {{"ApplicationType", "System"}, {"CFBundleDisplayName", "Feather"}}}}}},
      {{"udid", "UDID-BROKEN"}, {"device_id", 2}, {"lookup_error", "InternalError"}}}}};

// The phones are a template argument given by address, so kPhones has to be an object at namespace
// scope.
class InstalledApps : public testing::PhoneSuite<&kPhones> {
 protected:
  // Both udid and id must be those of an entry in kPhones, or the simulated phone will not be the
  // one meant.
  static SelectedDevice device(std::string udid, std::uint32_t id) {
    return SelectedDevice{DeviceInfo{"Phone", id, std::move(udid), "USB", "17.0"}, {}};
  }
};

TEST_F(InstalledApps, ListsTheSelectedPhonesPairingAppsInTableOrder) {
  DeviceState state;
  state.replace(device("UDID-APPS", 1));
  // The phone lists Palomire, ByeTunes and LiveContainer in that order; the result turns them
  // round to follow the table.
  EXPECT_EQ(installed_pairing_apps(state),
            (std::vector<PairingApp>{{"LiveContainer", "com.example.live",
                                      "SideStore/Documents/ALTPairingFile.mobiledevicepairing"},
                                     {"ByeTunes", "com.example.bye", "pairing file/pairingFile.plist"},
                                     {"Palomire", "com.example.palomire", "rp_pairing_file.plist"}}));
  // The records may hold several requests, so the last one is compared. It shows that the phone
  // itself is asked for user apps, which keeps the system app Feather out.
  const auto lookups = testing::requests(*sim_, "installation_proxy", "UDID-APPS");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.back(),
            (Dictionary{{"Command", "Lookup"}, {"ClientOptions", Dictionary{{"ApplicationType", "User"}}}}));
}

TEST_F(InstalledApps, FailuresNameTheirStep) {
  const std::size_t records = sim_->records().size();
  DeviceState empty;
  EXPECT_EQ(app_error_of([&] { installed_pairing_apps(empty); }), AppError::no_device_selected());
  // Without a selected device the call must fail before it talks to a phone, so the simulator's
  // record count may not change.
  EXPECT_EQ(sim_->records().size(), records);
  DeviceState broken;
  broken.replace(device("UDID-BROKEN", 2));
  // The phone's "InternalError" comes out as the second part of the message, behind the step that
  // failed.
  EXPECT_EQ(app_error_of([&] { installed_pairing_apps(broken); }),
            AppError::device_coms_with_message("Failed to get installed apps", "internal error: No context"));
}

TEST_F(InstalledApps, FindsAUserAppByItsExactDisplayName) {
  const SelectedDevice phone = device("UDID-APPS", 1);
  EXPECT_EQ(find_installed_app_bundle_id(phone, "Palomire"), "com.example.palomire");
  // Another case or a trailing blank is no match, and a name that is not found gives an empty
  // result rather than an error.
  EXPECT_EQ(find_installed_app_bundle_id(phone, "palomire"), std::nullopt);
  EXPECT_EQ(find_installed_app_bundle_id(phone, "Palomire "), std::nullopt);
  EXPECT_EQ(find_installed_app_bundle_id(phone, "Feather"), std::nullopt);  // a system app
}

}  // namespace
}  // namespace palomire
