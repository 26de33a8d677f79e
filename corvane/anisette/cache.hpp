// The anisette data cache of a signed-in account: reuses fresh data, fetches new data, and has
// the provider provision itself when it asks for it (at most three times per request).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "corvane/anisette/provider.hpp"

namespace corvane {

inline constexpr unsigned kAnisetteAttempts = 3;

class AnisetteDataCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  AnisetteDataCache() = default;
  explicit AnisetteDataCache(std::unique_ptr<AnisetteProvider> provider);
  // A copy shares the provider and starts with the same data; each copy then keeps its own.
  AnisetteDataCache(const AnisetteDataCache&) = default;
  AnisetteDataCache& operator=(const AnisetteDataCache&) = default;
  AnisetteDataCache(AnisetteDataCache&&) noexcept = default;
  AnisetteDataCache& operator=(AnisetteDataCache&&) noexcept = default;

  bool has_provider() const noexcept { return shared_ != nullptr; }

  // The kept data while fresh, else new data from the provider (provisioning it as needed).
  std::shared_ptr<const AnisetteData> get_anisette_data(const GrandSlamClient& client);
  // New data for the sign-in service's X-Apple-I-MD-DATA; never provisions.
  std::shared_ptr<const AnisetteData> resync_anisette_data(const std::string& md_data);
  AnisetteClientInfo anisette_client_info() const;

  std::shared_ptr<const AnisetteData> last_data() const { return last_data_; }
  // Tests fix the clock that judges the data's age.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Shared {
    std::shared_mutex lock;
    std::unique_ptr<AnisetteProvider> provider;
  };
  AnisetteData fetch_anisette_data(const GrandSlamClient& client, unsigned attempts);
  Shared& shared() const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const AnisetteData> last_data_;
  Clock clock_;
};

}  // namespace corvane
