#include "corvane/anisette/cache.hpp"

#include <mutex>

#include "platform/report/report.hpp"

namespace corvane {

AnisetteDataCache::AnisetteDataCache(std::unique_ptr<AnisetteProvider> provider)
    : shared_(std::make_shared<Shared>()) {
  shared_->provider = std::move(provider);
}

AnisetteDataCache::Shared& AnisetteDataCache::shared() const {
  if (!shared_ || !shared_->provider) throw platform::report::Report("No anisette provider set");
  return *shared_;
}

std::shared_ptr<const AnisetteData> AnisetteDataCache::get_anisette_data(const GrandSlamClient& client) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  if (last_data_ && !anisette_expired(*last_data_, now)) return last_data_;
  last_data_ = std::make_shared<const AnisetteData>(fetch_anisette_data(client, kAnisetteAttempts));
  return last_data_;
}

AnisetteData AnisetteDataCache::fetch_anisette_data(const GrandSlamClient& client, unsigned attempts) {
  Shared& state = shared();
  for (; attempts > 0; --attempts) {
    HeadersOutcome outcome = [&] {
      std::shared_lock reading(state.lock);
      return state.provider->fetch_provider_data();
    }();
    if (outcome.kind == HeadersOutcome::Kind::Data) return std::move(*outcome.data);
    std::unique_lock writing(state.lock);
    state.provider->provision(client, outcome.kind == HeadersOutcome::Kind::NeedsReset);
  }
  throw platform::report::Report("Max anisette provisioning attempts reached");
}

std::shared_ptr<const AnisetteData> AnisetteDataCache::resync_anisette_data(const std::string& md_data) {
  Shared& state = shared();
  HeadersOutcome outcome = [&] {
    std::shared_lock reading(state.lock);
    return state.provider->fetch_provider_data_resync(md_data);
  }();
  if (outcome.kind != HeadersOutcome::Kind::Data)
    throw platform::report::Report("Anisette provider failed to provide data for resync, needs provisioning");
  last_data_ = std::make_shared<const AnisetteData>(std::move(*outcome.data));
  return last_data_;
}

AnisetteClientInfo AnisetteDataCache::anisette_client_info() const {
  Shared& state = shared();
  std::shared_lock reading(state.lock);
  return state.provider->provider_client_info();
}

}  // namespace corvane
