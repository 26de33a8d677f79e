/*
 * Runs the anisette cache on a provider that replays a queue of prepared outcomes, and checks both
 * the one-time password that comes back and how often the provider was asked. The outcomes decide
 * the path of a request: data is returned and kept, while a need for provisioning or a reset leads
 * through provision and back to another fetch. Together the tests fix when cached data is reused,
 * when a request gives up, and what a resync or a copy of the cache does.
 */
#include "corvane/anisette/cache.hpp"

#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "corvane/auth/grandslam.hpp"
#include "corvane/tests/failure.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Answers from a script and counts what it was asked.
class ScriptedProvider final : public AnisetteProvider {
 public:
  // Test and provider share this through a shared_ptr, because the provider itself moves into the
  // cache and the test keeps no handle on it.
  struct Counts {
    int headers = 0, resyncs = 0, provisions = 0, resets = 0;
  };
  ScriptedProvider(std::deque<HeadersOutcome> answers, std::shared_ptr<Counts> counts,
                   bool fail_provision = false)
      : answers_(std::move(answers)), counts_(std::move(counts)), fail_provision_(fail_provision) {}

  HeadersOutcome fetch_provider_data() const override { return next(false); }
  HeadersOutcome fetch_provider_data_resync(const std::string&) const override { return next(true); }
  // Ordinary and resync fetches draw from the same queue, so a script must list its outcomes in
  // the order the cache will ask for them, whichever call it makes. The count rises before the
  // empty check, so a question that finds the script empty is still counted.
  HeadersOutcome next(bool resync) const {
    (resync ? counts_->resyncs : counts_->headers)++;
    // front() on an empty deque is undefined, so one question too many becomes a Report.
    if (answers_.empty()) throw platform::report::Report("script ran out");
    HeadersOutcome next = answers_.front();
    answers_.pop_front();
    return next;
  }
  AnisetteClientInfo provider_client_info() const override { return {"info", "agent"}; }
  // Both counts rise before the throw, so a failed attempt is counted too. The bool adds 0 or 1,
  // so each reset is also one of the provisions.
  void provision(const GrandSlamClient&, bool reset) override {
    counts_->provisions++;
    counts_->resets += reset;
    if (fail_provision_) throw platform::report::Report("Failed to provision");
  }

 private:
  // Mutable because the fetch methods are const in the interface and still have to consume the
  // script.
  mutable std::deque<HeadersOutcome> answers_;
  std::shared_ptr<Counts> counts_;
  bool fail_provision_;
};

// The tests look only at the password and the creation time; the other fields are fillers. The
// default time makes the data new for tests that leave the cache's clock alone.
AnisetteData data(std::string otp, Clock::time_point at = Clock::now()) {
  return {"m", std::move(otp), "r", "d", at};
}

// An empty URL bag is enough, since the scripted provider ignores the client it is given.
GrandSlamClient client() {
  return GrandSlamClient("i", "a", {}, std::make_shared<const platform::http::Client>(), "https://h");
}

// At 60 s the first data is still reused and at 61 s it is fetched again, so three calls cost two
// fetches.
TEST(AnisetteDataCache, ReusesDataUntilItIs61SecondsOld) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  const auto start = Clock::time_point{} + 1000h;
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::of(data("1", start)), HeadersOutcome::of(data("2", start + 61s))}, counts));
  auto now = start;
  // The lambda captures now by reference, so each assignment below moves the cache's clock without
  // any waiting.
  cache.set_clock([&] { return now; });
  const auto gs = client();
  EXPECT_EQ(cache.get_anisette_data(gs)->one_time_password, "1");
  now = start + 60s;
  EXPECT_EQ(cache.get_anisette_data(gs)->one_time_password, "1");
  now = start + 61s;
  EXPECT_EQ(cache.get_anisette_data(gs)->one_time_password, "2");
  EXPECT_EQ(counts->headers, 2);
}

// Each round fetches, is told to provision and provisions, so three rounds give three of each. The
// fourth answer would succeed, which means an extra round would show up as a missing error.
TEST(AnisetteDataCache, ProvisionsAtMostThreeTimesPerRequest) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::needs_provisioning(), HeadersOutcome::needs_provisioning(),
                 HeadersOutcome::needs_provisioning(), HeadersOutcome::of(data("never"))},
      counts));
  const auto gs = client();
  EXPECT_EQ(failure([&] { cache.get_anisette_data(gs); }), "Max anisette provisioning attempts reached");
  EXPECT_EQ(counts->headers, 3);
  EXPECT_EQ(counts->provisions, 3);
  EXPECT_EQ(cache.last_data(), nullptr);
}

// A needed reset goes through the same provision call with reset set to true, then the headers are
// fetched again: two fetches and one provisioning, which is also the one reset.
TEST(AnisetteDataCache, ResetsWhenTheServerRefusesTheDevice) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::needs_reset(), HeadersOutcome::of(data("fresh"))}, counts));
  const auto gs = client();
  EXPECT_EQ(cache.get_anisette_data(gs)->one_time_password, "fresh");
  EXPECT_EQ(counts->headers, 2);
  EXPECT_EQ(counts->provisions, 1);
  EXPECT_EQ(counts->resets, 1);
  EXPECT_EQ(cache.last_data()->one_time_password, "fresh");
}

// A throw from provision ends the request without another fetch: headers stays at 1 although a
// usable answer is waiting in the script.
TEST(AnisetteDataCache, ProvisioningErrorEndsTheRequest) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::needs_provisioning(), HeadersOutcome::of(data("x"))}, counts, true));
  const auto gs = client();
  EXPECT_EQ(failure([&] { cache.get_anisette_data(gs); }), "Failed to provision");
  EXPECT_EQ(counts->headers, 1);
  EXPECT_EQ(counts->provisions, 1);
  // The failed provisioning released the provider: the next request reaches it again.
  auto next = std::async(std::launch::async, [&] { return cache.get_anisette_data(gs); });
  // The wait has to come before the count is read, because the request raises that count on
  // another thread.
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(counts->headers, 2);
}

// A resync that is told to reset throws instead of provisioning. The next one takes the next
// outcome, and its data becomes the cached data.
TEST(AnisetteDataCache, ResyncNeverProvisions) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::needs_reset(), HeadersOutcome::of(data("synced"))}, counts));
  EXPECT_EQ(failure([&] { cache.resync_anisette_data("md"); }),
            "Anisette provider failed to provide data for resync, needs provisioning");
  EXPECT_EQ(counts->provisions, 0);
  EXPECT_EQ(cache.resync_anisette_data("md")->one_time_password, "synced");
  EXPECT_EQ(cache.last_data()->one_time_password, "synced");
  EXPECT_EQ(counts->resyncs, 2);
}

// The copy starts out with the cached data, so its first get returns "a" without touching the
// script. Its resync then takes "b" from the shared provider and changes the copy's data alone.
TEST(AnisetteDataCache, CopiesShareTheProviderButNotTheData) {
  auto counts = std::make_shared<ScriptedProvider::Counts>();
  AnisetteDataCache cache(std::make_unique<ScriptedProvider>(
      std::deque{HeadersOutcome::of(data("a")), HeadersOutcome::of(data("b"))}, counts));
  const auto gs = client();
  cache.get_anisette_data(gs);
  AnisetteDataCache copy = cache;
  EXPECT_EQ(copy.get_anisette_data(gs)->one_time_password, "a");
  copy.resync_anisette_data("md");
  EXPECT_EQ(copy.last_data()->one_time_password, "b");
  EXPECT_EQ(cache.last_data()->one_time_password, "a");
}

}  // namespace
}  // namespace corvane
