// sideload_operation called by name through the program's dispatcher after a real sign-in,
// against the simulated sign-in service, anisette server, developer services and phone.
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/tests/sim/sim_process.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "src/account/prompts.hpp"
#include "src/lib/states.hpp"
#include "src/tests/support/sim_session.hpp"
#include "src/tests/test_page.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace sim = corvane::sim;
using platform::credentials::testing::ScopedEnv;

constexpr const char* kEmail = "Installer@Example.com";
constexpr const char* kPassword = "install password";
constexpr const char* kAdsid = "000123-05-install";
constexpr const char* kToken = "gs-token-install";
const testing::SimAccount kAccount{kEmail, kPassword, kAdsid, kToken};
constexpr std::string_view kEvent = "operation_sideload";

// Certificates and packages are built once for the suite; each test gets its own data folder,
// temporary folder, services and phone. Tests run start(), then sign_in() and select_phone() as
// far as they need them, then the command, whose progress arrives as events beside its answer.
class SideloadCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palomire-sideload-ca-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    sim::run(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(), certs_.string()});
    // Inside certs_, so TearDownTestSuite() removes the packages with it.
    packages_ = certs_ / "packages";
    sim::run({sim::python(),
              (sim::source_dir() / "corvane/tests/sideload_fixtures/make_packages.py").string(),
              packages_.string(), "--only", "plain", "extensions"});
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", (certs_ / "ca.pem").c_str(), 1);
    ::unsetenv("DEBUG_SENSITIVE");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("PALOMIRE_ANISETTE_SERVERS", "", 1);
    platform::credentials::testing::process_keyring_session();
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char pattern[] = "/tmp/palomire-sideload-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    data_home_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    // Temporary files of the operation land in the test's own folder, so a test can require that
    // none are left. The folder must exist, as fs::is_empty() throws on a missing path.
    temp_.emplace("TMPDIR", (dir_ / "tmp").string());
    fs::create_directories(dir_ / "tmp");
    register_states(page_.app);
    page_.listen(kMaxCertsReached);
    page_.listen(kEvent);
  }
  void TearDown() override {
    // The session is dropped while the services still run, and phone and services end before their
    // folder is removed.
    page_.app.state<SideloaderState>().clear();
    phone_.reset();
    services_.reset();
    temp_.reset();
    data_home_.reset();
    fs::remove_all(dir_);
  }

  void start(json devservices = json::object(), json phone = json::object()) {
    services_.emplace(certs_, dir_, kAccount, json::object(), devservices);
    json config = testing::sim_phone(dir_, "UDID-S", "Sigma", "TEAM123456");
    // Top-level keys given by the test replace or extend the defaults of the simulated phone.
    config.update(phone);
    phone_ = testing::start_phone(config);
  }

  json call(std::string_view command, const json& args = json::object()) {
    // The limit has to cover signing and a whole upload, not just a short command.
    return page_.wait_answer(page_.invoke(command, args), std::chrono::seconds(240));
  }
  void sign_in() {
    testing::sign_in(page_, kAccount, services_->anisette_server(), std::chrono::seconds(240));
  }
  void select_phone() { testing::select_phone(page_, "UDID-S", "Sigma", std::chrono::seconds(240)); }
  json sideload(const std::string& package) {
    return call("sideload_operation", {{"appPath", (packages_ / (package + ".ipa")).string()}});
  }
  std::vector<std::string> updates() const {
    std::vector<std::string> types;
    for (const json& payload : page_.events(kEvent)) types.push_back(payload["updateType"]);
    return types;
  }

  static inline fs::path certs_;
  static inline fs::path packages_;
  fs::path dir_;
  std::optional<ScopedEnv> data_home_;
  std::optional<ScopedEnv> temp_;
  testing::TestPage page_;
  std::optional<testing::SimServices> services_;
  std::unique_ptr<tethra::testing::PhoneSim> phone_;
};

TEST_F(SideloadCommand, SignedInInstallIsStartedThenFinishedAndVerifiedOnThePhone) {
  start();
  sign_in();
  select_phone();
  const json answer = sideload("extensions");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["value"].is_null());
  EXPECT_EQ(updates(), (std::vector<std::string>{"started", "finished"}));
  // Compared as text, so the key order and the null extraDetails are fixed too.
  EXPECT_EQ(page_.events(kEvent)[0].dump(),
            R"({"updateType":"started","stepId":"install","extraDetails":null})");
  const auto installs = phone_->records("install");
  ASSERT_EQ(installs.size(), 1u);
  // The verdict comes from the simulated phone's own record, not from the command's answer, so a
  // bad install would show even if the command reported success.
  EXPECT_TRUE(installs[0]["verified"].get<bool>()) << installs[0]["failure"];
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // The session came back: the next command that needs it works.
  EXPECT_EQ(call("get_certificates")["ok"], true);
}

TEST_F(SideloadCommand, NoSessionOrNoPhoneFailsTheStepWithTheSameError) {
  start();
  select_phone();
  const json signed_out = sideload("plain");
  EXPECT_EQ(signed_out["value"], json({{"type", "not_logged_in"}, {"message", "Not logged in"}}));
  EXPECT_EQ(updates(), (std::vector<std::string>{"started", "failed"}));
  // The failed event and the command's answer carry the same error object, so the page can use
  // either.
  EXPECT_EQ(page_.events(kEvent)[1]["extraDetails"], signed_out["value"]);

  sign_in();
  // The phone was chosen before; clearing it leaves a signed-in session with no device, the other
  // half of the check.
  page_.app.state<DeviceState>().replace(std::nullopt);
  const json no_phone = sideload("plain");
  EXPECT_EQ(no_phone["value"], json({{"type", "no_device_selected"}, {"message", "No device selected"}}));
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);
}

TEST_F(SideloadCommand, CertificateLimitIsAnsweredOnThePage) {
  // The one allowed place is already taken by a certificate of another machine, so the operation
  // cannot get its own without asking which to revoke.
  start({{"max_certs", 1},
         {"certificates", json::array({{{"name", "Old"},
                                        {"certificateId", "OLD1"},
                                        {"serialNumber", "5EED"},
                                        {"machineName", "Elsewhere"},
                                        {"machineId", "M"},
                                        {"certificatePlatform", "ios"}}})}});
  sign_in();
  select_phone();
  // invoke() rather than call(), because the answer only comes after this thread has replied to
  // the question on the page.
  const int id = page_.invoke("sideload_operation", {{"appPath", (packages_ / "plain.ipa").string()}});
  bool answered = false;
  page_.pump_until(
      [&] {
        // The event stays in the list after it is answered; without the flag each pump would send
        // the response again.
        if (!answered && !page_.events(kMaxCertsReached).empty()) {
          page_.emit(kMaxCertsResponse, R"(["5EED"])");
          answered = true;
        }
        return !page_.answer(id).is_null();
      },
      std::chrono::seconds(240));
  const json answer = page_.answer(id);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(page_.events(kMaxCertsReached).size(), 1u);
  EXPECT_EQ(updates(), (std::vector<std::string>{"started", "finished"}));
}

TEST_F(SideloadCommand, APhoneGoneMidUploadFailsClearlyAndGivesTheSessionBack) {
  // The connection breaks during the upload, so the session is already in use and temporary files
  // may exist when the failure comes. Both must be given back or cleared all the same.
  start(json::object(), {{"drop_afc_after", 20000}});
  sign_in();
  select_phone();
  const json answer = sideload("plain");
  EXPECT_EQ(answer["ok"], false);
  const std::string message = answer["value"]["message"];
  EXPECT_NE(message.find("Failed to install app on device"), std::string::npos) << message;
  EXPECT_EQ(page_.events(kEvent).back()["extraDetails"], answer["value"]);
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(SideloadCommand, NotEnoughAppIdsIsItsOwnKind) {
  // A quota of 1 less the 1 added this week leaves 0, so the package's own identifier cannot be
  // registered.
  start({{"app_id_quota", 1}, {"app_ids_added_this_week", 1}});
  sign_in();
  select_phone();
  const json answer = sideload("plain");
  EXPECT_EQ(answer["value"]["type"], "not_enough_app_ids");
  EXPECT_EQ(page_.events(kEvent).back()["extraDetails"], answer["value"]);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace palomire
