/*
 * Checks the error type in every form it is shown in: kind, name, display text, debug text and
 * JSON. One table with a row for each kind drives most of this, and a row's position stands for
 * the number of its kind. Two smaller tests fix the JSON text itself and show that a clone keeps
 * its texts after the original is gone.
 */
#include "src/lib/app_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palomire {
namespace {

using Kind = AppError::Kind;

// What one row expects. `name` is also the JSON "type", and `display` serves as what() and as the
// JSON "message" too.
struct Case {
  AppError error;
  Kind kind;
  std::string name;
  std::string display;
  std::string debug;
};

TEST(AppError, EveryKindInOrder) {
  // Rows must stay in the order of the enum, because the loop compares the index with the kind's
  // value. Most kinds with two texts join them with ": ", but keyring_with_message has a prefix
  // and " - ". The misc row has quotes and a line break: the display text keeps them raw, while
  // the debug text escapes them.
  const std::vector<Case> cases = {
      {AppError::max_apps("t"), Kind::MaxApps, "max_apps", "t", "MaxApps(\"t\")"},
      {AppError::not_enough_app_ids("t"), Kind::NotEnoughAppIds, "not_enough_app_ids", "t",
       "NotEnoughAppIds(\"t\")"},
      {AppError::device_coms("t"), Kind::DeviceComs, "device_coms", "t", "DeviceComs(\"t\")"},
      {AppError::underage("t"), Kind::Underage, "underage", "t", "Underage(\"t\")"},
      {AppError::account_locked("t"), Kind::AccountLocked, "account_locked", "t", "AccountLocked(\"t\")"},
      {AppError::developer("t"), Kind::Developer, "developer", "t", "Developer(\"t\")"},
      {AppError::auth("t"), Kind::Auth, "auth", "t", "Auth(\"t\")"},
      {AppError::download("t"), Kind::Download, "download", "t", "Download(\"t\")"},
      {AppError::house_arrest("a", "b"), Kind::HouseArrest, "house_arrest", "a: b",
       "HouseArrest(\"a\", \"b\")"},
      {AppError::remote_pairing("t"), Kind::RemotePairing, "remote_pairing", "t", "RemotePairing(\"t\")"},
      {AppError::lockdown_pairing("a", "b"), Kind::LockdownPairing, "lockdown_pairing", "a: b",
       "LockdownPairing(\"a\", \"b\")"},
      {AppError::canceled("Pairing"), Kind::Canceled, "canceled", "Pairing canceled",
       "Canceled(\"Pairing\")"},
      {AppError::operation_update("closed"), Kind::OperationUpdate, "operation_update",
       "Failed to emit status to frontend: closed", "OperationUpdate(\"closed\")"},
      {AppError::device_coms_with_message("a", "b"), Kind::DeviceComsWithMessage, "device_coms_with_message",
       "a: b", "DeviceComsWithMessage(\"a\", \"b\")"},
      {AppError::usbmuxd("a", "b"), Kind::Usbmuxd, "usbmuxd", "a: b", "Usbmuxd(\"a\", \"b\")"},
      {AppError::not_logged_in(), Kind::NotLoggedIn, "not_logged_in", "Not logged in", "NotLoggedIn"},
      {AppError::no_device_selected(), Kind::NoDeviceSelected, "no_device_selected", "No device selected",
       "NoDeviceSelected"},
      {AppError::anisette("t"), Kind::Anisette, "anisette", "t", "Anisette(\"t\")"},
      {AppError::keyring("t"), Kind::Keyring, "keyring", "t", "Keyring(\"t\")"},
      {AppError::keyring_with_message("get", "locked"), Kind::KeyringWithMessage, "keyring_with_message",
       "Keyring error: get - locked", "KeyringWithMessage(\"get\", \"locked\")"},
      {AppError::storage("Failed to store", "disk full"), Kind::Storage, "storage",
       "Failed to store: disk full", "Storage(\"Failed to store\", \"disk full\")"},
      {AppError::misc("say \"hi\"\n"), Kind::Misc, "misc", "say \"hi\"\n", "Misc(\"say \\\"hi\\\"\\n\")"},
      {AppError::filesystem("a", "b"), Kind::Filesystem, "filesystem", "a: b", "Filesystem(\"a\", \"b\")"},
  };
  // Stops the test before the loop when a row is added or lost, as the indexes after that place
  // would no longer mean much.
  ASSERT_EQ(cases.size(), 23u);
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    // For example, the auth row is at index 6, so Kind::Auth must have the value 6. Moving an
    // enumerator breaks this even when its name and texts stay right.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), index);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(app_error_kind_name(c.error.kind()), c.name);
    EXPECT_EQ(app_error_display(c.error), c.display);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(app_error_debug(c.error), c.debug);
    const nlohmann::ordered_json json = app_error_json(c.error);
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"type", c.name}, {"message", c.display}}).dump());
    // Goes through the implicit conversion to JSON, which must give the same result as the named
    // function.
    EXPECT_EQ(nlohmann::ordered_json(c.error), json);
  }
}

TEST(AppError, SerializesWithTypeFirst) {
  // Written out by hand so that the exact text is fixed without the help of the JSON library.
  EXPECT_EQ(app_error_json(AppError::not_logged_in()).dump(),
            R"({"type":"not_logged_in","message":"Not logged in"})");
}

TEST(AppError, CloneIsDeepAndKeepsTheKind) {
  std::vector<AppError> originals = {AppError::house_arrest("Failed to vend", "denied"),
                                     AppError::no_device_selected()};
  std::vector<AppError> clones;
  // Each clone is made while its original still lives; the checks come after the originals are
  // destroyed.
  for (const AppError& original : originals) clones.push_back(clone_app_error(original));
  originals.clear();  // the clones own their texts
  EXPECT_EQ(clones[0].kind(), Kind::HouseArrest);
  EXPECT_EQ(clones[0].first(), "Failed to vend");
  EXPECT_EQ(clones[0].second(), "denied");
  EXPECT_STREQ(clones[0].what(), "Failed to vend: denied");
  EXPECT_EQ(clones[1].kind(), Kind::NoDeviceSelected);
  // A kind without texts of its own gives empty strings here, while what() still has its fixed
  // sentence.
  EXPECT_EQ(clones[1].first(), "");
  EXPECT_EQ(clones[1].second(), "");
  EXPECT_STREQ(clones[1].what(), "No device selected");
}

}  // namespace
}  // namespace palomire
