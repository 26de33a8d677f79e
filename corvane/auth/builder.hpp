// The builder of a signed-in account: e-mail, retry budget, anisette source and debug setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/anisette/cache.hpp"
#include "corvane/auth/apple_account.hpp"

namespace corvane {

inline constexpr std::uint32_t kDefaultRateLimitRetries = 10;

class AppleAccountBuilder {
 public:
  // No anisette source, no URL prefix, a retry budget of 10, the debug setting off.
  explicit AppleAccountBuilder(std::string email) : email_(std::move(email)) {}

  // Wraps the provider in a new anisette data cache, releasing one held before.
  AppleAccountBuilder& anisette_provider(std::unique_ptr<AnisetteProvider> provider);
  AppleAccountBuilder& url_prefix(std::optional<std::string> prefix);
  AppleAccountBuilder& debug(bool on);

  const std::string& email() const noexcept { return email_; }
  const std::optional<std::string>& url_prefix() const noexcept { return url_prefix_; }
  std::optional<std::uint32_t> rate_limit_retries() const noexcept { return rate_limit_retries_; }
  bool debug() const noexcept { return debug_; }
  const std::optional<AnisetteDataCache>& anisette() const noexcept { return anisette_; }

  // The sign-in client for this builder's settings; throws the creation's report.
  std::shared_ptr<const GrandSlamClient> create_client(std::string client_info, std::string user_agent) const;
  // A new account (state NeedsLogin) over `client`. Throws when no anisette source is set.
  AppleAccount build(std::shared_ptr<const GrandSlamClient> client) &&;
  // A new account as a sign-in builds it: the client identity from the anisette cache (a
  // default provider's when none is set), then the sign-in client with its URL bag. Throws a
  // report ("Failed to get anisette client info", "Failed to fetch URL Bag", ...).
  AppleAccount build_account() &&;

 private:
  std::string email_;
  std::optional<AnisetteDataCache> anisette_;
  std::optional<std::string> url_prefix_;
  std::optional<std::uint32_t> rate_limit_retries_ = kDefaultRateLimitRetries;
  bool debug_ = false;
};

// A builder for the Apple ID `email`: no anisette source, no URL prefix, a retry budget of 10 and
// the debug setting off.
AppleAccountBuilder new_account_builder(std::string email);

}  // namespace corvane
