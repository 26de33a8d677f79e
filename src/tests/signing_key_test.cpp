// The signing-key hand-over into the maker's app, against the simulated phone's house arrest.
#include "src/sideload/signing_key.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane/sideload/cert_identity.hpp"
#include "platform/credentials/in_memory_store.hpp"
#include "src/device/device.hpp"
#include "src/lib/app_error.hpp"
#include "src/secure_storage.hpp"
#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::log::Level;

// The identifier the program gave the installed app, and another app with the same display name.
constexpr std::string_view kInstalled = "com.venrick.palomire.TEAM123456";
// Both apps carry the display name "Palomire", so a hand-over that chose the app by that name
// could land here. The tests look for a stray Signer folder in this one.
constexpr std::string_view kLookalike = "com.example.lookalike";

json user_app(const std::string& name) {
  return {{"ApplicationType", "User"}, {"CFBundleDisplayName", name}};
}

// The address of this object is a template argument of PhoneSuite, so it must stay a named object
// with static storage. The udid and device_id have to match the ones provider() builds, or the
// hand-over would look for another phone.
const json kPhones = {{"phones",
                       {{{"udid", "KEY-PHONE"},
                         {"device_id", 1},
                         {"apps",
                          {{std::string(kInstalled), user_app("Palomire")},
                           {std::string(kLookalike), user_app("Palomire")}}}}}}};

// A DER-like value: zero bytes, bytes that are no UTF-8, no PEM armour.
const std::vector<std::uint8_t> kKey = {0x30, 0x82, 0x04, 0xBE, 0x02, 0x01,
                                        0x00, 0xFF, 0x00, 0x80, 0x0A, 0x0D};

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  // A missing file gives an empty vector instead of an error, so comparing with a non-empty key
  // still fails when nothing was written.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SigningKey : public testing::PhoneSuite<&kPhones> {
 protected:
  void SetUp() override {
    PhoneSuite::SetUp();
    // A new store for each test, so a key kept by one test cannot turn up in a test that needs it
    // missing.
    store_ = std::make_shared<platform::credentials::InMemoryStore>();
  }
  StorageOpener opener() const {
    return [store = store_] { return StorageChoice(store).create(); };
  }
  void store_key(std::string_view account, const std::vector<std::uint8_t>& key) const {
    StorageChoice(store_).create()->store_data(signing_key_storage_key(account), key);
  }
  static fs::path documents(std::string_view bundle_id) {
    // Where the simulator keeps an app's files on the local disk, so results are read without
    // going through the phone protocol.
    return sim_->state_dir() / "KEY-PHONE" / "containers" / std::string(bundle_id) / "Documents";
  }
  static tethra::UsbmuxdProvider provider() {
    return get_device_provider(SelectedDevice{DeviceInfo{"Phone", 1, "KEY-PHONE", "USB", "17.0"}, {}});
  }

  std::shared_ptr<platform::credentials::InMemoryStore> store_;
};

TEST(SigningKeyNames, AreTheAccountsSha256InLowerCaseHex) {
  EXPECT_EQ(signing_key_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(signing_key_storage_key("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad/key");
  EXPECT_EQ(signing_key_document_path("abc"),
            "Signer/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.key");
  // The sign-in keeps the address as typed; the certificate step keeps the key under the
  // lower-cased one, and the hand-over must find that same key.
  EXPECT_EQ(signing_key_digest("ABC"), signing_key_digest("abc"));
  // Mixed case on this side and lower case on the library's: the two functions must agree on the
  // folding as well as on the digest and the "/key" ending, or a stored key would not be found.
  EXPECT_EQ(signing_key_storage_key("Mia@Example.com"),
            corvane::sideload::signing_key_storage_key("mia@example.com"));
}

TEST_F(SigningKey, LandsByteForByteInTheGivenAppOnly) {
  store_key("user@example.com", kKey);
  testing::LogCapture log(std::string(kSideloadLogTarget), Level::Info);
  hand_over_signing_key(kInstalled, "user@example.com", provider(), opener());

  EXPECT_EQ(read_bytes(documents(kInstalled) / signing_key_document_path("user@example.com")), kKey);
  EXPECT_FALSE(fs::exists(documents(kLookalike) / "Signer"));
  EXPECT_EQ(log.records(),
            (std::vector<std::pair<Level, std::string>>{{Level::Info, std::string(kSigningKeyHandedOver)}}));
}

TEST_F(SigningKey, EachAccountHasItsOwnFileWhichAHandOverReplaces) {
  // Three bytes over the twelve of kKey: a write that did not cut the old file would leave nine
  // old bytes behind, and the comparison would fail.
  const std::vector<std::uint8_t> newer = {0x30, 0x01, 0x02};
  const std::vector<std::uint8_t> other = {0x30, 0x03, 0x04, 0x05};
  store_key("first@example.com", kKey);
  hand_over_signing_key(kInstalled, "first@example.com", provider(), opener());
  store_key("first@example.com", newer);
  store_key("second@example.com", other);
  hand_over_signing_key(kInstalled, "first@example.com", provider(), opener());
  hand_over_signing_key(kInstalled, "second@example.com", provider(), opener());

  EXPECT_EQ(read_bytes(documents(kInstalled) / signing_key_document_path("first@example.com")), newer);
  EXPECT_EQ(read_bytes(documents(kInstalled) / signing_key_document_path("second@example.com")), other);
}

TEST_F(SigningKey, MissingKeyOrStorageIsOneWarningAndNoPhoneWork) {
  // The simulator is shared by the tests of the suite, so earlier requests may already be counted;
  // only a rise from here on would show phone work.
  const std::size_t before = testing::requests(*sim_, "house_arrest", "KEY-PHONE").size();
  const StorageOpener openers[] = {
      opener(),
      []() -> std::unique_ptr<corvane::SideloadStorage> {
        // An opener that throws. The hand-over must catch this itself and log the same single
        // warning as for a missing key.
        throw AppError::misc("no application-data folder");
      },
  };
  for (const StorageOpener& open : openers) {
    testing::LogCapture log(std::string(kSideloadLogTarget), Level::Info);
    hand_over_signing_key(kInstalled, "nobody@example.com", provider(), open);
    EXPECT_EQ(log.records(),
              (std::vector<std::pair<Level, std::string>>{{Level::Warn, std::string(kNoSigningKeyYet)}}));
  }
  EXPECT_EQ(testing::requests(*sim_, "house_arrest", "KEY-PHONE").size(), before);
}

TEST_F(SigningKey, NobodySignedInDoesNothingSilently) {
  bool opened = false;
  // Trace catches even the lowest level, so an empty record list means nothing at all was logged.
  testing::LogCapture log(std::string(kSideloadLogTarget), Level::Trace);
  hand_over_signing_key(kInstalled, "", provider(), [&] {
    opened = true;
    return StorageChoice(store_).create();
  });
  // The empty account has to be noticed before the storage is opened, not after a failed look-up.
  EXPECT_FALSE(opened);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(SigningKey, RefusedWriteIsAWarningWithTheErrorsDebugForm) {
  // With the key in place the look-up succeeds, so the one warning can only come from the phone
  // refusing an app that is not installed.
  store_key("user@example.com", kKey);
  testing::LogCapture log(std::string(kSideloadLogTarget), Level::Info);
  hand_over_signing_key("com.example.not.installed", "user@example.com", provider(), opener());
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, Level::Warn);
  EXPECT_TRUE(records[0].second.starts_with(std::string(kSigningKeyNotPlaced) +
                                            "HouseArrest(\"Failed to vend documents\", "))
      << records[0].second;
}

}  // namespace
}  // namespace palomire
