// Whole installs against the simulated developer services and phone: generated packages are
// extracted, registered, signed and installed, and the phone checks every signature.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/dev/developer_session.hpp"
#include "corvane/sideload/sign.hpp"
#include "corvane/tests/dev_sim/fixture.hpp"
#include "corvane/tests/sideload_support.hpp"
#include "corvane/util/storage.hpp"
#include "platform/plist/codec.hpp"
#include "tethra/provider.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using devsim::DevServices;
using nlohmann::json;
using platform::plist::Dictionary;

// Ends the rewritten bundle identifiers and begins the keychain group names expected below. The
// phone's default configuration uses the same team.
constexpr const char* kTeamId = "TEAM123456";

// Holds the folder of generated packages for the whole suite. The static functions below need it
// before a fixture object exists, so it cannot be an ordinary member.
fs::path& packages() {
  static fs::path folder;
  return folder;
}

// Joins the simulated developer services with a simulated phone and runs install_app between them.
// Packages are generated once per suite, while services, phone, session and temporary folder
// belong to a single test. A test calls start_all first, may then change members such as
// max_certs_, and calls install; the results are read from the recorded requests, the phone's
// records and its staging folder.
class SideloadInstall : public DevServices {
 protected:
  static void SetUpTestSuite() {
    DevServices::SetUpTestSuite();
    // The pattern has to be a writable array, because mkdtemp replaces the X characters in place
    // and returns the same pointer.
    char pattern[] = "/tmp/sideload-packages-XXXXXX";
    packages() = ::mkdtemp(pattern);
    sim::run({sim::python(),
              (sim::source_dir() / "corvane/tests/sideload_fixtures/make_packages.py").string(),
              packages().string()});
  }
  static void TearDownTestSuite() {
    // Undoes the setup in reverse order, with the base class last.
    fs::remove_all(packages());
    DevServices::TearDownTestSuite();
  }

  void SetUp() override {
    // The base class has to go first, since temp_ lies inside its dir_. Pointing TMPDIR there
    // sends the extracted packages into a folder of this test's own, which is what lets
    // expect_no_leftovers demand that it is empty.
    DevServices::SetUp();
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    ::setenv("TMPDIR", temp_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // The phone goes before the base class cleans up, because its configuration refers to a file
    // in dir_.
    phone_.reset();
    DevServices::TearDown();
  }

  // Starts the developer services with `scenario` and a phone that checks signatures against
  // their certificate authority; `phone` adds keys to the phone's config.
  void start_all(const json& scenario = json::object(), const json& phone = json::object()) {
    start(scenario);
    json config = {{"udid", "UDID-A"},
                   {"device_id", 1},
                   {"name", "Alpha"},
                   {"version", "17.4"},
                   {"verify_ca", (dir_ / "issuer.pem").string()},
                   {"team", kTeamId}};
    // Given keys replace the defaults of the same name, so a test can also change a value: passing
    // "team" makes the phone expect another team.
    config.update(phone);
    phone_ = std::make_unique<tethra::testing::PhoneSim>(json{{"phones", json::array({config})}});
    // Replaces any session from an earlier call, which a loop over several start_all calls depends
    // on: the old session belongs to services that have been shut down.
    session_.emplace(session());
  }

  // The device number and UDID have to equal those in the configuration of start_all, or the
  // provider would address a phone that is not there.
  tethra::UsbmuxdProvider provider() const {
    return tethra::UsbmuxdProvider(tethra::usbmuxd::usbmuxd_socket_address(), 1, "UDID-A", 1, "Palomire");
  }

  // Needs start_all to have run, because session_ is dereferenced. It is built anew for each
  // install, so changes a test makes to extension_ids_ or max_certs_ apply to the next one.
  SideloadContext context() {
    return SideloadContext{*session_,    storage_,       "user@example.com", "Palomire", selection_,
                           cached_team_, extension_ids_, max_certs_,         true};
  }

  std::optional<SpecialApp> install(const std::string& package) {
    SideloadContext ctx = context();
    const std::vector<std::uint8_t> pairing = {'<', '?', 'x', 'm', 'l'};
    return install_app(ctx, provider(), packages() / (package + ".ipa"), {}, pairing, true).special;
  }

  std::vector<json> installs() const { return phone_->records("install"); }
  // The path where the phone keeps an uploaded app, so tests can look at the signed files as they
  // arrived.
  fs::path staged(const std::string& app) const { return phone_->afc_root("UDID-A") / "PublicStaging" / app; }
  static Dictionary info_of(const fs::path& bundle) {
    std::ifstream in(bundle / "Info.plist", std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. The file is
    // opened as binary because a property list need not be text.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    return *platform::plist::parse(bytes).as_dictionary();
  }
  std::vector<std::string> added_app_ids() {
    std::vector<std::string> identifiers;
    for (const json& entry : requests_for("addAppId"))
      identifiers.push_back(*body_of(entry).find("identifier")->as_string());
    return identifiers;
  }
  // Nothing of the package is left in the temporary folder.
  void expect_no_leftovers() {
    // The folder is tested again inside the message, because reading the first entry of an empty
    // folder would dereference an end iterator.
    EXPECT_TRUE(fs::is_empty(temp_)) << (fs::is_empty(temp_)
                                             ? ""
                                             : fs::directory_iterator(temp_)->path().string());
  }

  fs::path temp_;
  std::unique_ptr<tethra::testing::PhoneSim> phone_;
  std::optional<DeveloperSession> session_;
  InMemoryStorage storage_;
  TeamSelection selection_ = TeamSelection::first();
  // Starts empty in each test and is handed to every install of that test.
  std::optional<DeveloperTeam> cached_team_;
  ExtensionAppIds extension_ids_ = ExtensionAppIds::fixed(false);
  // By default the certificate limit is an error, so a test that expects to get past it has to set
  // another behavior first.
  MaxCertsBehavior max_certs_ = MaxCertsBehavior::fail();
};

TEST_F(SideloadInstall, PlainAppIsSignedUploadedAndVerifiedOnThePhone) {
  start_all();
  // A file from an earlier upload lies in the staging folder before the install. It must be gone
  // afterwards, since it is not part of the package.
  fs::create_directories(staged("Plain.app"));
  std::ofstream(staged("Plain.app") / "stale.txt") << "left by an interrupted upload";

  EXPECT_EQ(install("plain"), std::nullopt);
  ASSERT_EQ(installs().size(), 1u);
  EXPECT_TRUE(installs()[0]["verified"].get<bool>()) << installs()[0]["failure"];
  EXPECT_EQ(installs()[0]["package"], "PublicStaging/Plain.app");
  EXPECT_FALSE(fs::exists(staged("Plain.app") / "stale.txt"));
  EXPECT_EQ(*info_of(staged("Plain.app")).find("CFBundleIdentifier")->as_string(),
            "com.example.plain.TEAM123456");
  // Accepts both forms the link may take on the phone: still a link, or a folder holding the
  // linked file.
  EXPECT_TRUE(fs::is_symlink(staged("Plain.app") / "Versions/Current") ||
              fs::is_regular_file(staged("Plain.app") / "Versions/Current/data.bin"));
  EXPECT_EQ(added_app_ids(), std::vector<std::string>{"com.example.plain.TEAM123456"});
  EXPECT_EQ(requests_for("addDevice").size(), 1u);
  std::vector<std::string> progress;
  for (const auto& line : sink_->lines())
    if (line.message.starts_with("Installing: ")) progress.push_back(line.message);
  ASSERT_FALSE(progress.empty());
  // Install percent 90 gives 70 + 27 = 97. The final 100 is only 3 higher, less than the step of
  // 10 needed for another line, so 97% stays the last one.
  EXPECT_EQ(progress.back(), "Installing: 97%");
  EXPECT_TRUE(sink_->has("App signed!"));
  EXPECT_TRUE(storage_.retrieve_data(signing_key_storage_key("user@example.com")).has_value());
  expect_no_leftovers();

  // The second install reuses the key and the certificate, the team and the app ID.
  const auto submitted = requests_for("submitDevelopmentCSR").size();
  install("plain");
  EXPECT_EQ(requests_for("submitDevelopmentCSR").size(), submitted);
  EXPECT_TRUE(sink_->has("Found matching certificate"));
  EXPECT_EQ(added_app_ids().size(), 1u);
  EXPECT_TRUE(installs().back()["verified"].get<bool>());
}

TEST_F(SideloadInstall, ExtensionsNestedExtensionAndFrameworkAllVerify) {
  for (const bool own_ids : {false, true}) {
    SCOPED_TRACE(own_ids ? "extensions with app IDs of their own" : "extensions under the main profile");
    // The request counts below hold for one pass, so the record of the previous pass has to go
    // before the services start again.
    fs::remove(dir_ / "record.jsonl");
    start_all();
    extension_ids_ = ExtensionAppIds::fixed(own_ids);
    install("extensions");
    ASSERT_FALSE(installs().empty());
    EXPECT_TRUE(installs().back()["verified"].get<bool>()) << installs().back()["failure"];
    const fs::path app = staged("Ext.app");
    // The team is inserted right after the main app's identifier: com.example.ext.two becomes
    // com.example.ext.TEAM123456.two. The nested extension and the framework keep their
    // identifiers, yet the whole bundle still has to verify.
    EXPECT_EQ(*info_of(app / "PlugIns/Two.appex").find("CFBundleIdentifier")->as_string(),
              "com.example.ext.TEAM123456.two");
    EXPECT_EQ(
        *info_of(app / "PlugIns/Two.appex/PlugIns/Nested.appex").find("CFBundleIdentifier")->as_string(),
        "com.example.ext.two.nested");
    EXPECT_EQ(*info_of(app / "Frameworks/Kit.framework").find("CFBundleIdentifier")->as_string(),
              "com.example.kit");
    // With IDs of their own, three app IDs and three profiles are requested, the main app's
    // included. Otherwise the main app's single ID and profile serve the extensions too.
    EXPECT_EQ(added_app_ids().size(), own_ids ? 3u : 1u);
    EXPECT_EQ(requests_for("downloadTeamProvisioningProfile").size(), own_ids ? 3u : 1u);
    expect_no_leftovers();
    // Phone and services are both shut down, so that the next pass starts with neither registered
    // app IDs nor a staged app.
    phone_.reset();
    server_.reset();
  }
}

// The 128 groups expected for one app: the name without a number, then 1 to 127. The order
// matters, as JSON arrays are equal only when their elements line up.
json livecontainer_groups() {
  json groups = json::array({std::string(kTeamId) + ".com.kdt.livecontainer.shared"});
  for (int n = 1; n <= 127; ++n)
    groups.push_back(std::string(kTeamId) + ".com.kdt.livecontainer.shared." + std::to_string(n));
  return {{"keychain-access-groups", groups}};
}

TEST_F(SideloadInstall, EachSpecialAppInstallsWithItsExtras) {
  // One package with its expected outcome. The files are relative to the staged app, and the
  // entitlements are keyed by the bundle identifier as it reads after signing; an empty object
  // lists none to compare.
  struct Case {
    std::string package;
    std::string app;
    SpecialApp special;
    std::vector<std::string> files;
    json entitlements;
  };
  const std::vector<Case> cases = {
      {"sidestore", "SideStore.app", SpecialApp::SideStore, {"ALTCertificate.p12"}, json::object()},
      {"altstore",
       "AltStore.app",
       SpecialApp::AltStore,
       {"ALTCertificate.p12", "ALTPairingFile.dat"},
       json::object()},
      {"stikstore", "StikStore.app", SpecialApp::StikStore, {"Certificate.p12"}, json::object()},
      {"livecontainer",
       "LiveContainer.app",
       SpecialApp::LiveContainer,
       {},
       {{"com.kdt.livecontainer.TEAM123456", livecontainer_groups()},
        {"com.kdt.livecontainer.TEAM123456.LiveProcess", livecontainer_groups()}}},
      {"sidestore_livecontainer",
       "LiveContainer.app",
       SpecialApp::SideStoreLiveContainer,
       {"Frameworks/SideStoreApp.framework/ALTCertificate.p12"},
       {{"com.kdt.livecontainer.TEAM123456", livecontainer_groups()},
        {"com.kdt.livecontainer.TEAM123456.LiveProcess", livecontainer_groups()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    // The expected entitlements go into the phone's configuration, so the comparison happens there
    // and its result arrives in the "verified" field checked below.
    start_all(json::object(), {{"expect_entitlements", c.entitlements}});
    EXPECT_EQ(install(c.package), c.special);
    ASSERT_FALSE(installs().empty());
    EXPECT_TRUE(installs().back()["verified"].get<bool>()) << installs().back()["failure"];
    for (const std::string& file : c.files) EXPECT_TRUE(fs::exists(staged(c.app) / file)) << file;
    const Dictionary info = info_of(staged(c.app));
    if (c.special == SpecialApp::AltStore) {
      EXPECT_EQ(*info.find("ALTDeviceID")->as_string(), "UDID-A");
    }
    if (c.special == SpecialApp::StikStore) {
      EXPECT_TRUE(info.contains("MachineID"));
    }
    if (c.special == SpecialApp::SideStoreLiveContainer) {
      // The main app is LiveContainer, but the group is named after SideStore, which sits inside
      // it as a framework.
      EXPECT_EQ(*info.find("ALTAppGroups")->as_array()->front().as_string(),
                "group.com.SideStore.SideStore.TEAM123456");
    }
    expect_no_leftovers();
    phone_.reset();
    server_.reset();
  }
}

TEST_F(SideloadInstall, ARegisteredAppIdIsReusedWithItsFeatures) {
  // The quota of one is already used up, so registering another ID would fail. The install passes
  // only because the listed identifier equals the one the package gets.
  start_all({{"app_id_quota", 1},
             {"app_ids_added_this_week", 1},
             {"app_ids", json::array({{{"appIdId", "EXISTING01"},
                                       {"identifier", "com.example.plain.TEAM123456"},
                                       {"name", "Named Otherwise"},
                                       {"appIdPlatform", "ios"},
                                       {"prefix", kTeamId},
                                       {"features", {{"APG3427HIY", true}}}}})}});
  install("plain");
  EXPECT_TRUE(added_app_ids().empty());
  // The feature is already switched on in the listed app ID, so no update is sent. The app group
  // is still assigned, as the count below shows.
  EXPECT_TRUE(requests_for("updateAppId").empty());
  EXPECT_EQ(requests_for("listAppIds").size(), 2u);
  EXPECT_EQ(requests_for("assignApplicationGroupToAppId").size(), 1u);
  EXPECT_TRUE(installs().back()["verified"].get<bool>()) << installs().back()["failure"];
}

TEST_F(SideloadInstall, NotEnoughAppIdsLeavesNothingBehind) {
  // A quota of 1 with 1 already added leaves 1 - 1 = 0 for an app that needs one. The install has
  // to stop before anything reaches the phone, and the extracted package has to be removed all the
  // same.
  start_all({{"app_id_quota", 1}, {"app_ids_added_this_week", 1}});
  EXPECT_EQ(devsim::failure_chain([&] { install("plain"); }).front(),
            "Not enough available app IDs. 1 is required, but only 0 are available.");
  EXPECT_TRUE(installs().empty());
  expect_no_leftovers();
}

TEST_F(SideloadInstall, CertificateLimitIsAnsweredByThePrompt) {
  start_all({{"max_certs", 1},
             {"certificates", json::array({{{"name", "Old"},
                                            {"certificateId", "OLD1"},
                                            {"serialNumber", "5EED"},
                                            {"machineName", "Other"},
                                            {"machineId", "M"},
                                            {"certificatePlatform", "ios"}}})}});
  std::vector<std::string> offered;
  // Records what the prompt offers and picks the only certificate. One offer and one revocation
  // show that the next request succeeded without asking again.
  max_certs_ = MaxCertsBehavior::ask([&](std::vector<DevelopmentCertificate> certificates) {
    for (const auto& cert : certificates) offered.push_back(cert.serial_number.value_or(""));
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"5EED"});
  });
  install("plain");
  EXPECT_EQ(offered, std::vector<std::string>{"5EED"});
  EXPECT_EQ(requests_for("revokeDevelopmentCert").size(), 1u);
  EXPECT_TRUE(installs().back()["verified"].get<bool>());

  // Nothing chosen: the limit error, and nothing left behind.
  storage_.remove(signing_key_storage_key("user@example.com"));
  max_certs_ = MaxCertsBehavior::ask(
      [](std::vector<DevelopmentCertificate>) { return std::optional<std::vector<std::string>>(); });
  const auto chain = devsim::failure_chain([&] { install("plain"); });
  // The chain runs from the outermost context to the cause, so the services' error comes last
  // here, whereas it comes first when the identity is requested directly.
  EXPECT_EQ(chain.front(), "Failed to retrieve certificate identity");
  EXPECT_EQ(chain.back(), "Developer error 7460: Maximum number of certificates reached");
  expect_no_leftovers();
}

TEST_F(SideloadInstall, AnArchiveThatReachesOutsideIsRefusedAndNothingIsLeft) {
  start_all();
  const fs::path evil = dir_ / "Evil.ipa";
  // The second entry resolves to one level above the folder it is extracted into. The check in
  // dir_ and the one for leftovers in the temporary folder together cover both places where it
  // could land.
  testing::write_zip(evil, {{"Payload/Evil.app/Info.plist", testing::xml_info("com.example.evil")},
                            {"Payload/../../escaped", "x"}});
  SideloadContext ctx = context();
  const auto chain = devsim::failure_chain([&] { install_app(ctx, provider(), evil, {}, {}, true); });
  // Searches the whole chain, so the test does not depend on how many contexts surround the
  // extraction error.
  EXPECT_NE(std::find(chain.begin(), chain.end(), "Failed to extract application archive"), chain.end());
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_TRUE(installs().empty());
  expect_no_leftovers();
}

TEST_F(SideloadInstall, APhoneThatGoesAwayMidUploadFailsClearly) {
  // The phone drops the file connection during the upload. Depending on the moment, the cause is a
  // failed socket call or a short read, so both are accepted. No install may be recorded, because
  // the upload never finished.
  start_all(json::object(), {{"drop_afc_after", 20000}});
  const auto chain = devsim::failure_chain([&] { install("plain"); });
  EXPECT_EQ(chain.front(), "Failed to install app on device");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain.back() == "device socket io failed" || chain.back().starts_with("not enough bytes")) << chain.back();
  EXPECT_TRUE(installs().empty());
  expect_no_leftovers();
}

TEST_F(SideloadInstall, ARefusedInstallIsReportedWithThePhonesText) {
  start_all(json::object(),
            {{"install_error", "This device has reached the maximum number of installed apps"}});
  // Catches the report directly, because the phone's message is looked for in the full text and
  // not at a fixed place in the chain. FAIL is reached only if nothing was thrown.
  try {
    install("plain");
    FAIL();
  } catch (const platform::report::Report& report) {
    EXPECT_NE(report.text().find("maximum number of installed apps"), std::string::npos) << report.text();
    EXPECT_EQ(report.root().context->text(), "Failed to install app on device");
  }
  expect_no_leftovers();
}

TEST_F(SideloadInstall, ThePhoneRefusesASignatureItCannotVerify) {
  // The app is signed for kTeamId while the phone expects another team. Unlike the broken upload,
  // the install does reach the phone, so one record exists and it is marked as not verified.
  start_all(json::object(), {{"team", "OTHERTEAM1"}});
  EXPECT_EQ(devsim::failure_chain([&] { install("plain"); }).front(), "Failed to install app on device");
  ASSERT_EQ(installs().size(), 1u);
  EXPECT_FALSE(installs()[0]["verified"].get<bool>());
  expect_no_leftovers();
}

}  // namespace
}  // namespace corvane::sideload
