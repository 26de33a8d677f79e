// The property-list sender against canned replies of the simulated sign-in service.
#include <gtest/gtest.h>

#include "corvane/auth/grandslam.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "platform/http/error.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::plist::Dictionary;

// One server, folder and record file serve the whole suite, so requests made by one test are
// visible in the record that another reads.
class Transport : public ::testing::Test {
 protected:
  // The order matters: the certificate script fills the folder from which the server is given its
  // certificate and key, the base address needs the port the server printed, and the environment
  // must be complete before a test creates a client.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/palomire-transport-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    sim::run(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(), dir_.string()});
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", (dir_ / "ca.pem").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // a proxy of the machine must not see the simulators
    // The stream is a temporary that closes at the end of this statement, so the scenario is on
    // file before the server starts.
    std::ofstream(dir_ / "scenario.json") << R"({"email": "a@b.c", "password": "p"})";
    server_ = new sim::Process(
        {sim::python(), (sim::source_dir() / "tests/sim/signin/server.py").string(), "--cert",
         (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string(), "--scenario",
         (dir_ / "scenario.json").string(), "--record", (dir_ / "record.jsonl").string()});
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
    ::setenv("PALOMIRE_GSA_LOOKUP_URL", (base_ + "/grandslam/GsService2/lookup").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Stops the server first, because its record file lies in the folder removed next.
    delete server_;
    fs::remove_all(dir_);
  }

  // Returns the report's text, or "succeeded" when nothing was thrown, so an unexpected success
  // shows up as a readable mismatch in the caller.
  static std::string failure(const std::string& name, std::optional<std::uint32_t> retries) {
    const GrandSlamClient client = GrandSlamClient::create("info", "agent");
    try {
      send_grandslam_request(client, base_ + "/canned/" + name, Dictionary{{"a", 1}}, std::nullopt, retries);
    } catch (const platform::report::Report& report) {
      return report.text();
    }
    return "succeeded";
  }

  static inline fs::path dir_;
  static inline sim::Process* server_ = nullptr;
  static inline std::string base_;
};

TEST_F(Transport, ReadsTheUrlBagOnce) {
  // Both expected values share the server's base address: the looked-up service keeps its path,
  // while the endpoint is only scheme, host and port.
  const GrandSlamClient client = GrandSlamClient::create("info", "agent");
  EXPECT_EQ(url_bag_lookup(client, "gsService"), base_ + "/grandslam/GsService2");
  EXPECT_EQ(client.endpoint(), base_);
}

TEST_F(Transport, RefusesRepliesItCannotUse) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> retries;
    std::string error;
  };
  // The two 429 rows differ only in the retry argument: without a value the reply is reported like
  // any other error status, while 0 means that retries are used up and has its own message.
  const Case cases[] = {
      {"no_response", 3, "grandslam response missing 'Response'"},
      {"string_response", 3, "grandslam response missing 'Response'"},
      {"status_500", 3, "Received error response from grandslam"},
      {"status_429", std::nullopt, "Received error response from grandslam"},
      {"status_429", 0, "Received 429 Too Many Requests, no retries left"},
      {"not_plist", 3, "Failed to parse grandslam response plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = failure(c.name, c.retries);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Checked for each row: whatever went wrong, the error text must not contain this token.
    EXPECT_EQ(error.find("secret-token-123"), std::string::npos) << error;
  }
}

TEST_F(Transport, DecodesTheNamedCharsetAlsoAfterARedirect) {
  const GrandSlamClient client = GrandSlamClient::create("info", "agent");
  for (const char* name : {"latin1", "redirect"}) {
    SCOPED_TRACE(name);
    const Dictionary reply =
        send_grandslam_request(client, base_ + "/canned/" + name, Dictionary{}, std::nullopt, std::nullopt);
    // In Latin-1 the last letter is the single byte E9, in UTF-8 the pair C3 A9, so equality
    // proves that the reply was converted and not passed through.
    EXPECT_EQ(*reply.find("name")->as_string(), "caf\xC3\xA9");
  }
  // Each comparison adds 0 or 1. The direct request gives one entry and the redirected one ends at
  // the same path, hence 2. Another test posting to this path would change the count, since the
  // record is shared.
  int posts = 0;
  for (const auto& entry : sim::read_record(dir_ / "record.jsonl"))
    posts += entry["path"] == "/canned/latin1";
  EXPECT_EQ(posts, 2);  // the redirected request stayed a POST
}

TEST_F(Transport, UsesTheProxyOfTheEnvironment) {
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);  // nothing listens there
  // Creating a client already contacts the server, so an unreachable proxy is enough to make it
  // throw.
  EXPECT_THROW(GrandSlamClient::create("info", "agent"), platform::report::Report);
  ::setenv("no_proxy", "127.0.0.1", 1);
  // With the proxy still set but the host exempted, creation works again, which shows that the
  // proxy caused the failure above.
  EXPECT_NO_THROW(GrandSlamClient::create("info", "agent"));
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace corvane
