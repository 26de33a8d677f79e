#include "corvane/auth/builder.hpp"

#include "corvane/anisette/remote_v3/provider.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/storage.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"

namespace corvane {

AppleAccountBuilder new_account_builder(std::string email) {
  return AppleAccountBuilder(std::move(email));
}

AppleAccountBuilder& AppleAccountBuilder::anisette_provider(std::unique_ptr<AnisetteProvider> provider) {
  anisette_.emplace(std::move(provider));
  return *this;
}

AppleAccountBuilder& AppleAccountBuilder::url_prefix(std::optional<std::string> prefix) {
  url_prefix_ = std::move(prefix);
  return *this;
}

AppleAccountBuilder& AppleAccountBuilder::debug(bool on) {
  debug_ = on;
  return *this;
}

std::shared_ptr<const GrandSlamClient> AppleAccountBuilder::create_client(std::string client_info,
                                                                          std::string user_agent) const {
  return std::make_shared<const GrandSlamClient>(
      GrandSlamClient::create(std::move(client_info), std::move(user_agent), debug_, url_prefix_));
}

AppleAccount AppleAccountBuilder::build(std::shared_ptr<const GrandSlamClient> client) && {
  if (!anisette_) throw platform::report::Report("No anisette provider set on the account builder");
  AppleAccount account;
  account.email = std::move(email_);
  account.debug = debug_;
  account.client = std::move(client);
  account.rate_limit_retries = rate_limit_retries_;
  account.anisette = std::move(*anisette_);
  return account;
}

AppleAccount AppleAccountBuilder::build_account() && {
  if (!anisette_)
    anisette_.emplace(std::make_unique<RemoteV3AnisetteProvider>(RemoteV3AnisetteProvider::with_defaults()));
  if (debug_) platform::log::warn(kAppleAccountTarget, "Debug mode enabled: this is a security risk!");
  const AnisetteClientInfo identity =
      with_context("Failed to get anisette client info", [&] { return anisette_->anisette_client_info(); });
  auto client = create_client(identity.client_info, identity.user_agent);
  return std::move(*this).build(std::move(client));
}

}  // namespace corvane
