// Devices on the team: listing, registering, and registering only when absent.
#include "corvane/tests/dev_sim/fixture.hpp"

namespace corvane::devsim {
namespace {

// The letters are upper case, which matters below: another test lists the same number in lower
// case to show that devices are matched by exact text.
constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

TEST_F(DevServices, APhoneIsRegisteredOnceUnderItsOwnName) {
  start();
  DeveloperSession developer = session();
  developer.ensure_device_registered(kTeam, kUdid, "Ann's iPhone (2)");
  EXPECT_TRUE(sink_->has("Registering development device", kDevicesTarget));
  const std::vector<json> added = requests_for("addDevice");
  ASSERT_EQ(added.size(), 1U);
  const platform::plist::Dictionary body = body_of(added[0]);
  // Comparing vectors checks order as well as presence: the four envelope keys come first, then
  // the fields of this action in the order they were added.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale",
                                                     "teamId", "name", "deviceNumber"}));
  EXPECT_EQ(*body.find("name")->as_string(), "Ann's iPhone (2)");
  EXPECT_EQ(*body.find("deviceNumber")->as_string(), kUdid);

  // The device is looked up by its number and not by its name, so a new name neither sends a
  // second addDevice nor renames the entry. The list below still holds the first name.
  developer.ensure_device_registered(kTeam, kUdid, "Another name");
  EXPECT_TRUE(sink_->has("Device is a development device", kDevicesTarget));
  EXPECT_EQ(requests_for("addDevice").size(), 1U);
  const std::vector<DeveloperDevice> devices = developer.list_devices(kTeam);
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0].name, "Ann's iPhone (2)");
  expect_clean_envelopes();
}

TEST_F(DevServices, AUdidOfAnotherCaseIsAddedAndAKnownOneAccepted) {
  start({{"devices", json::array({{{"deviceNumber", "00008030-001a2b3c4d5e6f70"}, {"name", "Old"}}})}});
  DeveloperSession developer = session();
  // The lower-case entry is no match for kUdid, so addDevice is sent and the simulator refuses it
  // as a duplicate. ensure_device_registered takes that one refusal as success and logs it instead
  // of throwing.
  developer.ensure_device_registered(kTeam, kUdid, "Phone");
  EXPECT_EQ(requests_for("addDevice").size(), 1U);  // the listed number differs in case
  EXPECT_TRUE(sink_->has("Device already registered on team", kDevicesTarget));
  // add_device itself fails with the service's code.
  const platform::report::Report report = failure_of([&] { developer.add_device(kTeam, "Phone", kUdid); });
  EXPECT_EQ(chain(report).at(0), "Failed to add developer device");
  EXPECT_EQ(report.find<SideloadError>()->code(), kDeviceExistsCode);
}

// A refusal that still describes the device is a failure of add_device, and so counts as known.
TEST_F(DevServices, AKnownDeviceRefusalWithARecordIsStillARefusal) {
  // Just addDevice is canned. listDevices still answers from the simulator's own list, which lacks
  // kUdid, so the ensure call below does reach the refusal.
  start({{"canned",
          {{"addDevice",
            {{"reply", {{"resultCode", 35}, {"userString", "Exists"}, {"device", {{"deviceNumber", kUdid}}}}}}}}}});
  DeveloperSession developer = session();
  EXPECT_EQ(failure_chain([&] { developer.add_device(kTeam, "Phone", kUdid); }),
            (std::vector<std::string>{"Failed to add developer device", "Developer error 35: Exists"}));
  developer.ensure_device_registered(kTeam, kUdid, "Phone");
  EXPECT_TRUE(sink_->has("Device already registered on team", kDevicesTarget));
}

TEST_F(DevServices, AnotherRefusalOrABrokenListFailsTheRegistration) {
  // Code 3 is not the "already exists" code, so ensure_device_registered passes the add_device
  // failure on unchanged, with no context line of its own.
  start({{"canned",
          {{"addDevice", {{"reply", {{"resultCode", 3}, {"userString", "Device limit reached"}}}}}}}});
  DeveloperSession developer = session();
  EXPECT_EQ(failure_chain([&] { developer.ensure_device_registered(kTeam, kUdid, "Phone"); }),
            (std::vector<std::string>{"Failed to add developer device",
                                      "Developer error 3: Device limit reached"}));

  // Each start() replaces the server and its record, so the empty record checked below speaks for
  // this session alone. A session takes its endpoint when it is made, so it has to be created
  // after start().
  start();
  DeveloperSession unwritable = session();
  // XML 1.0 has no way to carry the character U+0001, so the body cannot be written and the call
  // fails before anything is sent.
  const std::vector<std::string> control =
      failure_chain([&] { unwritable.add_device(kTeam, "Phone\x01", kUdid); });
  ASSERT_EQ(control.size(), 2U);
  EXPECT_EQ(control[0], "Failed to add developer device");
  EXPECT_TRUE(control[1].starts_with("Plist parse error: ")) << control[1];
  EXPECT_TRUE(record().empty());

  // One entry without a deviceNumber fails the whole listing instead of being skipped. The [0] in
  // the last line is that entry's index in the array.
  start({{"canned",
          {{"listDevices",
            {{"reply", {{"resultCode", 0}, {"devices", json::array({{{"name", "No number"}}})}}}}}}}});
  DeveloperSession broken = session();
  const std::vector<std::string> lines =
      failure_chain([&] { broken.ensure_device_registered(kTeam, kUdid, "Phone"); });
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "Failed to list developer devices");
  EXPECT_EQ(lines[1], "Failed to extract developer request result");
  EXPECT_EQ(lines[2],
            "Failed to deserialize plist struct for key 'devices': missing field `deviceNumber` at [0]");
  // A failed listing ends the registration: without knowing what is on the team, no addDevice is
  // attempted.
  EXPECT_TRUE(requests_for("addDevice").empty());

  // A reply with code 0 but no devices key is an error, not an empty team.
  start({{"canned", {{"listDevices", {{"reply", {{"resultCode", 0}}}}}}}});
  DeveloperSession missing = session();
  EXPECT_EQ(failure_chain([&] { missing.ensure_device_registered(kTeam, kUdid, "Phone"); }),
            (std::vector<std::string>{"Failed to list developer devices",
                                      "Failed to extract developer request result",
                                      "Plist missing dictionary for key 'devices'"}));
}

}  // namespace
}  // namespace corvane::devsim
