// A developer session against the simulated developer services (tests/sim/devservices), with a
// fixed anisette source, the simulator's record of what it received, and the log lines written.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/anisette/provider.hpp"
#include "corvane/auth/grandslam.hpp"
#include "corvane/dev/developer_session.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"

namespace corvane::devsim {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kToken = "gs-token-for-xcode";
inline constexpr const char* kAdsid = "000123-05-abcd-adsid";
inline constexpr const char* kClientInfo =
    "<MacBookPro17,1> <Mac OS X;27.2.1;26B131> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";
inline constexpr const char* kUserAgent = "akd/1.0 CFNetwork/3896.200.61 Darwin/27.2.0";

// Anisette values that never need provisioning; counts how often it was asked.
class FixedAnisette final : public AnisetteProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  FixedAnisette(std::shared_ptr<int> asked, Clock clock)
      : asked_(std::move(asked)), clock_(std::move(clock)) {}
  HeadersOutcome fetch_provider_data_resync(const std::string&) const override { return fetch_provider_data(); }
  HeadersOutcome fetch_provider_data() const override {
    ++*asked_;
    return HeadersOutcome::of(AnisetteData{"machine-id-" + std::to_string(*asked_),
                                           "otp-" + std::to_string(*asked_), "17106176",
                                           "0F0E0D0C-0B0A-0908-0706-050403020100", clock_()});
  }
  AnisetteClientInfo provider_client_info() const override { return {kClientInfo, kUserAgent}; }
  void provision(const GrandSlamClient&, bool) override {}

 private:
  std::shared_ptr<int> asked_;
  Clock clock_;
};

struct LogLine {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class CapturingSink final : public platform::log::Sink {
 public:
  void write(const platform::log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.level, record.target, record.message});
  }
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when a line with this message was written (under this target, when one is given).
  bool has(std::string_view message, std::string_view target = {}) {
    for (const LogLine& line : lines())
      if (line.message == message && (target.empty() || line.target == target)) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// The context lines of a report, outermost first, each node's own text.
inline std::vector<std::string> chain(const platform::report::Report& report) {
  std::vector<std::string> texts;
  report.visit([&](const platform::report::Node& node) {
    texts.push_back(node.context->text());
    return false;
  });
  return texts;
}

// The context lines of the report `run` throws; {"succeeded"} when it throws none.
inline std::vector<std::string> failure_chain(const std::function<void()>& run) {
  try {
    run();
  } catch (const platform::report::Report& report) {
    return chain(report);
  }
  return {"succeeded"};
}

// The report `run` throws (fails the test when it throws none).
inline platform::report::Report failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const platform::report::Report& report) {
    return report;
  }
  ADD_FAILURE() << "no report was thrown";
  return platform::report::Report("no report");
}

class DevServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palomire-devservices-ca-XXXXXX";
    certs_ = ::mkdtemp(pattern);
    sim::run(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(), certs_.string()});
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", (certs_ / "ca.pem").c_str(), 1);
    ::unsetenv("DEBUG_SENSITIVE");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // a proxy of the machine must not see the simulator
  }
  static void TearDownTestSuite() { fs::remove_all(certs_); }

  void SetUp() override {
    char pattern[] = "/tmp/palomire-devservices-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    sink_ = std::make_shared<CapturingSink>();
    sink_id_ = platform::log::install_sink(sink_, platform::log::Level::Trace);
  }
  void TearDown() override {
    platform::log::remove_sink(sink_id_);
    server_.reset();
    fs::remove_all(dir_);
  }

  // Starts the simulator (again) with `scenario` and points the developer-services setting at it.
  void start(const json& scenario = json::object()) {
    json setup = {{"token", kToken}, {"adsid", kAdsid}};
    setup.update(scenario);
    const fs::path file = dir_ / "scenario.json";
    std::ofstream(file) << setup.dump();
    server_.reset();
    fs::remove(dir_ / "record.jsonl");  // each simulator run starts its own record
    server_ = std::make_unique<sim::Process>(std::vector<std::string>{
        sim::python(), (sim::source_dir() / "tests/sim/devservices/server.py").string(), "--cert",
        (certs_ / "server.pem").string(), "--key", (certs_ / "server.key").string(), "--scenario",
        file.string(), "--record", (dir_ / "record.jsonl").string(), "--issuer",
        (dir_ / "issuer.pem").string()});
    endpoint_ = "https://127.0.0.1:" + std::to_string(server_->port());
    ::setenv("PALOMIRE_DEVELOPER_SERVICES_URL", endpoint_.c_str(), 1);
  }

  DeveloperSession session(std::string token = kToken) {
    auto http = std::make_shared<const platform::http::Client>();
    auto client = std::make_shared<const GrandSlamClient>(
        kClientInfo, kUserAgent, platform::plist::Dictionary{}, std::move(http), endpoint_);
    return DeveloperSession(
        AppToken{std::move(token), 3600, 0}, kAdsid, std::move(client),
        AnisetteDataCache(std::make_unique<FixedAnisette>(asked_, [this] { return now(); })));
  }

  // What the simulator received, in order.
  std::vector<json> record() { return sim::read_record(dir_ / "record.jsonl"); }
  std::vector<json> requests_for(std::string_view action) {
    std::vector<json> found;
    for (const json& entry : record())
      if (entry.value("action", "") == action) found.push_back(entry);
    return found;
  }
  // The plist body of a recorded request.
  static platform::plist::Dictionary body_of(const json& entry) {
    platform::plist::Value value = platform::plist::parse_xml(entry["body"].get<std::string>());
    return std::move(*value.as_dictionary());
  }
  static std::vector<std::string> keys_of(const platform::plist::Dictionary& dictionary) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : dictionary) keys.push_back(key);
    return keys;
  }
  void expect_clean_envelopes() {
    for (const json& entry : record()) EXPECT_FALSE(entry.contains("envelope_error")) << entry.dump();
  }

  // The time the anisette data are stamped with; tests may move it.
  std::chrono::system_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
  }

  static inline fs::path certs_;
  FixedAnisette::Clock clock_;
  fs::path dir_;
  std::string endpoint_;
  std::unique_ptr<sim::Process> server_;
  std::shared_ptr<int> asked_ = std::make_shared<int>(0);
  std::shared_ptr<CapturingSink> sink_;
  platform::log::SinkId sink_id_ = 0;
};

inline const DeveloperTeam kTeam{"Test Team", "TEAM123456", "Individual", "active"};

}  // namespace corvane::devsim
