// The account and developer-services commands, called by name through the program's dispatcher,
// against the simulated sign-in service, anisette server and developer services.
#include <future>

#include <gtest/gtest.h>

#include "corvane/tests/sim/log_text.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "corvane/tests/sim/test_csr.hpp"
#include "platform/credentials/credential_store.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/account/prompts.hpp"
#include "src/lib/states.hpp"
#include "src/tests/support/sim_session.hpp"
#include "src/tests/test_page.hpp"

namespace palomire {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace sim = corvane::sim;
using platform::credentials::testing::ScopedEnv;

constexpr const char* kEmail = "User@Example.com";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kAdsid = "000123-05-flow";
constexpr const char* kToken = "gs-token-flow";
const testing::SimAccount kAccount{kEmail, kPassword, kAdsid, kToken};

using sim::make_csr;

// One certificate folder and one set of environment variables serve the whole suite, while each
// test has its own data folder, page and services. A test calls start() first, with the behaviour
// it wants from the services, and only then a sign-in helper, because those need the anisette
// address that start() fills in.
class AccountCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palomire-account-ca-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    sim::run(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(), certs_.string()});
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", (certs_ / "ca.pem").c_str(), 1);
    ::unsetenv("DEBUG_SENSITIVE");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Only the simulated anisette server: a failure must never reach a public one.
    ::setenv("PALOMIRE_ANISETTE_SERVERS", "", 1);
    platform::credentials::testing::process_keyring_session();
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char pattern[] = "/tmp/palomire-account-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // Set before the states are registered, so that whatever looks up the data folder from here on
    // gets this test's own; saved_ids() reads below the same path.
    data_home_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    register_states(page_.app);
    page_.listen(kTwoFactorRequired);
    page_.listen(kMaxCertsReached);
  }
  void TearDown() override {
    // The session goes first, while the services it talks to still run, and the services go before
    // the folder they were given. Left to the members' destructors, the services would still be
    // running when the folder is removed.
    page_.app.state<SideloaderState>().clear();
    services_.reset();
    data_home_.reset();
    fs::remove_all(dir_);
  }

  void start(json signin = json::object(), json devservices = json::object()) {
    services_.emplace(certs_, dir_, kAccount, signin, devservices);
    anisette_server_ = services_->anisette_server();
  }

  // Calls a command and waits for its answer {id, ok, value}.
  json call(std::string_view command, const json& args = json::object()) {
    // A command that fails still answers, with ok false and the error as the value, so tests look
    // at the answer and catch nothing.
    return page_.wait_answer(page_.invoke(command, args));
  }
  // Sends no verification code, so it only fits services started without a second factor; with
  // one, the sign-in would wait for a code nobody sends.
  json login_new(bool save = false) {
    return call("login_new", testing::sign_in_args(kAccount, anisette_server_, save));
  }
  // Answers every "2fa-required" after the first `seen` with the next code of `codes`.
  json login_answering(std::vector<std::string> codes, const json& args) {
    const int id = page_.invoke("login_new", args);
    std::size_t answered = 0;
    page_.pump_until([&] {
      // Events stay in the list, so comparing its length with the number of codes sent tells a new
      // question from an answered one. With {"000000", "123456"}: one event sends the first code,
      // nothing more goes out until there are two events, then the second code goes. The count
      // starts at zero, so the page must hold no earlier question when this is called.
      if (page_.events(kTwoFactorRequired).size() > answered && answered < codes.size())
        page_.emit(kTwoFactorReceived, json(codes[answered++]).dump());
      return !page_.answer(id).is_null();
    });
    return page_.answer(id);
  }
  json login_args(std::string password = kPassword) {
    return {{"email", kEmail},
            {"password", password},
            {"anisetteServer", anisette_server_},
            {"saveCredentials", true}};
  }

  // Runs `work` on the lent session (as a command would), with the team it picks.
  template <class Work>
  auto with_session(Work work) {
    // The guard holds the session until this helper returns, so a command that needs the session
    // must come after it, not inside `work`.
    auto guard = take_sideloader(page_.app.state<SideloaderState>());
    const corvane::DeveloperTeam team = guard->select_team();
    return work(*guard, team);
  }

  std::optional<json> saved_ids() {
    // The store is opened anew for each call, so the ids come from the file the commands wrote. No
    // "ids" entry gives an empty optional, which differs from the empty list a deletion leaves.
    return platform::shell::KeyValueStore(dir_ / "data" / "com.venrick.palomire.setup" / "data.json")
        .get("ids");
  }

  static inline fs::path certs_;
  fs::path dir_;
  std::optional<ScopedEnv> data_home_;
  testing::TestPage page_;
  std::string anisette_server_;
  std::optional<testing::SimServices> services_;
};

TEST_F(AccountCommands, SignInWithATrustedDeviceCodeThenWithTheSavedPasswordThenSignOut) {
  start({{"second_factor", "device"}});
  const auto log = std::make_shared<sim::LogText>();
  const auto sink = platform::log::install_sink(log, platform::log::Level::Trace);
  const json answer = login_answering({"123456"}, login_args());
  platform::log::remove_sink(sink);
  // Proves that the capture saw the sign-in; without this check an empty log would also pass the
  // password check below.
  EXPECT_NE(log->text().find("Built sideloader"), std::string::npos);
  EXPECT_EQ(log->text().find(kPassword), std::string::npos);  // never logged
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["value"].is_null());
  ASSERT_EQ(page_.events(kTwoFactorRequired).size(), 1u);
  EXPECT_EQ(page_.events(kTwoFactorRequired)[0]["lastError"], nullptr);
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);  // as typed
  EXPECT_EQ(platform::credentials::default_store()->get_password("palomire-setup", kEmail), kPassword);
  EXPECT_EQ(saved_ids(), json::array({kEmail}));

  // Signing out drops the session only: the saved password stays, and login_stored below relies on
  // it.
  EXPECT_TRUE(call("invalidate_account")["value"].is_null());
  EXPECT_TRUE(call("logged_in_as")["value"].is_null());
  EXPECT_EQ(call("get_certificates")["value"],
            json({{"type", "not_logged_in"}, {"message", "Not logged in"}}));

  // Only the address is passed, so the password has to come from the credential store. call()
  // sends no code either, so this sign-in must finish without waiting for one.
  const json stored = call("login_stored", {{"email", kEmail}, {"anisetteServer", anisette_server_}});
  ASSERT_EQ(stored["ok"], true) << stored.dump();
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);

  EXPECT_TRUE(call("delete_account", {{"email", kEmail}})["value"].is_null());
  EXPECT_EQ(saved_ids(), json::array());
  EXPECT_EQ(platform::credentials::default_store()->get_password("palomire-setup", kEmail), std::nullopt);
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);  // deleting the saved account does not sign out
  // Fails now because delete_account removed the password as well as the id, although the session
  // is still there.
  const json again = call("login_stored", {{"email", kEmail}, {"anisetteServer", anisette_server_}});
  EXPECT_EQ(again["value"]["type"], "keyring_with_message");
  EXPECT_NE(again["value"]["message"].get<std::string>().find("Failed to get credentials"),
            std::string::npos);

  // The anisette state went to the credential store at the first sign-in.
  EXPECT_EQ(call("reset_anisette_state")["value"], true);
  // The call before removed the state, so there is nothing left to remove.
  EXPECT_EQ(call("reset_anisette_state")["value"], false);
}

TEST_F(AccountCommands, WrongPasswordAndWrongCodeGiveTheServicesErrors) {
  start({{"second_factor", "device"}});
  // The password is refused before any code is asked for, so the page's list of questions stays
  // empty, which login_answering() below needs.
  const json wrong = call("login_new", login_args("not the password"));
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["value"]["type"], "auth");
  const std::string message = wrong["value"]["message"];
  EXPECT_NE(message.find("Your Apple ID or password was entered incorrectly."), std::string::npos) << message;
  EXPECT_EQ(message.find("not the password"), std::string::npos);
  EXPECT_TRUE(call("logged_in_as")["value"].is_null());
  EXPECT_TRUE(page_.events(kTwoFactorRequired).empty());

  const json corrected = login_answering({"000000", "123456"}, login_args());
  ASSERT_EQ(corrected["ok"], true) << corrected.dump();
  const auto questions = page_.events(kTwoFactorRequired);
  ASSERT_EQ(questions.size(), 2u);
  // A wrong code does not end the sign-in: the same command asks again and passes the service's
  // error along with the new question.
  EXPECT_EQ(questions[1]["lastError"], "-21669 - Incorrect verification code.");
}

TEST_F(AccountCommands, CertificatesListedAndOneRevoked) {
  start(json::object(), {{"max_certs", 3}});
  ASSERT_EQ(login_new()["ok"], true);
  const std::vector<std::string> serials = with_session([](corvane::Sideloader& session, const auto& team) {
    std::vector<std::string> issued;
    for (int i = 0; i < 2; ++i)
      session.developer_session().submit_development_csr(team, make_csr(), "Palomire");
    for (const auto& certificate : session.developer_session().list_all_development_certs(team))
      issued.push_back(*certificate.serial_number);
    return issued;
  });
  ASSERT_EQ(serials.size(), 2u);
  const json listed = call("get_certificates");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 2u);
  const json first = listed["value"][0];
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this fixes the order of the keys as well as
  // their names.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "certificateId", "serialNumber", "machineName", "machineId"}));
  EXPECT_EQ(first["serialNumber"], serials[0]);
  EXPECT_EQ(first["machineName"], "Palomire");

  EXPECT_TRUE(call("revoke_certificate", {{"serialNumber", serials[0]}})["value"].is_null());
  const json after = call("get_certificates");
  ASSERT_EQ(after["value"].size(), 1u);
  EXPECT_EQ(after["value"][0]["serialNumber"], serials[1]);
  const json unknown = call("revoke_certificate", {{"serialNumber", "NOPE"}});
  EXPECT_EQ(unknown["value"]["type"], "developer");
  EXPECT_EQ(call("logged_in_as")["value"], kEmail);  // the session came back after the failure
}

TEST_F(AccountCommands, AppIdsListedWithTheQuotaAndOneDeleted) {
  start(json::object(), {{"app_id_quota", 10}});
  ASSERT_EQ(login_new()["ok"], true);
  with_session([](corvane::Sideloader& session, const auto& team) {
    session.developer_session().add_app_id(team, "One", "com.example.one");
    session.developer_session().add_app_id(team, "Two", "com.example.two");
    return 0;
  });
  const json listed = call("list_app_ids");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["value"]["appIds"].size(), 2u);
  EXPECT_EQ(listed["value"]["maxQuantity"], 10);
  // The quota of 10 less the two identifiers added above.
  EXPECT_EQ(listed["value"]["availableQuantity"], 8);
  const json one = listed["value"]["appIds"][0];
  EXPECT_EQ(one["identifier"], "com.example.one");
  EXPECT_TRUE(one["expirationDate"].is_string());
  EXPECT_TRUE(one["features"].is_object());

  EXPECT_TRUE(call("delete_app_id", {{"appIdId", one["appIdId"]}})["value"].is_null());
  const json after = call("list_app_ids");
  ASSERT_EQ(after["value"]["appIds"].size(), 1u);
  EXPECT_EQ(after["value"]["appIds"][0]["identifier"], "com.example.two");
  // An argument of the wrong type is refused with a plain text instead of the {type, message}
  // object that developer errors give.
  EXPECT_EQ(
      call("delete_app_id", {{"appIdId", 5}})["value"],
      "invalid args `appIdId` for command `delete_app_id`: invalid type: integer `5`, expected a string");
}

// A user's anisette server that fails is followed by the built-in ones; a failure that does not
// concern anisette ends the sign-in at once.
TEST_F(AccountCommands, BuiltInAnisetteServersFollowAFailingOne) {
  start();
  const auto warnings = std::make_shared<sim::LogText>();
  const auto sink = platform::log::install_sink(warnings, platform::log::Level::Warn);
  // Has to come after start(), which is when the server's address is known. It takes the place of
  // the empty list the suite sets.
  ScopedEnv builtin("PALOMIRE_ANISETTE_SERVERS", anisette_server_);  // "https://127.0.0.1:<port>"
  json args = login_args();
  // Nothing is expected to listen on port 1 of the loopback address, so this server fails without
  // a request leaving the machine.
  args["anisetteServer"] = "http://127.0.0.1:1";
  const json answer = call("login_new", args);
  platform::log::remove_sink(sink);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_NE(warnings->text().find("Anisette server http://127.0.0.1:1 failed, trying the next one"),
            std::string::npos)
      << warnings->text();
}

TEST_F(AccountCommands, RefusedAppTokenFailsTheSignIn) {
  start({{"app_token_status", 401}});
  const json answer = login_new();
  ASSERT_EQ(answer["ok"], false);
  const std::string message = answer["value"]["message"];
  EXPECT_NE(message.find("Failed to get xcode token from Apple account"), std::string::npos) << message;
  EXPECT_NE(message.find("App token request failed with status code 401"), std::string::npos) << message;
  EXPECT_TRUE(call("logged_in_as")["value"].is_null());
}

// At the team's certificate limit the session's prompt asks the page which certificates to
// revoke; the answer frees a place for a new certificate.
TEST_F(AccountCommands, CertificateLimitAnsweredThroughThePage) {
  start(json::object(), {{"max_certs", 1}});
  ASSERT_EQ(login_new()["ok"], true);
  // The guard lives to the end of the test, so from here on the page only passes events; a session
  // command called through it would find the session taken.
  auto guard = take_sideloader(page_.app.state<SideloaderState>());
  corvane::Sideloader& session = *guard;
  ASSERT_EQ(session.max_certs_behavior().kind, corvane::MaxCertsBehavior::Kind::Ask);
  EXPECT_EQ(session.machine_name(), "Palomire");
  EXPECT_FALSE(session.extension_app_ids({}));
  EXPECT_TRUE(session.remove_signed_app());
  const corvane::DeveloperTeam team = session.select_team();
  session.developer_session().submit_development_csr(team, make_csr(), "Palomire");
  try {
    session.developer_session().submit_development_csr(team, make_csr(), "Palomire");
    // Reached only if nothing was thrown; FAIL() also leaves the test, so the rest does not run
    // with the wrong number of certificates.
    FAIL() << "a second certificate beyond the limit";
  } catch (const platform::report::Report& report) {
    const auto* error = report.find<corvane::SideloadError>();
    ASSERT_NE(error, nullptr) << report.text();
    EXPECT_EQ(error->code(), corvane::kCertificateLimitCode);
  }
  const auto certificates = session.developer_session().list_all_development_certs(team);
  // The callback waits until the page answers, so it runs on another thread while this one pumps
  // the page's events. Called here directly, it would wait for an answer that this thread could no
  // longer send.
  auto asked =
      std::async(std::launch::async, [&] { return session.max_certs_behavior().callback(certificates); });
  page_.pump_until([&] { return !page_.events(kMaxCertsReached).empty(); });
  const json shown = page_.events(kMaxCertsReached)[0];
  ASSERT_EQ(shown.size(), 1u);
  page_.emit(kMaxCertsResponse, json::array({shown[0]["serialNumber"]}).dump());
  // wait_for(0ms) only looks and does not block, so events keep being pumped until the callback
  // has returned.
  page_.pump_until([&] { return asked.wait_for(0ms) == std::future_status::ready; });
  const auto chosen = asked.get();
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  // The callback only returns the choice; revoking is left to its caller. With the limit at 1, the
  // new certificate fits only after this, and the count ends at 1 again.
  for (const std::string& serial : *chosen) session.developer_session().revoke_development_cert(team, serial);
  session.developer_session().submit_development_csr(team, make_csr(), "Palomire");
  EXPECT_EQ(session.developer_session().list_all_development_certs(team).size(), 1u);
}

}  // namespace
}  // namespace palomire
