// Device selection against the simulated phone (tests/sim/phone): the pairing file read with Wi-Fi
// switched on, cancellation, quick reselection and deselection.
#include "src/pairing/selection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/plist/codec.hpp"
#include "src/tests/support/pairing_fixture.hpp"
#include "tethra/pairing_file.hpp"

namespace palomire {
namespace {

using nlohmann::json;
using platform::plist::Dictionary;
using platform::plist::Value;
using testing::app_error_of;
using testing::requests;

// Each phone stands for one path through the selection. UDID-OLD is the plain case below 17.4, and
// the delay of 3600 on UDID-SLOW keeps its pair-record read pending until a test cancels it. The
// others refuse one of the two Wi-Fi settings or have no pair record.
const json kPhones = {
    {"phones",
     {{{"udid", "UDID-OLD"}, {"device_id", 1}, {"name", "Old"}, {"version", "17.3.1"}},
      {{"udid", "UDID-NEW"}, {"device_id", 2}, {"name", "New"}, {"version", "17.4"}},
      {{"udid", "UDID-SLOW"},
       {"device_id", 3},
       {"name", "Slow"},
       {"version", "16.7.2"},
       {"pair_record_delay", 3600}},
      {{"udid", "UDID-NOWIFI"},
       {"device_id", 4},
       {"version", "17.0"},
       {"setvalue_errors", {{"EnableWifiConnections", "MissingValue"}}}},
      {{"udid", "UDID-NODEBUG"},
       {"device_id", 5},
       {"version", "17.0"},
       {"setvalue_errors", {{"EnableWifiDebugging", "GetProhibited"}}}},
      {{"udid", "UDID-UNPAIRED"}, {"device_id", 6}, {"version", "17.0"}, {"pair_record", "missing"}}}}};

DeviceInfo info(std::string udid, std::uint32_t id, std::string version) {
  // The order of the members matters: a braced list is evaluated left to right, so the name is
  // built from udid before udid is moved away.
  return DeviceInfo{"Phone " + udid, id, std::move(udid), "USB", std::move(version)};
}

const DeviceInfo kOld = info("UDID-OLD", 1, "17.3.1");
const DeviceInfo kSlow = info("UDID-SLOW", 3, "16.7.2");

// The app, with its selected device and cancel token, is made anew for each test, while the
// simulator is reached through the static sim_. Helpers that look at the simulator's request log
// therefore have to allow for requests that are already in it.
class Selection : public testing::PhoneSuite<&kPhones> {
 protected:
  void select(std::optional<DeviceInfo> device) {
    set_selected_device(app_.handle, app_.devices(), app_.cancels(), std::move(device));
  }
  // Starts a selection of the slow phone and returns once its pair-record read is waiting.
  std::future<void> start_slow_selection() {
    // The count is taken before the thread starts. Waiting for a rise, and not for a first read,
    // keeps a read logged earlier from ending the wait too soon.
    const auto before = reads_of("UDID-SLOW");
    auto running = std::async(std::launch::async, [this] { select(kSlow); });
    testing::wait_until([&] { return reads_of("UDID-SLOW") > before; });
    // The future comes from std::async, so its destructor blocks until select() returns. A test
    // that starts a slow selection has to cancel it, or it hangs on the simulated delay.
    return running;
  }
  static std::size_t reads_of(const std::string& udid) {
    std::size_t count = 0;
    for (const Dictionary& request : requests(*sim_, "usbmuxd", udid)) {
      const Value* id = request.find("PairRecordID");
      // Requests to usbmuxd that carry no PairRecordID give a null pointer and are passed over.
      if (id != nullptr && *id == Value(udid)) ++count;
    }
    return count;
  }
  // The phone's record as the simulator stores it, in the XML form the selection keeps.
  static std::vector<std::uint8_t> expected_pairing_file(const std::string& udid) {
    std::ifstream file(sim_->pair_record(udid), std::ios::binary);
    const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)), {});
    // The stored bytes go through the library's reader and writer and are then written as XML, so
    // the comparison does not depend on the format the simulator keeps on disk.
    const auto bytes = tethra::pairing_file_to_bytes(tethra::pairing_file_from_bytes(stored));
    const std::string xml = platform::plist::write_xml(platform::plist::parse(bytes));
    return {xml.begin(), xml.end()};
  }

  testing::TestApp app_;
};

TEST(VersionBelow, ComparesMajorAndMinor) {
  struct Case {
    std::string_view version;
    bool below;
  };
  // Parts are compared as numbers, so 17.10 is not below 17.4 although it sorts lower as text. A
  // missing or unreadable minor counts as low: 17 and 17.a are below. Text after the minor does
  // not matter, as in 17.4beta and 17.4.x.9. The major has a 32-bit limit: 4294967295 is still
  // read, while 4294967296 is one too many and ends up below, like the empty string.
  const Case cases[] = {{"17.4", false},     {"17.4.1", false}, {"17.10", false},       {"18.0", false},
                        {"17.4beta", false}, {"17.3.1", true},  {"17", true},           {"16.7.2", true},
                        {"", true},          {"beta", true},    {"4294967296.1", true}, {"4294967295", false},
                        {"17.4.x.9", false}, {"17.a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(is_version_below(c.version, 17, 4), c.below);
  }
}

TEST_F(Selection, PhoneBelow174GetsItsLockdownRecordWithWifiSwitchedOn) {
  select(kOld);
  const auto selected = app_.devices().copy();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->info, kOld);
  // Besides switching on Wi-Fi, the selection has to keep the record itself, byte for byte in the
  // expected XML form.
  EXPECT_EQ(selected->pairing_file, expected_pairing_file("UDID-OLD"));
  // Exactly the record's keys, in the record's order.
  const Value value = platform::plist::parse(selected->pairing_file);
  std::vector<std::string> keys;
  for (const auto& [key, item] : *value.as_dictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate",
                                            "RootPrivateKey", "RootCertificate", "SystemBUID", "HostID",
                                            "EscrowBag", "WiFiMACAddress", "UDID"}));
  std::vector<std::string> set;
  for (const Dictionary& request : requests(*sim_, "lockdown", "UDID-OLD")) {
    // The lockdown log also holds the session's other requests, so everything but SetValue is
    // skipped.
    if (*request.find("Request") != Value("SetValue")) continue;
    EXPECT_EQ(*request.find("Domain"), Value("com.apple.mobile.wireless_lockdown"));
    EXPECT_EQ(*request.find("Value"), Value(true));
    set.push_back(*request.find("Key")->as_string());
  }
  // The order is part of the check. Debugging is the setting that must succeed, and asking for it
  // first means a refusal ends the selection before connections are touched.
  EXPECT_EQ(set, (std::vector<std::string>{"EnableWifiDebugging", "EnableWifiConnections"}));
  // A finished selection takes its cancel token away again, so a later cancel_pairing() finds
  // nothing to act on.
  EXPECT_FALSE(app_.cancels().copy().has_value());
}

// EnableWifiConnections is optional: when the phone refuses it, the device is still selected and
// one warning is logged. EnableWifiDebugging is not, as the next test shows.
TEST_F(Selection, RefusedWifiConnectionsOnlyWarn) {
  testing::LogCapture log("palomire_setup_lib::pairing", platform::log::Level::Warn);
  select(info("UDID-NOWIFI", 4, "17.0"));
  EXPECT_TRUE(app_.devices().copy().has_value());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("Could not enable Wi-Fi connections: ")) << log.messages()[0];
}

// Three selections fail at different stages: switching on debugging, reading the pair record and
// finding the device. The selected device is replaced only on success, so UDID-OLD must survive
// all of them.
TEST_F(Selection, FailuresLeaveThePreviousSelection) {
  select(kOld);
  const auto before = app_.devices().copy();
  EXPECT_EQ(app_error_of([&] { select(info("UDID-NODEBUG", 5, "17.0")); }),
            AppError::lockdown_pairing("Failed to enable wifi debugging", "this request was prohibited"));
  std::vector<std::string> set;
  for (const Dictionary& request : requests(*sim_, "lockdown", "UDID-NODEBUG"))
    if (*request.find("Request") == Value("SetValue")) set.push_back(*request.find("Key")->as_string());
  // A single key shows that the failed selection stopped at the refusal and did not go on to
  // EnableWifiConnections.
  EXPECT_EQ(set, std::vector<std::string>{"EnableWifiDebugging"});

  const AppError unpaired = app_error_of([&] { select(info("UDID-UNPAIRED", 6, "17.0")); });
  EXPECT_EQ(unpaired.kind(), AppError::Kind::LockdownPairing);
  EXPECT_EQ(unpaired.first(), "Failed to get pairing record for device");

  // No phone in kPhones has this udid or id 9, so the lookup itself fails.
  EXPECT_EQ(app_error_of([&] { select(info("UDID-GONE", 9, "17.0")); }),
            AppError::device_coms_with_message("Failed to get device", "device not found"));
  EXPECT_EQ(app_.devices().copy(), before);
  EXPECT_FALSE(app_.cancels().copy().has_value());
}

TEST_F(Selection, CancelDuringThePairRecordRead) {
  select(kOld);
  const auto before = app_.devices().copy();
  auto running = start_slow_selection();
  // The token is already published while the pair-record read is waiting; otherwise the slow stage
  // could not be cancelled.
  ASSERT_TRUE(app_.cancels().copy().has_value());
  cancel_pairing(app_.cancels());
  // get() rethrows what select() threw on its thread, and it also waits for that thread, so the
  // checks below see the final state.
  EXPECT_EQ(app_error_of([&] { running.get(); }), AppError::canceled("Pairing"));
  EXPECT_EQ(app_.devices().copy(), before);
  EXPECT_FALSE(app_.cancels().copy().has_value());
  // With nothing running it changes nothing.
  cancel_pairing(app_.cancels());
  EXPECT_FALSE(app_.cancels().copy().has_value());
}

// The second selection runs to its end on this thread while the first still waits for its record.
// The first must then fail as canceled, without replacing the new device or leaving a token
// behind.
TEST_F(Selection, NewerSelectionCancelsTheOlder) {
  auto first = start_slow_selection();
  select(kOld);
  // The older selection is joined before the device is checked, so a late write by it would be
  // noticed.
  EXPECT_EQ(app_error_of([&] { first.get(); }), AppError::canceled("Pairing"));
  ASSERT_TRUE(app_.devices().copy().has_value());
  EXPECT_EQ(app_.devices().copy()->info, kOld);
  EXPECT_FALSE(app_.cancels().copy().has_value());
}

TEST_F(Selection, DeselectingCancelsARunningSelection) {
  select(kOld);
  auto running = start_slow_selection();
  // Deselecting needs no phone but still has to cancel the running selection, which could
  // otherwise put a device back after the user cleared it.
  select(std::nullopt);
  EXPECT_EQ(app_error_of([&] { running.get(); }), AppError::canceled("Pairing"));
  EXPECT_FALSE(app_.devices().copy().has_value());
  EXPECT_FALSE(app_.cancels().copy().has_value());
  select(std::nullopt);  // nothing selected, nothing running
  EXPECT_FALSE(app_.devices().copy().has_value());
}

TEST_F(Selection, UnreachableUsbmuxdChangesNothing) {
  select(kOld);
  const auto before = app_.devices().copy();
  auto running = start_slow_selection();
  // The running selection's token is kept to show later that the failed attempt neither replaced
  // nor cancelled it.
  const auto token = app_.cancels().copy();
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (sim_->scratch() / "nobody.sock").string()).c_str(), 1);
  const AppError error = app_error_of([&] { select(kOld); });
  EXPECT_EQ(error.kind(), AppError::Kind::Usbmuxd);
  EXPECT_EQ(error.first(), "Failed to connect to usbmuxd");
  // Connecting to usbmuxd comes before taking over from the running selection. With the opposite
  // order, a failed connection would already have cancelled work that could still succeed.
  EXPECT_EQ(app_.cancels().copy(), token);
  EXPECT_FALSE(token->cancelled());
  // The slow selection is still alive at this point and must be cancelled, or get() would wait out
  // its delay.
  cancel_pairing(app_.cancels());
  EXPECT_EQ(app_error_of([&] { running.get(); }), AppError::canceled("Pairing"));
  EXPECT_EQ(app_.devices().copy(), before);
}

}  // namespace
}  // namespace palomire
