/*
 * Checks how the program chooses between a credential store and files for its secrets.
 * StorageChoice probes the store by writing an entry and keeps the outcome, while the global
 * keyring_force_disabled overrides it and leads to files under the application-data folder.
 * CountingStore shows whether the store was touched, and CapturedLog shows which warnings were
 * given. The switch and XDG_DATA_HOME belong to the whole process, so the fixture puts both back
 * after each case.
 */
#include "src/secure_storage.hpp"

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane/util/fs_storage.hpp"
#include "corvane/util/keyring_storage.hpp"
#include "platform/config/paths.hpp"
#include "platform/credentials/in_memory_store.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "platform/log/log.hpp"
#include "src/lib/app_error.hpp"

namespace {

using platform::credentials::CredentialError;
using platform::credentials::testing::ScopedEnv;

// Counts every call; refuses them all when `works` is false.
class CountingStore final : public platform::credentials::CredentialStore {
 public:
  explicit CountingStore(bool works) : works_(works) {}
  std::optional<std::string> get_password(std::string_view service, std::string_view user) override {
    touch();
    return inner_.get_password(service, user);
  }
  void set_password(std::string_view service, std::string_view user, std::string_view password) override {
    touch();
    inner_.set_password(service, user, password);
  }
  std::optional<std::vector<std::uint8_t>> get_secret(std::string_view service,
                                                      std::string_view user) override {
    touch();
    return inner_.get_secret(service, user);
  }
  void set_secret(std::string_view service, std::string_view user,
                  std::span<const std::uint8_t> secret) override {
    touch();
    inner_.set_secret(service, user, secret);
  }
  bool delete_entry(std::string_view service, std::string_view user) override {
    touch();
    return inner_.delete_entry(service, user);
  }
  int calls = 0;
  // Open to the cases so that they can look at stored entries without raising the call count or
  // being refused.
  platform::credentials::InMemoryStore inner_;

 private:
  void touch() {
    // Counted before the refusal, so a refused call counts as well and a count of zero means that
    // the store was left alone entirely.
    ++calls;
    if (!works_) throw CredentialError(CredentialError::Kind::NoStorageAccess, "no credential store");
  }
  bool works_;
};

// Collects warnings from construction to destruction, so it has to be created before the call
// whose warnings a case wants to see.
class CapturedLog {
 public:
  // Installed at Trace level so that nothing is held back before write() does its own filtering.
  // sink_ is declared ahead of id_ because members are initialised in that order and the
  // installation needs the sink.
  CapturedLog()
      : sink_(std::make_shared<Sink>()),
        id_(platform::log::install_sink(sink_, platform::log::Level::Trace)) {}
  ~CapturedLog() { platform::log::remove_sink(id_); }
  // Messages of this module's records, in order.
  std::vector<std::string> messages() const {
    // Copies the list under the lock, since records may be written from other threads.
    std::lock_guard guard(sink_->mutex);
    return sink_->messages;
  }

 private:
  struct Sink final : platform::log::Sink {
    void write(const platform::log::Record& record) override {
      std::lock_guard guard(mutex);
      // Records of other modules and of other levels are dropped, so an empty list means no
      // warnings from this module, not that it logged nothing.
      if (record.target == palomire::kSecureStorageTarget && record.level == platform::log::Level::Warn)
        messages.push_back(record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Sink> sink_;
  platform::log::SinkId id_;
};

class SecureStorage : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in the string it is given, so the pattern must be a writable
  // string and holds the real folder name only after the call. Each case thus gets an empty data
  // folder of its own.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "secure-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    data_home_.emplace("XDG_DATA_HOME", folder_.string());
  }
  // Cases set the switch and leave it set, so it is cleared here for the next one. The variable is
  // restored before the folder it points to is removed.
  void TearDown() override {
    palomire::keyring_force_disabled = false;
    data_home_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  // Optional because the variable can be set only once the folder exists, and must be restored at
  // a chosen point in TearDown.
  std::optional<ScopedEnv> data_home_;
};

// Three warnings are due: one from switching the keyring off and one from each of the two create()
// calls. Asking keyring_available adds none.
TEST_F(SecureStorage, ForcedOffNeverTouchesTheStore) {
  const auto store = std::make_shared<CountingStore>(true);
  CapturedLog log;
  palomire::force_disable_keyring(true, *store);
  EXPECT_FALSE(palomire::keyring_available(*store));
  for (int call = 0; call < 2; ++call) {
    const auto storage = palomire::StorageChoice(store).create();
    // The cast gives null for any other kind of storage, which is how these cases tell which one
    // was chosen.
    const auto* files = dynamic_cast<const corvane::FsStorage*>(storage.get());
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->directory(), folder_ / platform::config::kAppIdentifier);
  }
  EXPECT_EQ(store->calls, 0);
  const std::vector<std::string> expected{std::string(palomire::kKeyringForcedOffWarning),
                                          std::string(palomire::kFilesystemFallbackWarning),
                                          std::string(palomire::kFilesystemFallbackWarning)};
  EXPECT_EQ(log.messages(), expected);
}

TEST_F(SecureStorage, WorkingStoreIsChosenAndKeepsTheProbeEntry) {
  const auto store = std::make_shared<CountingStore>(true);
  CapturedLog log;
  palomire::force_disable_keyring(false, *store);
  EXPECT_TRUE(palomire::keyring_available(*store));
  const auto storage = palomire::StorageChoice(store).create();
  const auto* keyring = dynamic_cast<const corvane::KeyringStorage*>(storage.get());
  ASSERT_NE(keyring, nullptr);
  EXPECT_EQ(keyring->name(), "palomire-setup");
  // The probe writes this entry and does not delete it. It is read through inner_, past the
  // counting.
  EXPECT_EQ(store->inner_.get_password("palomire-setup", "vimp"), "vimp");
  EXPECT_TRUE(log.messages().empty());
}

// Both variables are set before the probe, which takes its user and password from them. The
// default entry must then not appear beside the configured one.
TEST_F(SecureStorage, ProbeEntryComesFromTheSettings) {
  ScopedEnv user("PALOMIRE_KEYRING_PROBE_USER", "probe-user");
  ScopedEnv password("PALOMIRE_KEYRING_PROBE_PASSWORD", "probe-password");
  platform::credentials::InMemoryStore store;
  EXPECT_TRUE(palomire::probe_keyring(store));
  EXPECT_EQ(store.get_password("palomire-setup", "probe-user"), "probe-password");
  EXPECT_EQ(store.get_password("palomire-setup", "vimp"), std::nullopt);
}

TEST_F(SecureStorage, RefusingStoreFallsBackToFilesWithWarnings) {
  const auto store = std::make_shared<CountingStore>(false);
  CapturedLog log;
  palomire::force_disable_keyring(false, *store);
  EXPECT_FALSE(palomire::keyring_available(*store));
  EXPECT_NE(dynamic_cast<const corvane::FsStorage*>(palomire::StorageChoice(store).create().get()),
            nullptr);
  // The first warning comes from trying to switch the keyring on, the second from create(). The
  // failed keyring_available check in between is silent.
  const std::vector<std::string> expected{std::string(palomire::kKeyringCannotBeEnabledWarning),
                                          std::string(palomire::kFilesystemFallbackWarning)};
  EXPECT_EQ(log.messages(), expected);
}

// The first choice decides for the whole run: no later probe runs (so one that would fail cannot
// move secrets to files), and a store that refused once is not taken up later. The user's switch
// still switches.
TEST_F(SecureStorage, TheChoiceIsMadeOncePerRun) {
  const auto store = std::make_shared<CountingStore>(true);
  palomire::StorageChoice working(store);
  EXPECT_NE(dynamic_cast<const corvane::KeyringStorage*>(working.create().get()), nullptr);
  // Taken as a baseline because a probe may need several store calls. Only a rise after this point
  // would show a second probe.
  const int after_first = store->calls;
  for (int call = 0; call < 3; ++call)
    EXPECT_NE(dynamic_cast<const corvane::KeyringStorage*>(working.create().get()), nullptr);
  EXPECT_EQ(store->calls, after_first);  // no further probe

  // Set directly and not through force_disable_keyring, so that the change itself neither probes
  // the store nor logs.
  palomire::keyring_force_disabled = true;
  EXPECT_NE(dynamic_cast<const corvane::FsStorage*>(working.create().get()), nullptr);
  palomire::keyring_force_disabled = false;
  EXPECT_NE(dynamic_cast<const corvane::KeyringStorage*>(working.create().get()), nullptr);

  palomire::StorageChoice refusing(std::make_shared<CountingStore>(false));
  for (int call = 0; call < 2; ++call)
    EXPECT_NE(dynamic_cast<const corvane::FsStorage*>(refusing.create().get()), nullptr);
}

// While the switch is on no probe runs, so the first choice after it is turned off decides.
TEST_F(SecureStorage, ForcedOffDefersTheProbe) {
  const auto store = std::make_shared<CountingStore>(true);
  palomire::StorageChoice choice(store);
  palomire::keyring_force_disabled = true;
  EXPECT_NE(dynamic_cast<const corvane::FsStorage*>(choice.create().get()), nullptr);
  EXPECT_EQ(store->calls, 0);
  // The files used while the switch was on must not count as the choice for the run, so this
  // create() has to probe and find the working store.
  palomire::keyring_force_disabled = false;
  EXPECT_NE(dynamic_cast<const corvane::KeyringStorage*>(choice.create().get()), nullptr);
  EXPECT_GT(store->calls, 0);
}

// With both variables unset there is nothing to derive a folder from, and the switch forces the
// way to files. The local ScopedEnv objects end before TearDown, so the fixture's own value is
// back when it is reset.
TEST_F(SecureStorage, UnresolvableAppDataFolderIsAMiscError) {
  palomire::keyring_force_disabled = true;
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  try {
    palomire::StorageChoice(std::make_shared<CountingStore>(true)).create();
    FAIL() << "a storage without a folder";
  } catch (const palomire::AppError& error) {
    EXPECT_EQ(error.kind(), palomire::AppError::Kind::Misc);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves room
    // for details behind the fixed text.
    EXPECT_EQ(std::string(error.what()).rfind(palomire::kAppDataDirFailure, 0), 0u) << error.what();
  }
}

// Uses the overloads without a store argument, which work on the default store, and so needs a
// running keyring session. If that cannot be started the case fails instead of being skipped.
TEST_F(SecureStorage, ProbeOnARealKeyringLeavesTheEntry) {
  try {
    platform::credentials::testing::process_keyring_session();
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  EXPECT_TRUE(palomire::probe_keyring());
  EXPECT_TRUE(palomire::keyring_available());
  EXPECT_EQ(platform::credentials::default_store()->get_password("palomire-setup", "vimp"), "vimp");
  EXPECT_NE(dynamic_cast<const corvane::KeyringStorage*>(palomire::create_sideloading_storage().get()),
            nullptr);
}

TEST_F(SecureStorage, WithoutSecretServiceTheProbeFailsAndFilesAreUsed) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const auto store = std::make_shared<platform::credentials::SecretServiceStore>();
  CapturedLog log;
  EXPECT_FALSE(palomire::probe_keyring(*store));
  EXPECT_FALSE(palomire::keyring_available(*store));
  EXPECT_NE(dynamic_cast<const corvane::FsStorage*>(palomire::StorageChoice(store).create().get()),
            nullptr);
  // One warning only, from create(). The switch is never operated here, and a failing probe by
  // itself logs no warning.
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(palomire::kFilesystemFallbackWarning)});
}

}  // namespace
