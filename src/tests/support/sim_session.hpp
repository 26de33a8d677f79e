// The simulated sign-in service, anisette server, developer services and phone that the command
// tests sign in against through the program's dispatcher. Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/tests/sim/sim_process.hpp"
#include "platform/credentials/tests/private_session.hpp"
#include "src/tests/test_page.hpp"
#include "tethra/tests/support/phone_sim.hpp"

namespace palomire::testing {

// The Apple ID the simulated services know.
struct SimAccount {
  std::string email;
  std::string password;
  std::string adsid;
  std::string token;
};

class SimServices {
 public:
  using Json = nlohmann::ordered_json;

  // Starts the three services on the TLS pair in `tls` with their scenarios and records in `dir`;
  // `signin` and `devservices` are laid over the account's scenarios.
  SimServices(const std::filesystem::path& tls, const std::filesystem::path& dir, const SimAccount& account,
              const Json& signin = Json::object(), const Json& devservices = Json::object()) {
    Json setup = {{"email", account.email},     {"password", account.password},    {"protocol", "s2k"},
                  {"iterations", 1000},         {"device_code", "123456"},         {"adsid", account.adsid},
                  {"app_token", account.token}, {"trusted_numbers", Json::array()}};
    setup.update(signin);
    std::ofstream(dir / "signin.json") << setup.dump();
    signin_ =
        start(tls, "tests/sim/signin/server.py",
              {"--scenario", (dir / "signin.json").string(), "--record", (dir / "signin.jsonl").string()});
    lookup_.emplace("PALOMIRE_GSA_LOOKUP_URL",
                    "https://127.0.0.1:" + std::to_string(signin_->port()) + "/grandslam/GsService2/lookup");

    anisette_ = start(tls, "tests/sim/anisette/server.py", {"--record", (dir / "anisette.jsonl").string()});
    anisette_server_ = "https://127.0.0.1:" + std::to_string(anisette_->port());

    Json dev = {{"token", account.token}, {"adsid", account.adsid}};
    dev.update(devservices);
    std::ofstream(dir / "devservices.json") << dev.dump();
    devservices_ = start(tls, "tests/sim/devservices/server.py",
                         {"--scenario", (dir / "devservices.json").string(), "--record",
                          (dir / "devservices.jsonl").string(), "--issuer", (dir / "issuer.pem").string()});
    developer_.emplace("PALOMIRE_DEVELOPER_SERVICES_URL",
                       "https://127.0.0.1:" + std::to_string(devservices_->port()));
  }

  const std::string& anisette_server() const { return anisette_server_; }

 private:
  static std::unique_ptr<corvane::sim::Process> start(const std::filesystem::path& tls,
                                                      const std::string& script,
                                                      const std::vector<std::string>& extra) {
    std::vector<std::string> args = {corvane::sim::python(),
                                     (corvane::sim::source_dir() / script).string(),
                                     "--cert",
                                     (tls / "server.pem").string(),
                                     "--key",
                                     (tls / "server.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<corvane::sim::Process>(args);
  }

  // The addresses outlive the services, so no call reaches a stopped one through them.
  std::optional<platform::credentials::testing::ScopedEnv> lookup_, developer_;
  std::unique_ptr<corvane::sim::Process> signin_, anisette_, devservices_;
  std::string anisette_server_;
};

// A USB phone below iOS 17.4 (so without remote pairing) that trusts the developer services' issuer.
inline SimServices::Json sim_phone(const std::filesystem::path& dir, const std::string& udid,
                                   const std::string& name, const std::string& team) {
  return {{"udid", udid},
          {"device_id", 1},
          {"name", name},
          {"version", "17.0"},
          {"verify_ca", (dir / "issuer.pem").string()},
          {"team", team}};
}

inline std::unique_ptr<tethra::testing::PhoneSim> start_phone(const SimServices::Json& config) {
  return std::make_unique<tethra::testing::PhoneSim>(
      nlohmann::json{{"phones", nlohmann::json::array({config})}});
}

// The arguments of login_new for `account` through `anisette_server`.
inline SimServices::Json sign_in_args(const SimAccount& account, const std::string& anisette_server,
                                      bool save) {
  return {{"email", account.email},
          {"password", account.password},
          {"anisetteServer", anisette_server},
          {"saveCredentials", save}};
}

// Signs in through the dispatcher without saving the credentials.
inline void sign_in(TestPage& page, const SimAccount& account, const std::string& anisette_server,
                    std::chrono::seconds limit) {
  const auto answer =
      page.wait_answer(page.invoke("login_new", sign_in_args(account, anisette_server, false)), limit);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
}

// Selects the phone `sim_phone` describes, as the page does.
inline void select_phone(TestPage& page, const std::string& udid, const std::string& name,
                         std::chrono::seconds limit) {
  const SimServices::Json device = {
      {"name", name}, {"id", 1}, {"udid", udid}, {"connectionType", "USB"}, {"version", "17.0"}};
  const auto answer = page.wait_answer(page.invoke("set_selected_device", {{"device", device}}), limit);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
}

}  // namespace palomire::testing
