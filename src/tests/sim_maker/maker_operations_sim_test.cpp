// The maker's app and companion app operations after a real sign-in: packages downloaded from
// nginx on loopback, signed for the simulated developer services and installed on the simulated
// phone, which then holds the files the operations placed in the apps' Documents.
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/tests/sim/log_text.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "corvane/util/storage.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "src/account/prompts.hpp"
#include "src/account/signing_records.hpp"
#include "src/lib/states.hpp"
#include "src/secure_storage.hpp"
#include "src/sideload/companion_operation.hpp"
#include "src/sideload/palomire_operations.hpp"
#include "src/sideload/signing_key.hpp"
#include "src/tests/support/download_server.hpp"
#include "src/tests/support/sim_session.hpp"
#include "src/tests/test_page.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace sim = corvane::sim;
using platform::credentials::testing::ScopedEnv;

constexpr const char* kEmail = "Maker@Example.com";
constexpr const char* kPassword = "maker password";
constexpr const char* kAdsid = "000123-05-maker";
constexpr const char* kToken = "gs-token-maker";
constexpr const char* kUdid = "UDID-M";
constexpr const char* kTeam = "TEAM123456";
const testing::SimAccount kAccount{kEmail, kPassword, kAdsid, kToken};
// The bundle ID the maker's app has once installed, with the team appended:
// "com.venrick.palomire.TEAM123456". It also names the app's container on the simulated phone.
const std::string kPalomireId = std::string("com.venrick.palomire.") + kTeam;

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string instead
// of an error, so a comparison proves something only when the expected content is known not to be
// empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the missing parent directories first, because copy_file does not, and replaces a file
// that is already there.
void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The keychain groups a LiveContainer signing adds beyond what its profile grants.
json livecontainer_groups() {
  // The list has 128 entries: the plain ".shared" group, then ".shared.1" up to ".shared.127",
  // each starting with the team, as in "TEAM123456.com.kdt.livecontainer.shared.1".
  json groups = json::array({std::string(kTeam) + ".com.kdt.livecontainer.shared"});
  for (int n = 1; n <= 127; ++n)
    groups.push_back(std::string(kTeam) + ".com.kdt.livecontainer.shared." + std::to_string(n));
  return {{"keychain-access-groups", groups}};
}

// The packages and the download host are made once for the suite, while each test gets its own
// directory, developer services, phone and page. A test usually signs in, selects the phone and
// then runs an operation in one of two ways. call() goes through the page's command and yields an
// answer with "ok" and "value", its events being read back with steps(). context() lets a test run
// the operation's body directly with altered sources, and then errors arrive as AppError
// exceptions.
class MakerOperations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/palomire-maker-packages-XXXXXX";
    work_ = ::mkdtemp(pattern);
    const fs::path packages = work_ / "packages";
    sim::run({sim::python(),
              (sim::source_dir() / "corvane/tests/sideload_fixtures/make_packages.py").string(),
              packages.string(), "--only", "sidestore", "sidestore_livecontainer"});
    sim::run({sim::python(), (sim::source_dir() / "src/tests/sim_maker/make_palomire_package.py").string(),
              packages.string()});
    // The download host serves the maker's package at /maker and the release downloads at /host.
    const fs::path root = work_ / "www";
    // Four companion paths are filled from two packages below: nightly and stable builds share the
    // same bytes, so the installed app cannot show which was asked for and the access log has to.
    // What lies under the root as "maker/Palomire.ipa" is requested as
    // "/files/maker/Palomire.ipa".
    copy_into(packages / "Palomire.ipa", root / "maker/Palomire.ipa");
    for (const bool nightly : {false, true})
      for (const bool live : {false, true})
        copy_into(packages / (live ? "sidestore_livecontainer.ipa" : "sidestore.ipa"),
                  root / ("host" + std::string(companion_package(nightly, live).url_path)));
    // Owned by the suite through a raw pointer and deleted in TearDownTestSuite.
    server_ = new testing::DownloadServer(root);
    // The simulated Apple services use the download host's certificate, so one test CA serves all.
    tls_ = server_->ca_file().parent_path();
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", server_->ca_file().c_str(), 1);
    ::setenv("PALOMIRE_DOWNLOAD_ENDPOINT", server_->url("/files/maker").c_str(), 1);
    ::setenv("PALOMIRE_COMPANION_DOWNLOAD_ENDPOINT", server_->url("/files/host").c_str(), 1);
    ::unsetenv("DEBUG_SENSITIVE");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("PALOMIRE_ANISETTE_SERVERS", "", 1);
    platform::credentials::testing::process_keyring_session();
  }
  // The server goes first, because it serves files from the directory removed afterwards.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(work_);
  }

  // The directory and both environment overrides are in place before start() launches the services
  // and the phone, so what a test writes stays in its own directory.
  void SetUp() override {
    char pattern[] = "/tmp/palomire-maker-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    data_home_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    temp_.emplace("TMPDIR", (dir_ / "tmp").string());
    // Setting TMPDIR does not create the directory. Downloaded packages land here, and the failure
    // tests check that it is empty again.
    fs::create_directories(dir_ / "tmp");
    register_states(page_.app);
    // These are the names steps() rebuilds by putting "operation_" before the operation's name. An
    // operation added to the tests needs its event listed here too.
    for (const char* event :
         {"operation_install_palomire", "operation_refresh_palomire", "operation_install_sidestore"})
      page_.listen(event);
    start();
  }
  // Undoes the setup roughly in reverse: the sign-in is dropped while the services still run, then
  // the phone and the services stop, and the directory they used is removed last.
  void TearDown() override {
    page_.app.state<SideloaderState>().clear();
    phone_.reset();
    services_.reset();
    temp_.reset();
    data_home_.reset();
    fs::remove_all(dir_);
  }

  // Starts the services before the phone and keeps the phone's full configuration, so that
  // restart_phone() can build a variant from it.
  void start() {
    services_.emplace(tls_, dir_, kAccount);
    // An app that only calls itself Palomire is already on the phone; it must get nothing.
    json phone = testing::sim_phone(dir_, kUdid, "Mu", kTeam);
    // update() replaces a top-level key whole, so "apps" holds just the look-alike afterwards. The
    // LiveContainer app and its LiveProcess extension are both expected to carry the 128 keychain
    // groups.
    phone.update(
        {{"expect_entitlements",
          {{std::string("com.kdt.livecontainer.") + kTeam, livecontainer_groups()},
           {std::string("com.kdt.livecontainer.") + kTeam + ".LiveProcess", livecontainer_groups()}}},
         {"apps",
          {{"com.example.lookalike",
            {{"ApplicationType", "User"}, {"CFBundleDisplayName", "Palomire"}, {"Path", "/x"}}}}}});
    phone_config_ = phone;
    restart_phone(json::object());
  }

  // The phone again, with `extra` laid over its configuration.
  void restart_phone(const json& extra) {
    // The old phone is stopped before its successor starts with the same directory and UDID. The
    // additions go into a copy, so they do not carry over to a later restart.
    phone_.reset();
    json phone = phone_config_;
    phone.update(extra);
    phone_ = testing::start_phone(phone);
  }

  // Waits up to 300 seconds for the command's answer. On failure "ok" is false and "value" holds
  // the error's type and message.
  json call(std::string_view command, const json& args = json::object()) {
    return page_.wait_answer(page_.invoke(command, args), std::chrono::seconds(300));
  }
  void sign_in() {
    testing::sign_in(page_, kAccount, services_->anisette_server(), std::chrono::seconds(300));
  }
  void select_phone() { testing::select_phone(page_, kUdid, "Mu", std::chrono::seconds(300)); }
  // "updateType stepId" of every event of the operation so far.
  std::vector<std::string> steps(std::string_view operation) const {
    // The list covers every run of the operation in this test, not just the latest one. A test
    // that runs it repeatedly has to skip the entries it has already checked.
    std::vector<std::string> seen;
    for (const json& payload : page_.events("operation_" + std::string(operation)))
      seen.push_back(payload["updateType"].get<std::string>() + " " + payload["stepId"].get<std::string>());
    return seen;
  }
  // Builds the path without touching the disk, for example
  // "<state>/UDID-M/containers/com.example.lookalike/Documents". The directory may be missing,
  // which the look-alike checks rely on.
  fs::path documents(const std::string& bundle_id) const {
    return phone_->state_dir() / kUdid / "containers" / bundle_id / "Documents";
  }
  // The pairing data of the phone selected at the time of the call, or an empty string when none
  // is selected.
  std::string pairing_file() const {
    const auto device = page_.app.state<DeviceState>().copy();
    return device ? std::string(device->pairing_file.begin(), device->pairing_file.end()) : std::string();
  }
  // The operation's body on the page's states with `sources`, its events kept in `events`.
  OperationContext context(OperationSources sources, std::vector<json>& events) {
    // The callback holds a reference to `events`, so the vector must outlive the context. It drops
    // the event's name and keeps the payload.
    return OperationContext{[&events](std::string, json payload) { events.push_back(std::move(payload)); },
                            page_.app.state<DeviceState>(), page_.app.state<SideloaderState>(),
                            std::move(sources)};
  }

  static inline fs::path work_;
  static inline fs::path tls_;
  // Being static, it can be used by the download sources' lambdas without a capture.
  static inline testing::DownloadServer* server_ = nullptr;
  fs::path dir_;
  std::optional<ScopedEnv> data_home_, temp_;
  testing::TestPage page_;
  std::optional<testing::SimServices> services_;
  json phone_config_;
  std::unique_ptr<tethra::testing::PhoneSim> phone_;
};

TEST_F(MakerOperations, InstallPlacesPairingFileAndKeyInTheInstalledAppAndRevealsDeveloperMode) {
  sign_in();
  select_phone();
  const json answer = call("install_palomire_operation");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["value"].is_null());
  // Four steps with two events each, in this order. The pairing step needs the installed app, so
  // it comes after the install.
  EXPECT_EQ(steps("install_palomire"),
            (std::vector<std::string>{"started download", "finished download", "started install",
                                      "finished install", "started pairing", "finished pairing",
                                      "started devmode", "finished devmode"}));
  for (const json& payload : page_.events("operation_install_palomire"))
    EXPECT_TRUE(payload["extraDetails"].is_null());

  const auto installs = phone_->records("install");
  // Stops the test here if the count is wrong, since the next line reads the first record.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0]["verified"].get<bool>()) << installs[0]["failure"];
  // The downloaded package is gone once installed.
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "Palomire.ipa"));

  // A missing file reads as an empty string, so without this check an absent pairing file would
  // compare equal to an empty one.
  ASSERT_FALSE(pairing_file().empty());
  EXPECT_EQ(read_file(documents(kPalomireId) / "rp_pairing_file.plist"), pairing_file());
  const std::string account = "maker@example.com";
  const auto stored = create_sideloading_storage()->retrieve_data(signing_key_storage_key(account));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(read_file(documents(kPalomireId) / signing_key_document_path(account)),
            std::string(stored->begin(), stored->end()));
  // The look-alike app was never given anything.
  EXPECT_FALSE(fs::exists(documents("com.example.lookalike")));

  // The request that reveals Developer Mode is made exactly once.
  EXPECT_EQ(phone_->records("amfi").size(), 1u);
  const SigningRecords records = load_signing_records();
  ASSERT_EQ(records.count(kUdid), 1u);
  EXPECT_EQ(records.at(kUdid).device_name, "Mu");
  EXPECT_EQ(records.at(kUdid).apple_id, kEmail);
}

TEST_F(MakerOperations, AnInstalledAppOfAnotherNameGetsNothingEvenBesideALookAlike) {
  sign_in();
  select_phone();
  // The maker's host serves another app: the phone then lists the app just installed under its
  // own name, and only the look-alike under "Palomire".
  std::vector<json> events;
  // The source ignores the path it is given and returns the stable SideStore package, so the
  // install itself succeeds and the mismatch shows up only when the app is looked for by name.
  OperationContext install =
      context(download_sources([](std::string_view) {
                return server_->url("/files/host" + std::string(companion_package(false, false).url_path));
              }),
              events);
  try {
    install_palomire_operation(install);
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below cannot swallow it.
    FAIL() << "no error";
  } catch (const AppError& error) {
    const json expected = {
        {"type", "house_arrest"},
        {"message", "Palomire not found: The iPhone did not report Palomire as installed"}};
    EXPECT_EQ(app_error_json(error), expected);
    // Two events each for download and install, then pairing started and failed, which puts the
    // failure at index 5.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[5]["stepId"], "pairing");
    EXPECT_EQ(events[5]["extraDetails"], expected);
  }
  EXPECT_EQ(phone_->records("install").size(), 1u);
  EXPECT_FALSE(fs::exists(documents("com.example.lookalike")));
  // The operation gave up before opening any app's container, and so before the Developer Mode
  // step as well.
  EXPECT_TRUE(phone_->records("house_arrest").empty());
  EXPECT_TRUE(phone_->records("amfi").empty());
  // The signing had already been recorded.
  EXPECT_EQ(load_signing_records().count(kUdid), 1u);
}

TEST_F(MakerOperations, ARefusedRevealIsLoggedAndTheInstallStillSucceeds) {
  // Done before the phone is selected, so that the selection is made on the phone that refuses.
  restart_phone({{"amfi_reply", {{"refused", true}}}});
  sign_in();
  select_phone();
  const auto warnings = std::make_shared<sim::LogText>();
  const auto sink = platform::log::install_sink(warnings, platform::log::Level::Warn);
  const json answer = call("install_palomire_operation");
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // sink installed for later tests.
  platform::log::remove_sink(sink);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // A refused reveal still ends its step as finished, not failed. The warning in the log is what
  // tells the maker's support about it.
  EXPECT_EQ(steps("install_palomire").back(), "finished devmode");
  EXPECT_EQ(phone_->records("amfi").size(), 1u);
  EXPECT_NE(warnings->text().find("Could not reveal Developer Mode: DeviceComsWithMessage"),
            std::string::npos)
      << warnings->text();
}

TEST_F(MakerOperations, WithoutAStoredKeyTheInstallSucceedsAndSaysSo) {
  sign_in();
  select_phone();
  std::vector<json> events;
  OperationSources sources = download_sources(maker_download_url);
  // Each call opens a new, empty store, so the operation finds no signing key, whatever the
  // sign-in has saved in the usual storage.
  sources.open_storage = [] { return std::make_unique<corvane::InMemoryStorage>(); };
  OperationContext install = context(sources, events);
  const auto warnings = std::make_shared<sim::LogText>();
  const auto sink = platform::log::install_sink(warnings, platform::log::Level::Warn);
  install_palomire_operation(install);
  platform::log::remove_sink(sink);
  // All four steps still report start and finish; the missing key costs no step. The pairing file
  // is placed as usual, and just the key's directory is absent.
  EXPECT_EQ(events.size(), 8u);
  EXPECT_NE(warnings->text().find(kNoSigningKeyYet), std::string::npos) << warnings->text();
  EXPECT_TRUE(fs::exists(documents(kPalomireId) / "rp_pairing_file.plist"));
  EXPECT_FALSE(fs::exists(documents(kPalomireId) / "Signer"));
}

TEST_F(MakerOperations, RefreshMovesTheSigningRecordAndHandsTheKeyOverAgain) {
  sign_in();
  select_phone();
  std::vector<json> events;
  OperationSources first = download_sources(maker_download_url);
  // A fixed clock makes the times in the signing record exact.
  first.now = [] { return std::uint64_t{1'000'000}; };
  OperationContext install = context(first, events);
  install_palomire_operation(install);
  const SigningRecord before = load_signing_records().at(kUdid);
  EXPECT_EQ(before.signed_at, 1'000'000u);

  const fs::path key = documents(kPalomireId) / signing_key_document_path("maker@example.com");
  // Removed so that its presence after the refresh proves that the refresh wrote it, rather than
  // the first install.
  fs::remove(key);
  // Both contexts append to this one vector, so clearing it makes the indexes below count from the
  // refresh.
  events.clear();
  OperationSources later = download_sources(maker_download_url);
  // Three days are 259,200 seconds, so the refresh signs at 1,259,200.
  later.now = [] { return std::uint64_t{1'000'000 + 3 * 86400}; };
  OperationContext refresh = context(later, events);
  refresh_palomire_operation(refresh);
  // A refresh reports just the download and install steps. The key is handed over again without a
  // step of its own.
  ASSERT_EQ(events.size(), 4u);
  // The text can be compared exactly because ordered_json keeps the keys in the order they were
  // inserted.
  EXPECT_EQ(events[3].dump(), R"({"updateType":"finished","stepId":"install","extraDetails":null})");
  EXPECT_EQ(phone_->records("install").size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "Palomire-refresh.ipa"));
  EXPECT_TRUE(fs::exists(key));

  const SigningRecord after = load_signing_records().at(kUdid);
  // The expiry and the refresh time move by the same three days as the signing time, so both are
  // counted from the moment of signing and not carried over from the old record.
  EXPECT_EQ(after.signed_at, before.signed_at + 3 * 86400);
  EXPECT_EQ(after.expires_at, before.expires_at + 3 * 86400);
  EXPECT_EQ(after.refresh_due_at, before.refresh_due_at + 3 * 86400);
}

TEST_F(MakerOperations, CompanionInstallPlacesThePairingFileForEachArgumentCombination) {
  sign_in();
  select_phone();
  struct Case {
    bool nightly;
    bool live_container;
    std::string bundle_id;
    std::vector<std::string> files;
  };
  const std::string sidestore = std::string("com.SideStore.SideStore.") + kTeam;
  const std::string livecontainer = std::string("com.kdt.livecontainer.") + kTeam;
  const std::vector<std::string> sidestore_files = {
      "ALTPairingFile.mobiledevicepairing", "PairingFile_RemoteRP.plist", "PairingFile_Lockdown.plist"};
  // The nightly flag changes the download but neither the bundle ID nor the files. LiveContainer
  // gets a single pairing file, inside the nested SideStore's own Documents.
  const std::vector<Case> cases = {
      {false, false, sidestore, sidestore_files},
      {true, false, sidestore, sidestore_files},
      {false, true, livecontainer, {"SideStore/Documents/ALTPairingFile.mobiledevicepairing"}},
      {true, true, livecontainer, {"SideStore/Documents/ALTPairingFile.mobiledevicepairing"}},
  };
  // The number of events already checked: 0, 6, 12 and 18 at the start of the four cases.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nightly) + std::to_string(c.live_container));
    // Stable and nightly share a bundle ID, so without this the nightly case could pass on files
    // left by the stable one.
    fs::remove_all(documents(c.bundle_id));
    const json answer =
        call("install_sidestore_operation", {{"nightly", c.nightly}, {"liveContainer", c.live_container}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::vector<std::string> all = steps("install_sidestore");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
              (std::vector<std::string>{"started download", "finished download", "started install",
                                        "finished install", "started pairing", "finished pairing"}));
    seen = all.size();
    for (const std::string& file : c.files)
      EXPECT_EQ(read_file(documents(c.bundle_id) / file), pairing_file()) << file;
    // The package stays under the name of its combination.
    EXPECT_TRUE(fs::exists(dir_ / "tmp" / companion_package(c.nightly, c.live_container).file_name));
  }
  EXPECT_EQ(phone_->records("install").size(), 4u);
  const auto log = server_->access_log();
  for (const Case& c : cases) {
    const std::string path =
        "/files/host" + std::string(companion_package(c.nightly, c.live_container).url_path);
    // A log line reads "<protocol> <uri> <status>". The space before the path and the status after
    // it make the whole URI match, so a longer path that merely contains this one does not count.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(" " + path + " 200") != std::string::npos;
    })) << path;
  }
  // A missing or non-boolean argument is refused before anything runs.
  EXPECT_EQ(call("install_sidestore_operation", {{"nightly", false}})["ok"], false);
  EXPECT_EQ(call("install_sidestore_operation", {{"nightly", "no"}, {"liveContainer", false}})["ok"], false);
  // The count is still 24, so neither refused call emitted even a "started download".
  EXPECT_EQ(steps("install_sidestore").size(), seen);
}

TEST_F(MakerOperations, LiveContainerIsAcceptedOnlyWhenAskedFor) {
  sign_in();
  select_phone();
  std::vector<json> events;
  // SideStore alone is asked for, but the package is LiveContainer with SideStore inside.
  OperationContext install =
      context(download_sources([](std::string_view) {
                // The arguments here are nightly off and LiveContainer on, while the operation
                // below is told that both are off.
                return server_->url("/files/host" + std::string(companion_package(false, true).url_path));
              }),
              events);
  try {
    install_sidestore_operation(install, false, false);
    FAIL() << "no error";
  } catch (const AppError& error) {
    const json expected = {
        {"type", "house_arrest"},
        {"message", "SideStore's not found: The device did not report SideStore's bundle ID as installed"}};
    EXPECT_EQ(app_error_json(error), expected);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[5]["stepId"], "pairing");
    EXPECT_EQ(events[5]["extraDetails"], expected);
  }
  // The package was installed before the mismatch was found, but no container was opened to
  // receive a pairing file.
  EXPECT_EQ(phone_->records("install").size(), 1u);
  EXPECT_TRUE(phone_->records("house_arrest").empty());
}

TEST_F(MakerOperations, MissingPackageFailsTheDownloadStep) {
  std::vector<json> events;
  // Neither a sign-in nor a phone is needed, because the download step runs before either is
  // checked.
  OperationSources sources = download_sources(
      [](std::string_view path) { return server_->url("/files/absent" + std::string(path)); });
  OperationContext install = context(sources, events);
  try {
    install_palomire_operation(install);
    FAIL() << "no error";
  } catch (const AppError& error) {
    const json expected = {{"type", "download"}, {"message", "Failed to download file: HTTP 404 Not Found"}};
    EXPECT_EQ(app_error_json(error), expected);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["updateType"], "failed");
    EXPECT_EQ(events[1]["stepId"], "download");
    EXPECT_EQ(events[1]["extraDetails"], expected);
  }
  EXPECT_TRUE(phone_->records("install").empty());
  // A failed download leaves nothing behind, not even a partial file.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(MakerOperations, StalledDownloadEndsWithAClearErrorAndLeavesNoFile) {
  std::vector<json> events;
  OperationSources sources = download_sources([](std::string_view) { return server_->url("/stall"); });
  // Shortens the wait, so the test need not sit through the usual limit.
  sources.stall_limit = std::chrono::seconds(2);
  OperationContext refresh = context(sources, events);
  try {
    refresh_palomire_operation(refresh);
    FAIL() << "no error";
  } catch (const AppError& error) {
    const json body = app_error_json(error);
    EXPECT_EQ(body["type"], "download");
    // Searched for rather than compared whole, so other text may surround the stall message.
    EXPECT_NE(body["message"].get<std::string>().find(kDownloadStalled), std::string::npos) << body.dump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["extraDetails"], body);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(MakerOperations, NoPhoneOrSignedOutFailsTheInstallStepAfterTheDownload) {
  // Both the phone and the sign-in are missing here, and the error names the phone, so the
  // selection is checked first.
  const json signed_out_but_no_phone = call("install_palomire_operation");
  EXPECT_EQ(signed_out_but_no_phone["value"],
            json({{"type", "no_device_selected"}, {"message", "No device selected"}}));
  EXPECT_EQ(steps("install_palomire"), (std::vector<std::string>{"started download", "finished download",
                                                                 "started install", "failed install"}));
  EXPECT_EQ(page_.events("operation_install_palomire")[3]["extraDetails"], signed_out_but_no_phone["value"]);
  // The package stays for a later try.
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Palomire.ipa"));

  // With a phone selected but still no sign-in, the same step now fails for the other reason.
  select_phone();
  const json signed_out = call("refresh_palomire_operation");
  EXPECT_EQ(signed_out["value"], json({{"type", "not_logged_in"}, {"message", "Not logged in"}}));
  EXPECT_EQ(steps("refresh_palomire"), (std::vector<std::string>{"started download", "finished download",
                                                                 "started install", "failed install"}));
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Palomire-refresh.ipa"));
  EXPECT_TRUE(phone_->records("install").empty());
  // A run that stops before signing leaves no signing record.
  EXPECT_FALSE(load_signing_records().count(kUdid));
}

TEST_F(MakerOperations, PairingAndRevealStayOnThePhoneSelectedWhenInstallStarted) {
  sign_in();
  select_phone();
  std::vector<json> events;
  // Another phone is selected as soon as the install step has finished.
  SelectedDevice other{{"Nu", 2, "UDID-OTHER", "USB", "17.0"}, {'x'}};
  OperationContext install = context(download_sources(maker_download_url), events);
  // Replaces the callback that context() installed. It runs during the operation, so the selection
  // changes after the install and before the pairing step begins.
  install.emit = [&](std::string, json payload) {
    if (payload["updateType"] == "finished" && payload["stepId"] == "install")
      page_.app.state<DeviceState>().replace(other);
    events.push_back(std::move(payload));
  };
  // Read before the operation, because afterwards pairing_file() would return the other phone's
  // single byte 'x'.
  const std::string selected_pairing = pairing_file();
  install_palomire_operation(install);
  EXPECT_EQ(events.size(), 8u);
  EXPECT_EQ(read_file(documents(kPalomireId) / "rp_pairing_file.plist"), selected_pairing);
  // The simulated phone received the reveal request although another one was selected by then.
  EXPECT_EQ(phone_->records("amfi").size(), 1u);
  EXPECT_EQ(load_signing_records().count(kUdid), 1u);
}

}  // namespace
}  // namespace palomire
