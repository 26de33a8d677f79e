// Selecting a phone on iOS 17.4 or later against the simulated phone: it pairs remotely once,
// keeps the record and merges it into the selected pairing file; later selections reuse it.
// Runs as its own test program so that the pairing storage lives in a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "platform/config/paths.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"
#include "src/device/device.hpp"
#include "src/pairing/pairing_storage.hpp"
#include "src/pairing/remote_preparation.hpp"
#include "src/pairing/selection.hpp"
#include "src/tests/support/pairing_fixture.hpp"
#include "tethra/remote_pairing/record.hpp"

namespace palomire {
namespace {

using nlohmann::json;
using platform::plist::Value;
using testing::app_error_of;

// The simulator's script for the four phones. Phones 1 and 3 set no consent behaviour and pair
// straight through, phone 2 holds the pairing at the consent step, and phone 4 refuses with a
// reason that has to turn up in the error. The DeviceInfo constants below repeat each udid, id,
// name and version, so a change here needs the same change there.
const json kPhones = {{"phones",
                       {{{"udid", "UDID-RP-ONE"}, {"device_id", 1}, {"name", "One"}, {"version", "17.4"}},
                        {{"udid", "UDID-RP-WAIT"},
                         {"device_id", 2},
                         {"name", "Waits"},
                         {"version", "18.1"},
                         {"remote_pairing", {{"consent", "wait"}}}},
                        {{"udid", "UDID-RP-BAD"}, {"device_id", 3}, {"name", "Cached"}, {"version", "17.5"}},
                        {{"udid", "UDID-RP-NO"},
                         {"device_id", 4},
                         {"name", "Refuses"},
                         {"version", "17.4.1"},
                         {"remote_pairing", {{"consent", "refuse"}, {"reject_reason", "Declined"}}}}}}};

// Takes the udid first, while DeviceInfo starts with the name. The two are both strings, so a swap
// would still compile. The connection type is fixed to "USB".
DeviceInfo info(std::string udid, std::uint32_t id, std::string version, std::string name) {
  return DeviceInfo{std::move(name), id, std::move(udid), "USB", std::move(version)};
}

const DeviceInfo kOne = info("UDID-RP-ONE", 1, "17.4", "One");
const DeviceInfo kWait = info("UDID-RP-WAIT", 2, "18.1", "Waits");
const DeviceInfo kBad = info("UDID-RP-BAD", 3, "17.5", "Cached");
const DeviceInfo kNo = info("UDID-RP-NO", 4, "17.4.1", "Refuses");

// The simulated phone's log and the pairing storage outlast a single case, while app_ is new for
// each one. Cases therefore compare handshake counts with a value taken at their start and use
// separate phones where they need a missing or broken record.
class RemotePairingSelection : public testing::PhoneSuite<&kPhones> {
 protected:
  // googletest calls only this function, which hides the one in the base class, so the base set-up
  // has to be called by name.
  static void SetUpTestSuite() {
    // The storage folder of this program (set by its test registration) starts empty.
    std::filesystem::remove_all(platform::config::app_data_dir());
    testing::PhoneSuite<&kPhones>::SetUpTestSuite();
  }

  // Selecting std::nullopt clears the selection. A failed selection throws an AppError, which the
  // cases catch through app_error_of.
  void select(std::optional<DeviceInfo> device) {
    set_selected_device(app_.handle, app_.devices(), app_.cancels(), std::move(device));
  }
  // Counts over the whole run of the suite, not just the current case. An entry without a step
  // reads as an empty one, but each entry needs its "phone" key, as a const json object cannot be
  // indexed with a missing key.
  static std::size_t handshakes(const std::string& udid) {
    std::size_t count = 0;
    for (const json& entry : sim_->records("remote_pairing"))
      if (entry["phone"] == udid && entry.value("step", "") == "handshake") ++count;
    return count;
  }
  // Gives the keys in the order the dictionary holds them, so comparisons also check the order.
  // The root must be a dictionary, otherwise the pointer dereferenced here is null.
  static std::vector<std::string> keys(const std::vector<std::uint8_t>& xml) {
    std::vector<std::string> out;
    const Value value = platform::plist::parse(xml);
    for (const auto& [key, item] : *value.as_dictionary()) out.push_back(key);
    return out;
  }

  testing::TestApp app_;
};

// Has to be the first case that selects this phone: the storage lasts from case to case, and with
// a record already there no handshake would follow and the count would stay at its old value.
TEST_F(RemotePairingSelection, PairsOnceAndReusesTheStoredRecord) {
  testing::LogCapture log(std::string(kPairingTarget), platform::log::Level::Info);
  const std::size_t before = handshakes("UDID-RP-ONE");
  select(kOne);
  const auto first = app_.devices().copy();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->info, kOne);
  // The comparison covers the order too: the ten lockdown entries come first, and the four
  // remote-pairing entries from public_key on are added behind them.
  EXPECT_EQ(
      keys(first->pairing_file),
      (std::vector<std::string>{"DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
                                "RootCertificate", "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress",
                                "UDID", "public_key", "private_key", "identifier", "alt_irk"}));
  EXPECT_EQ(handshakes("UDID-RP-ONE"), before + 1);
  // Wi-Fi use was switched on before, as for any phone.
  std::size_t set = 0;
  for (const platform::plist::Dictionary& request : testing::requests(*sim_, "lockdown", "UDID-RP-ONE"))
    if (*request.find("Request") == Value("SetValue")) ++set;
  EXPECT_EQ(set, 2u);
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Generating new RPPairing for device One"),
            messages.end());

  // The stored record is the one merged into the pairing file.
  const auto stored = pairing_storage().get_stored_rppairing("rppairing1.1_file_UDID-RP-ONE");
  ASSERT_TRUE(stored.has_value());
  const Value record = platform::plist::parse(*stored);
  const Value merged = platform::plist::parse(first->pairing_file);
  // Checked in one direction only, because the merged file also holds the lockdown entries, which
  // the record does not have.
  for (const auto& [key, value] : *record.as_dictionary())
    EXPECT_EQ(*merged.as_dictionary()->find(key), value) << key;
  // A version 3 UUID is computed from a name, so the same host name gives the same identifier each
  // time and the expected value can be worked out here.
  const std::string host = pairing_storage().get_pairing_hostname("UDID-RP-ONE");
  EXPECT_EQ(*record.as_dictionary()->find("identifier"),
            Value(tethra::remote_pairing::uuid_v3_dns(tethra::remote_pairing::as_bytes(host))));

  // A second selection asks the phone nothing and gives the same file.
  select(std::nullopt);
  select(kOne);
  EXPECT_EQ(handshakes("UDID-RP-ONE"), before + 1);
  EXPECT_EQ(app_.devices().copy()->pairing_file, first->pairing_file);
}

// The selection blocks while the phone waits for consent, so it runs on a second thread and the
// case cancels it from this one. The earlier selection of phone 1 must survive, and no record may
// be left for phone 2.
TEST_F(RemotePairingSelection, CancelDuringConsentStoresNothing) {
  select(kOne);
  const auto before = app_.devices().copy();
  auto running = std::async(std::launch::async, [this] { select(kWait); });
  // Cancelling only after the phone has logged the waiting step makes sure that the cancel hits a
  // pairing under way and not one that has yet to start.
  testing::wait_until([] {
    for (const json& entry : sim_->records("remote_pairing"))
      if (entry["phone"] == "UDID-RP-WAIT" && entry.value("step", "") == "awaiting_consent") return true;
    return false;
  });
  cancel_pairing(app_.cancels());
  // get() rethrows on this thread what the selection threw on the other.
  EXPECT_EQ(app_error_of([&] { running.get(); }), AppError::canceled("Pairing"));
  EXPECT_EQ(app_.devices().copy(), before);
  EXPECT_FALSE(pairing_storage().get_stored_rppairing("rppairing1.1_file_UDID-RP-WAIT").has_value());
}

TEST_F(RemotePairingSelection, UnreadableStoredRecordIsReplaced) {
  const std::string key = "rppairing1.1_file_UDID-RP-BAD";
  const std::string junk = "not a property list";
  // Planted before the selection, so that a record is found under the phone's key but cannot be
  // parsed.
  pairing_storage().store_rppairing(key, std::vector<std::uint8_t>(junk.begin(), junk.end()));
  // Captured from Warn upwards, which keeps out the Info message about generating a record and
  // leaves exactly one message to check.
  testing::LogCapture log(std::string(kPairingTarget), platform::log::Level::Warn);
  const std::size_t before = handshakes("UDID-RP-BAD");
  select(kBad);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("Cached RPPairing is invalid for device Cached, regenerating: "))
      << log.messages()[0];
  const auto stored = pairing_storage().get_stored_rppairing(key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(platform::plist::parse(*stored).as_dictionary(), nullptr);
  EXPECT_EQ(handshakes("UDID-RP-BAD"), before + 1);
}

// The word after the colon is the reject_reason from the script, so the phone's own text must come
// through unchanged. As with a cancel, the former selection stays.
TEST_F(RemotePairingSelection, RefusalFailsTheSelectionWithThePhonesReason) {
  select(kOne);
  const auto before = app_.devices().copy();
  EXPECT_EQ(app_error_of([&] { select(kNo); }), AppError::remote_pairing("Pairing rejected: Declined"));
  EXPECT_EQ(app_.devices().copy(), before);
  EXPECT_FALSE(pairing_storage().get_stored_rppairing("rppairing1.1_file_UDID-RP-NO").has_value());
}

// Keeps values in memory but refuses to store remote-pairing records.
class RecordRefusingStorage final : public corvane::SideloadStorage {
 public:
  // Only keys with the record prefix are refused. Everything else is stored as usual, so the
  // failure can come only from writing the record itself.
  void store(std::string_view key, std::string_view value) override {
    if (key.starts_with(kRpPairingKeyPrefix)) throw platform::report::Report(std::string("disk full"));
    values_[std::string(key)] = std::string(value);
  }
  std::optional<std::string> retrieve(std::string_view key) override {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void remove(std::string_view key) override { values_.erase(std::string(key)); }

 private:
  std::map<std::string, std::string> values_;
};

// The lockdown value is a proper dictionary and the token is not cancelled, which leaves the
// storage as the cause. The error carries the message of the failed step first, not the "disk
// full" from below.
TEST_F(RemotePairingSelection, RecordThatCannotBeStoredFailsThePreparation) {
  PairingStorage storage([] { return false; }, [] { return std::make_unique<RecordRefusingStorage>(); });
  const tethra::UsbmuxdProvider provider = get_device_provider(SelectedDevice{kBad, {}});
  const AppError error = app_error_of([&] {
    prepare_remote_pairing(storage, kBad, provider, platform::tasks::CancellationToken{},
                           Value(platform::plist::Dictionary{{"HostID", "H"}}));
  });
  EXPECT_EQ(error.kind(), AppError::Kind::Storage);
  EXPECT_EQ(error.first(), "Failed to store RPPairing");
  EXPECT_FALSE(storage.get_stored_rppairing("rppairing1.1_file_UDID-RP-BAD").has_value());
}

// The record is made and stored before the lockdown value is examined, so a plist string in its
// place fails the call but does not undo the pairing.
TEST_F(RemotePairingSelection, LockdownValueMustBeADictionary) {
  // A storage of its own starts without records, so the one found at the end must come from this
  // very call.
  PairingStorage storage([] { return false; }, [] { return std::make_unique<corvane::InMemoryStorage>(); });
  const tethra::UsbmuxdProvider provider = get_device_provider(SelectedDevice{kOne, {}});
  EXPECT_EQ(app_error_of([&] {
              prepare_remote_pairing(storage, kOne, provider, platform::tasks::CancellationToken{},
                                     Value("text"));
            }),
            AppError::lockdown_pairing("Lockdown plist was not a dictionary", "Invalid lockdown plist"));
  // The record made on the way stays stored.
  EXPECT_TRUE(storage.get_stored_rppairing("rppairing1.1_file_UDID-RP-ONE").has_value());
}

}  // namespace
}  // namespace palomire
