// Whole sign-ins against the simulated sign-in service and anisette server (tests/sim).
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/anisette/remote_v3/provider.hpp"
#include "corvane/anisette/remote_v3/session.hpp"
#include "corvane/anisette/remote_v3/state.hpp"
#include "corvane/auth/apple_account.hpp"
#include "corvane/auth/builder.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "corvane/util/plist.hpp"
#include "corvane/util/storage.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kClientInfo =
    "<MacBookPro17,1> <Mac OS X;27.2.1;26B131> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";
constexpr const char* kUserAgent = "akd/1.0 CFNetwork/3896.200.61 Darwin/27.2.0";

// Lets several providers, one after the other, use one store (two runs of the program).
class SharedStorage final : public SideloadStorage {
 public:
  // A provider owns the storage it is given, so this thin wrapper may go with the provider while
  // the inner store, held by the fixture as well, keeps its state for the next one.
  explicit SharedStorage(std::shared_ptr<InMemoryStorage> inner) : inner_(std::move(inner)) {}
  void store(std::string_view key, std::string_view value) override { inner_->store(key, value); }
  std::optional<std::string> retrieve(std::string_view key) override { return inner_->retrieve(key); }
  void remove(std::string_view key) override { inner_->remove(key); }

 private:
  std::shared_ptr<InMemoryStorage> inner_;
};

// The lock keeps write and text from overlapping when records arrive on another thread, and text
// returns a copy so the caller searches it unlocked. Messages are never cleared, so in a test that
// loops over cases a search also sees the lines of earlier cases.
class CapturingSink final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += record.message + "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Plays the user in a two-factor sign-in: it notes each question and hands out the prepared
// answers in order. With answers 000000 and 123456, the first question gets 000000 and later ones
// get 123456. Without answers it returns nullopt, which stands for a user who gives no code.
struct Script {
  std::deque<TwoFactorResponse> answers;
  std::vector<TwoFactorInfo> questions;

  // The returned callback refers to this Script, so the Script must outlive the login it is passed
  // to.
  TwoFactorCallback callback() {
    return [this](const TwoFactorInfo& info) -> std::optional<TwoFactorResponse> {
      questions.push_back(info);
      if (answers.empty()) return std::nullopt;
      TwoFactorResponse next = answers.front();
      if (answers.size() > 1) answers.pop_front();  // the last answer repeats
      return next;
    };
  }
};

TwoFactorResponse code(std::string text) {
  return {TwoFactorResponse::Kind::Code, std::move(text), 0};
}

// Runs the real account code against two local server processes. The suite makes one set of
// certificates; each test gets its own folder, storage and log sink. A test calls start with a
// scenario, which launches both servers, then sign_in, which builds a new account over storage_
// and reports the outcome as text. Afterwards the test reads what the servers recorded in
// signin.jsonl and anisette.jsonl, and what reached the sink. start has to come before sign_in,
// because account asks the anisette process for its port.
class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palomire-signin-ca-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    // The script has to finish first: both servers are started with server.pem and server.key from
    // this folder, and ca.pem is named in the environment below.
    sim::run(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(), certs_.string()});
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", (certs_ / "ca.pem").c_str(), 1);
    ::unsetenv("DEBUG_SENSITIVE");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // a proxy of the machine must not see the simulators
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char pattern[] = "/tmp/palomire-signin-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    sink_ = std::make_shared<CapturingSink>();
    // Listening from Trace up lets the secret checks cover the most detailed messages as well.
    sink_id_ = platform::log::install_sink(sink_, platform::log::Level::Trace);
  }
  // The sink goes first, then the server processes, and the folder last because their record files
  // are in it.
  void TearDown() override {
    platform::log::remove_sink(sink_id_);
    anisette_.reset();
    signin_.reset();
    fs::remove_all(dir_);
  }

  static json scenario(json overrides = json::object()) {
    json base = {{"email", kEmail},
                 {"password", kPassword},
                 {"protocol", "s2k"},
                 {"iterations", 1000},
                 {"check_anisette", true},
                 {"device_code", "123456"},
                 {"sms_code", "654321"},
                 {"trusted_numbers", json::array({{{"numberWithDialCode", "+1 (•••) •••-••12"},
                                                   {"lastTwoDigits", "12"},
                                                   {"pushMode", "sms"},
                                                   {"id", 1}}})}};
    // update replaces whole top-level keys and adds new ones. Overriding password changes only
    // what the service expects, since sign_in still sends kPassword; that is how a wrong password
    // is simulated.
    base.update(overrides);
    return base;
  }

  void start_signin(const json& setup) {
    const fs::path file = dir_ / "scenario.json";
    // The temporary stream is closed at the end of this statement, so the scenario is complete on
    // disk before the server starts.
    std::ofstream(file) << setup.dump();
    signin_ = std::make_unique<sim::Process>(std::vector<std::string>{
        sim::python(), (sim::source_dir() / "tests/sim/signin/server.py").string(), "--cert",
        (certs_ / "server.pem").string(), "--key", (certs_ / "server.key").string(), "--scenario",
        file.string(), "--record", (dir_ / "signin.jsonl").string()});
    // The port comes from the running process, so the URL can only be built after the launch.
    // setenv overwrites the URL left by an earlier start.
    const std::string lookup =
        "https://127.0.0.1:" + std::to_string(signin_->port()) + "/grandslam/GsService2/lookup";
    ::setenv("PALOMIRE_GSA_LOOKUP_URL", lookup.c_str(), 1);
  }

  void start_anisette(const std::string& script = "normal", int reject_headers = 0) {
    // The old process is destroyed before the new one is constructed. Assignment alone would
    // construct the new one first, with both given the same anisette.jsonl.
    anisette_.reset();
    anisette_ = std::make_unique<sim::Process>(std::vector<std::string>{
        sim::python(), (sim::source_dir() / "tests/sim/anisette/server.py").string(), "--cert",
        (certs_ / "server.pem").string(), "--key", (certs_ / "server.key").string(), "--record",
        (dir_ / "anisette.jsonl").string(), "--script", script, "--reject-headers",
        std::to_string(reject_headers)});
  }

  void start(const json& setup, const std::string& script = "normal") {
    start_signin(setup);
    start_anisette(script);
  }

  // Each call makes a new provider and account over the same storage_, which is what a new run of
  // the program looks like. Only the store carries state from one call to the next.
  AppleAccount account() {
    auto provider = std::make_unique<RemoteV3AnisetteProvider>(
        RemoteV3AnisetteProvider("https://127.0.0.1:" + std::to_string(anisette_->port()),
                                 std::make_unique<SharedStorage>(storage_))
            .with_client_info({kClientInfo, kUserAgent}));
    AppleAccountBuilder builder = new_account_builder(kEmail);
    builder.anisette_provider(std::move(provider));
    // The client has to be made before the builder is given up to build in the return statement.
    auto client = builder.create_client(kClientInfo, kUserAgent);
    return std::move(builder).build(std::move(client));
  }

  // The sign-in's error text, or "signed in".
  std::string sign_in(Script& script) {
    AppleAccount signed_in = account();
    try {
      login(signed_in, kPassword, script.callback());
    } catch (const platform::report::Report& report) {
      // The session data is copied on failure too, because a sign-in can fail after receiving it
      // and secrets must then still look for its tokens. Exceptions other than a Report pass
      // through and fail the test.
      spd_ = signed_in.spd;
      return report.text();
    }
    spd_ = signed_in.spd;
    // This is an EXPECT because the ASSERT macros need a function that returns void.
    EXPECT_EQ(signed_in.login_state.kind, LoginState::Kind::LoggedIn);
    return "signed in";
  }

  // What must never reach a log line or an error text: the password, the SRP values sent, the
  // session data's tokens and key, the identity token, the one-time passwords and every value
  // of the provisioning session, each as text and, for bytes, in Base64 and hex.
  std::vector<std::string> secrets() {
    std::vector<std::string> found = {kPassword};
    // Raw bytes could show up in a text in either encoding, so both forms go on the list.
    auto add_bytes = [&](std::span<const std::uint8_t> bytes) {
      found.push_back(base64_encode(bytes));
      std::string hex;
      for (std::uint8_t byte : bytes) hex += fmt::format("{:02x}", byte);
      found.push_back(hex);
    };
    // The list is built from what the servers recorded, so it holds the values of this very run
    // and not fixed samples.
    for (const json& entry : signin_record()) {
      for (const char* header : {"X-Apple-Identity-Token", "X-Apple-I-MD"}) {
        if (entry["headers"].contains(header)) found.push_back(entry["headers"][header]);
      }
      try {
        platform::plist::Value body = platform::plist::parse_xml(entry["body"].get<std::string>());
        const auto* request = body.as_dictionary() ? body.as_dictionary()->find("Request") : nullptr;
        // Plist bodies without a Request dictionary have none of the fields looked for below.
        if (request == nullptr || request->as_dictionary() == nullptr) continue;
        for (const char* key : {"A2k", "M1"}) {
          if (const auto* value = request->as_dictionary()->find(key); value && value->as_data())
            add_bytes(*value->as_data());
        }
        if (const auto* cpd = request->as_dictionary()->find("cpd"); cpd && cpd->as_dictionary())
          found.push_back(plist::get_string(*cpd->as_dictionary(), "X-Apple-I-MD"));
      } catch (const platform::plist::PlistError&) {
        // a JSON body or none
      }
    }
    for (const json& entry : anisette_record()) {
      for (const char* direction : {"ws_sent", "ws_received"}) {
        if (!entry.contains(direction)) continue;
        // Strings under result and message are left off the list; a string under another key of a
        // frame counts as secret.
        for (const auto& [key, value] : entry[direction].items()) {
          if (key != "result" && key != "message" && value.is_string()) found.push_back(value);
        }
      }
    }
    if (spd_) {
      found.push_back(plist::get_string(*spd_, "GsIdmsToken"));
      // get_dict or get_string throws a Report when an entry is absent, as it can be in the no_pet
      // scenario. The catch keeps the rest of the list going, including the key added after it.
      try {
        found.push_back(
            plist::get_string(plist::get_dict(plist::get_dict(*spd_, "t"), "com.apple.gs.idms.pet"), "token"));
      } catch (const platform::report::Report&) {
        // a session data without a PET token
      }
      add_bytes(plist::get_data(*spd_, "sk"));
    }
    return found;
  }

  void expect_no_secrets(std::string_view text) {
    for (const std::string& secret : secrets()) {
      // The limit also drops empty strings, which find would report at position 0 of every text.
      if (secret.size() < 6) continue;  // too short to tell apart from ordinary text
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  std::vector<json> signin_record() { return sim::read_record(dir_ / "signin.jsonl"); }
  std::vector<json> anisette_record() { return sim::read_record(dir_ / "anisette.jsonl"); }

  // Lists the operations in the order the service recorded them. Like count_paths, it reads the
  // whole record file again, so the result covers everything since the file was last removed and
  // not just the latest sign-in.
  std::vector<std::string> operations() {
    std::vector<std::string> found;
    for (const json& entry : signin_record()) {
      if (entry.contains("operation")) found.push_back(entry["operation"]);
    }
    return found;
  }
  int count_paths(const std::string& path) {
    int count = 0;
    for (const json& entry : signin_record()) count += entry["path"] == path;
    return count;
  }

  // Decodes a new copy on each call, so a state kept from before a second sign-in can be compared
  // with the one stored after it.
  std::optional<AnisetteState> stored_state() {
    const auto bytes = storage_->retrieve_data(std::string(kAnisetteStateKey));
    if (!bytes) return std::nullopt;
    return decode_anisette_state(*bytes);
  }

  // Static because the suite's setup fills it once, before a fixture object exists.
  static inline fs::path certs_;
  fs::path dir_;
  // Outlives the accounts made over it. A test that needs a device with no state puts a new store
  // here.
  std::shared_ptr<InMemoryStorage> storage_ = std::make_shared<InMemoryStorage>();
  std::unique_ptr<sim::Process> signin_;
  std::unique_ptr<sim::Process> anisette_;
  // Filled by sign_in from the account, and read by secrets after that account is gone.
  std::optional<platform::plist::Dictionary> spd_;
  std::shared_ptr<CapturingSink> sink_;
  platform::log::SinkId sink_id_ = 0;
};

TEST_F(SignIn, FirstSignInProvisionsAndTheNextReusesTheState) {
  start(scenario());
  Script script;
  ASSERT_EQ(sign_in(script), "signed in");
  EXPECT_TRUE(script.questions.empty());

  const auto state = stored_state();
  ASSERT_TRUE(state);
  const std::string device = uuid_text(state->keychain_identifier);
  // The expected blob is "adi:" followed by the device id as text, which ties the stored bytes to
  // this identity and not merely to some successful reply.
  const std::string adi = "adi:" + device;
  EXPECT_EQ(*state->adi_pb, std::vector<std::uint8_t>(adi.begin(), adi.end()));
  EXPECT_EQ(operations(), (std::vector<std::string>{"init", "complete"}));
  for (const json& entry : signin_record()) {
    if (entry["path"] != "/grandslam/MidService/startMachineProvisioning" &&
        entry["path"] != "/grandslam/MidService/finishMachineProvisioning")
      continue;
    EXPECT_EQ(entry["headers"]["X-Apple-I-MD-LU"], local_user_text(state->keychain_identifier));
    EXPECT_EQ(entry["headers"]["X-Mme-Device-Id"], device);
    EXPECT_EQ(entry["headers"]["X-Mme-Client-Info"], kClientInfo);
  }
  EXPECT_EQ(count_paths("/grandslam/MidService/startMachineProvisioning"), 1);
  EXPECT_EQ(count_paths("/grandslam/MidService/finishMachineProvisioning"), 1);
  // The counts are from the server's side: ws_sent marks frames sent to the client, ws_received
  // frames that came from it.
  int sent = 0, received = 0;
  std::optional<std::string> close_payload;
  for (const json& entry : anisette_record()) {
    sent += entry.contains("ws_sent");
    received += entry.contains("ws_received");
    if (entry.contains("ws_close_payload")) close_payload = entry["ws_close_payload"];
  }
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(received, 3);
  EXPECT_EQ(close_payload, "");  // a close frame without a status code
  // account already hands the provider its client info, so there is no reason to ask the server
  // for it.
  for (const json& entry : anisette_record()) EXPECT_NE(entry.value("path", ""), "/v3/client_info");

  const std::string log = sink_->text();
  // The address is logged masked, user becoming u***r, and the checks below make sure neither the
  // full address nor the password appears.
  EXPECT_NE(log.find("Logging in to Apple ID: u***r@example.com"), std::string::npos);
  EXPECT_NE(log.find("No existing anisette state found"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kEmail), std::string::npos);
  ASSERT_TRUE(spd_);
  // Without this check an almost empty list would let expect_no_secrets pass while comparing next
  // to nothing.
  EXPECT_GT(secrets().size(), 15u);  // the record holds what the sign-in and provisioning sent
  expect_no_secrets(log);

  // The next run of the program: a new provider over the same storage.
  ASSERT_EQ(sign_in(script), "signed in");
  EXPECT_EQ(stored_state()->keychain_identifier, state->keychain_identifier);
  // The record still holds the first sign-in, so a count that stays at 1 means the second run sent
  // no provisioning request.
  EXPECT_EQ(count_paths("/grandslam/MidService/startMachineProvisioning"), 1);
  EXPECT_NE(sink_->text().find("Loaded existing anisette state"), std::string::npos);
}

TEST_F(SignIn, TrustedDeviceCodeAfterAWrongOne) {
  start(scenario({{"second_factor", "device"}, {"protocol", "s2k_fo"}}));
  Script script;
  script.answers = {code("000000"), code("123456")};
  ASSERT_EQ(sign_in(script), "signed in");
  ASSERT_EQ(script.questions.size(), 2u);
  EXPECT_FALSE(script.questions[0].last_error);
  // The refusal of the first code comes back as the error of the next question, so the user sees
  // why they are asked again.
  EXPECT_EQ(script.questions[1].last_error, "-21669 - Incorrect verification code.");
  EXPECT_FALSE(script.questions[1].sms);
  ASSERT_EQ(script.questions[1].numbers.size(), 1u);
  EXPECT_EQ(script.questions[1].numbers[0].id, 1u);
  // One push serves both codes: the wrong one leads to a second validate request but not to a new
  // push.
  EXPECT_EQ(count_paths("/auth/verify/trusteddevice"), 1);
  EXPECT_EQ(count_paths("/grandslam/GsService2/validate"), 2);
  EXPECT_EQ(count_paths("/auth"), 1);  // the numbers are fetched once
  // An accepted code does not finish the sign-in by itself; the password exchange is run a second
  // time from init.
  EXPECT_EQ(operations(), (std::vector<std::string>{"init", "complete", "init", "complete"}));
  EXPECT_EQ(
      two_factor_info_json(script.questions[1]),
      R"({"lastError":"-21669 - Incorrect verification code.","unknown":false,"sms":false,)"
      R"("numbers":[{"numberWithDialCode":"+1 (•••) •••-••12","lastTwoDigits":"12","pushMode":"sms","id":1}],)"
      R"("selectedNumberId":null})");
}

TEST_F(SignIn, SmsCode) {
  struct Case {
    std::string request_outcome;
    std::optional<std::string> last_error;
  };
  // A code that is already active counts as sent and shows no error. Too many requests does show
  // one, but the user is still asked, since an earlier code may be at hand.
  const Case cases[] = {{"sent", std::nullopt},
                        {"already_active", std::nullopt},
                        {"too_many", "Too Many Codes - Wait before asking again."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_outcome);
    start(scenario({{"second_factor", "sms"}, {"sms_request", c.request_outcome}}));
    // An empty store makes every case provision anew instead of bringing the previous case's
    // identity to a new server.
    storage_ = std::make_shared<InMemoryStorage>();
    Script script;
    script.answers = {code("111111"), code("654321")};
    ASSERT_EQ(sign_in(script), "signed in");
    ASSERT_EQ(script.questions.size(), 2u);
    EXPECT_TRUE(script.questions[0].sms);
    EXPECT_EQ(script.questions[0].selected_number_id, 1u);
    EXPECT_EQ(script.questions[0].last_error, c.last_error);
    EXPECT_EQ(script.questions[1].last_error, "Incorrect Code - Try again.");
    std::vector<std::string> bodies;
    for (const json& entry : signin_record()) {
      if (entry["path"] == "/auth/verify/phone" || entry["path"] == "/auth/verify/phone/securitycode")
        bodies.push_back(entry["body"]);
    }
    // One request sends the SMS and one follows for each code, so a refused code does not cause
    // another SMS.
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          R"({"mode":"sms","phoneNumber":{"id":1}})",
                          R"({"mode":"sms","phoneNumber":{"id":1},"securityCode":{"code":"111111"}})",
                          R"({"mode":"sms","phoneNumber":{"id":1},"securityCode":{"code":"654321"}})"}));
    // Removing the records lets the next case start its list of bodies from nothing.
    fs::remove(dir_ / "signin.jsonl");
    fs::remove(dir_ / "anisette.jsonl");
  }
}

TEST_F(SignIn, PasswordLoginFailures) {
  struct Case {
    json setup;
    std::string error;
    std::vector<std::string> operations;
  };
  // The operations show how far each login gets. Protocol names are matched exactly, so the
  // capitals in S2K and the trailing space in "s2k_fo " both end the login after init. A wrong
  // server proof or a wrong password shows only in the reply to complete.
  const Case cases[] = {
      {{{"advertise_protocol", "S2K"}}, "Unsupported SRP protocol selected: S2K", {"init"}},
      {{{"advertise_protocol", "s2k_fo "}}, "Unsupported SRP protocol selected: s2k_fo ", {"init"}},
      {{{"bad_m2", true}}, "Negotiation failed, server proof mismatch", {"init", "complete"}},
      {{{"password", "another password"}}, "Auth error -20101", {"init", "complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    start(scenario(c.setup));
    Script script;
    const std::string error = sign_in(script);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("Failed to log in to Apple ID"), std::string::npos) << error;
    expect_no_secrets(error);
    expect_no_secrets(sink_->text());
    EXPECT_EQ(operations(), c.operations);
    fs::remove(dir_ / "signin.jsonl");
  }
}

TEST_F(SignIn, CodeAlreadySentAsksWithoutAPush) {
  start(scenario({{"second_factor", "device"}, {"first_status", {{"ec", 0}, {"hsc", 409}}}}));
  Script script;
  script.answers = {code("123456")};
  ASSERT_EQ(sign_in(script), "signed in");
  EXPECT_EQ(script.questions.size(), 1u);
  // The first_status with hsc 409 reports a code already on its way, so no push is requested,
  // while the trusted numbers are still fetched for the question.
  EXPECT_EQ(count_paths("/auth/verify/trusteddevice"), 0);
  EXPECT_EQ(count_paths("/auth"), 1);
  EXPECT_NE(sink_->text().find("2FA code already sent"), std::string::npos);
}

TEST_F(SignIn, ChoosingAnotherMethodAfterTheSmsIsRefused) {
  start(scenario({{"second_factor", "sms"}, {"sms_request", "choose_method"}}));
  Script script;
  // The first answer is no code but a switch to the trusted device. It leads to one push, and the
  // second question starts afresh, with neither the unknown flag nor the earlier error.
  script.answers = {{TwoFactorResponse::Kind::UseTrustedDevice, {}, 0}, code("123456")};
  ASSERT_EQ(sign_in(script), "signed in");
  ASSERT_EQ(script.questions.size(), 2u);
  EXPECT_TRUE(script.questions[0].unknown);
  EXPECT_EQ(script.questions[0].last_error, "Choose - Another method");
  EXPECT_FALSE(script.questions[1].unknown);
  EXPECT_FALSE(script.questions[1].last_error);
  EXPECT_EQ(count_paths("/auth/verify/trusteddevice"), 1);
}

TEST_F(SignIn, AnswersThatEndTheSignIn) {
  struct Case {
    std::string factor;
    TwoFactorResponse answer;
    std::string error;
  };
  // The scenario lists a single trusted number with id 1, so choosing 9 must end the sign-in
  // whichever second factor is in use.
  const Case cases[] = {
      {"device",
       {TwoFactorResponse::Kind::SelectNumber, {}, 9},
       "Selected trusted number ID not found in trusted numbers"},
      {"sms",
       {TwoFactorResponse::Kind::SelectNumber, {}, 9},
       "Selected trusted number ID not found in trusted numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    start(scenario({{"second_factor", c.factor}}));
    Script script;
    script.answers = {c.answer};
    const std::string error = sign_in(script);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  start(scenario({{"second_factor", "device"}}));
  // With no answers the callback returns nullopt at the first question, which aborts the sign-in.
  Script silent;  // no answer at all
  EXPECT_NE(sign_in(silent).find("No 2FA code provided, aborting"), std::string::npos);
}

TEST_F(SignIn, AnisetteResyncRepeatsTheInit) {
  start(scenario({{"resync", true}}));
  Script script;
  ASSERT_EQ(sign_in(script), "signed in");
  EXPECT_EQ(operations(), (std::vector<std::string>{"init", "init", "complete"}));
  int resyncs = 0;
  for (const json& entry : anisette_record()) {
    if (entry.value("path", "") != "/v3/get_headers") continue;
    const json body = json::parse(entry["body"].get<std::string>());
    // Only a resync request carries sim, so ordinary header requests are passed over. The value
    // checked is the data the client has to hand on to the anisette server between the two inits.
    if (body.contains("sim")) {
      ++resyncs;
      EXPECT_EQ(body["sim"], "cmVzeW5jLWRhdGE=");  // "resync-data"
      EXPECT_EQ(body["md_lu"].get<std::string>().size(), 64u);
    }
  }
  EXPECT_EQ(resyncs, 1);
}

TEST_F(SignIn, GivesUpAfterFifteenPasses) {
  start(scenario({{"second_factor", "device"}}));
  Script script;
  // The single answer repeats, so the questions never run dry and the pass limit is what ends the
  // login.
  script.answers = {code("000000")};
  const std::string error = sign_in(script);
  EXPECT_NE(
      error.find("Couldn't login after 15 attempts, aborting (current state: NeedsDevice2FAVerification)"),
      std::string::npos)
      << error;
  // 15 passes give 14 code checks, as one pass is spent before the first code is checked.
  EXPECT_EQ(count_paths("/grandslam/GsService2/validate"), 14);
}

TEST_F(SignIn, ResendsOn429WhileTheBudgetLasts) {
  start(scenario({{"rate_limit", 2}}));
  Script script;
  ASSERT_EQ(sign_in(script), "signed in");
  // Two 429 replies use up two resends, and the third init goes through: init, init, init,
  // complete.
  EXPECT_EQ(operations(), (std::vector<std::string>{"init", "init", "init", "complete"}));
  std::vector<std::string> init_bodies;
  for (const json& entry : signin_record()) {
    if (entry.value("operation", "") == "init") init_bodies.push_back(entry["body"]);
  }
  ASSERT_EQ(init_bodies.size(), 3u);
  EXPECT_EQ(init_bodies[0], init_bodies[2]);  // a resend is the same request
  EXPECT_NE(sink_->text().find("Received 429 Too Many Requests, retrying request (10 retries left)"),
            std::string::npos);

  start(scenario({{"rate_limit", 100}}));
  // Clears the first run's records so that the count below covers the second run alone.
  fs::remove(dir_ / "signin.jsonl");
  const std::string error = sign_in(script);
  EXPECT_NE(error.find("Received 429 Too Many Requests, no retries left"), std::string::npos) << error;
  // The first request plus the 10 resends of the budget make 11, and complete is never reached.
  EXPECT_EQ(operations().size(), 11u);
}

// A complete reply without a step to take is a sign-in; the app token that follows proves it.
TEST_F(SignIn, CompleteRepliesWithoutAStepSignIn) {
  struct Case {
    json setup;
    std::string outcome;
    std::string log;
  };
  // An unknown hsc or au value is logged and the sign-in still goes through. The pendingTerms
  // status appears twice: with a PET token it ends signed in, while with no_pet the pending step
  // becomes the error. A negative ec is refused outright.
  const Case cases[] = {
      {{{"status", {{"ec", 0}, {"hsc", 302}}}}, "signed in", "Unknown status code 302: "},
      {{{"status", {{"ec", 0}}}}, "signed in", "Successfully logged in to Apple ID"},
      {{{"status", {{"ec", 0}, {"au", "pendingTerms"}}}},
       "signed in",
       "Additional authentication step required: pendingTerms"},
      {{{"status", {{"ec", 0}, {"au", "pendingTerms"}}}, {"no_pet", true}},
       "Additional authentication required: pendingTerms",
       "Additional authentication step required: pendingTerms"},
      {{{"status", {{"ec", -20209}, {"em", "This Apple ID has been locked."}}}},
       "Auth error -20209: This Apple ID has been locked.",
       "Logging in to Apple ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    start(scenario(c.setup));
    Script script;
    const std::string outcome = sign_in(script);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
    EXPECT_NE(sink_->text().find(c.log), std::string::npos);
    expect_no_secrets(outcome);
    expect_no_secrets(sink_->text());
  }
}

TEST_F(SignIn, ProvisioningFailuresStoreNothing) {
  struct Case {
    std::string script;
    json setup;
    std::string error;
    int start_requests, finish_requests;
    // Counts frames that reached the anisette server, taken from its ws_received entries.
    int frames_to_server = -1;  // -1: not counted
  };
  const json no_spim = {{"provisioning_reply", "no_spim"}};
  const json no_tk = {{"provisioning_reply", "no_tk"}};
  // The numbers trace how far each session got. With no_spim the client had sent one frame and the
  // start request, and the reply stopped it there: 1, 0, 1. With bad_adi both requests and all
  // three client frames went out, as in a successful session, and only decoding the final blob
  // failed: 1, 1, 3.
  const Case cases[] = {
      {"ping", {}, "Provisioning socket closed unexpectedly", 0, 0},
      {"loop", {}, "Anisette provisioning did not finish within 16 messages", 0, 0},
      {"start_error", {}, "Anisette provisioning failed: start provisioning error", 0, 0},
      {"timeout", {}, "Anisette provisioning timed out", 0, 0},
      {"invalid_identifier", {}, "Anisette provisioning failed: invalid identifier", 0, 0},
      {"normal", no_spim, "Start provisioning response missing spim", 1, 0, 1},
      {"no_cpim", {}, "missing field `cpim`", 1, 0, 2},
      {"normal", no_tk, "End provisioning response missing tk", 1, 1, 2},
      {"end_error", {}, "Anisette provisioning failed: end provisioning error", 1, 1, 3},
      {"bad_adi", {}, "Invalid Base64", 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(dir_ / "signin.jsonl");
    fs::remove(dir_ / "anisette.jsonl");
    // An empty {} in the table makes a null json, which update rejects, so it is turned into an
    // empty object first.
    start(scenario(c.setup.is_null() ? json::object() : c.setup), c.script);
    Script script;
    const std::string error = sign_in(script);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("Failed to provision"), std::string::npos) << error;
    expect_no_secrets(error);
    expect_no_secrets(sink_->text());
    // Since a failure leaves nothing stored, the next case provisions from scratch over the same
    // storage_.
    EXPECT_FALSE(storage_->retrieve_data(std::string(kAnisetteStateKey)));
    // Provisioning comes before the password exchange, so the service has seen no init yet.
    EXPECT_EQ(operations().size(), 0u);
    EXPECT_EQ(count_paths("/grandslam/MidService/startMachineProvisioning"), c.start_requests);
    EXPECT_EQ(count_paths("/grandslam/MidService/finishMachineProvisioning"), c.finish_requests);
    if (c.frames_to_server >= 0) {
      int frames = 0;
      for (const json& entry : anisette_record()) frames += entry.contains("ws_received");
      EXPECT_EQ(frames, c.frames_to_server);
    }
  }
}

// Many anisette servers answer the close frame and then reset the connection without TLS
// close_notify; provisioning has succeeded all the same and its state is kept.
TEST_F(SignIn, ProvisioningSurvivesAResetAfterTheCloseFrame) {
  start(scenario(), "reset_after_close");
  Script script;
  ASSERT_EQ(sign_in(script), "signed in");
  ASSERT_TRUE(stored_state());
  EXPECT_TRUE(stored_state()->adi_pb);
  bool reset = false;
  // Confirms that the server really did reset the connection; otherwise the test could pass
  // without meeting the case it is about.
  for (const json& entry : anisette_record()) reset = reset || entry.contains("ws_reset");
  EXPECT_TRUE(reset);
}

TEST_F(SignIn, SilentProvisioningServerEndsTheSession) {
  start(scenario(), "silent");
  const GrandSlamClient client = GrandSlamClient::create(kClientInfo, kUserAgent);
  AnisetteState state = AnisetteState::fresh();
  try {
    // The session is run directly, not through sign_in, so that the wait for a silent server can
    // be cut to one second. It works on state by reference, which is why the blob can be checked
    // afterwards.
    run_provisioning_session("https://127.0.0.1:" + std::to_string(anisette_->port()), state, client,
                             kProvisioningConnectLimit, std::chrono::seconds(1));
    // Reached only if the session returns without throwing.
    ADD_FAILURE() << "provisioned";
  } catch (const platform::report::Report& report) {
    EXPECT_EQ(report.root().context->text(), kProvisioningSilent);
    EXPECT_NE(report.text().find("sent nothing"), std::string::npos) << report.text();
  }
  EXPECT_FALSE(state.adi_pb);
}

TEST_F(SignIn, ServerThatForgotTheDeviceGetsANewIdentity) {
  start(scenario());
  Script script;
  ASSERT_EQ(sign_in(script), "signed in");
  // The identifier is kept now because the next sign-in replaces the stored state.
  const KeychainIdentifier first = stored_state()->keychain_identifier;
  // Only the anisette server is replaced; the sign-in service keeps running, and account picks up
  // the new port. The 1 makes the new server reject a headers request, upon which the client drops
  // its state and provisions under a new identifier.
  start_anisette("normal", 1);  // a fresh server knows no device
  ASSERT_EQ(sign_in(script), "signed in");
  EXPECT_NE(stored_state()->keychain_identifier, first);
  const std::string log = sink_->text();
  EXPECT_NE(log.find("Server says anisette not provisioned"), std::string::npos);
  EXPECT_NE(log.find("Resetting anisette state"), std::string::npos);
}

}  // namespace
}  // namespace corvane
