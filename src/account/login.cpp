#include "src/account/login.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "corvane/anisette/remote_v3/provider.hpp"
#include "corvane/auth/app_token.hpp"
#include "corvane/auth/builder.hpp"
#include "corvane/dev/developer_session.hpp"
#include "corvane/sideload/builder.hpp"
#include "corvane/util/error.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "src/account/prompts.hpp"
#include "src/lib/error_classification.hpp"
#include "src/secure_storage.hpp"

namespace palomire {
namespace {

using platform::report::Report;

std::string without_https(std::string entry) {
  while (entry.starts_with("https://")) entry.erase(0, 8);
  return entry;
}

// Only a failure that concerns the anisette server moves on to the next one.
bool concerns_anisette(const Report& report) {
  std::string text = report.text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("anisette") != std::string::npos || text.find("provision") != std::string::npos;
}

corvane::AppleAccount sign_in_once(const platform::shell::AppHandle& app, const std::string& email,
                                   const std::string& password, const std::string& url) {
  corvane::AppleAccountBuilder builder = corvane::new_account_builder(email);
  auto provider = [&] {
    try {
      return corvane::RemoteV3AnisetteProvider::with_defaults();
    } catch (Report& report) {
      throw app_error_from_report(std::move(report));
    }
  }();
  // create_sideloading_storage throws its AppError, which ends the sign-in at once.
  builder.anisette_provider(std::make_unique<corvane::RemoteV3AnisetteProvider>(
      std::move(provider)
          .with_storage(create_sideloading_storage())
          .with_client_info({std::string(kSignInClientInfo), std::string(kSignInUserAgent)})
          .with_url(url)));
  corvane::AppleAccount account = std::move(builder).build_account();
  corvane::login(account, password, two_factor_callback(app));
  return account;
}

AppError from_report(Report report, std::string_view line) {
  return app_error_from_report(std::move(report).push_context(std::string(line)));
}

}  // namespace

std::vector<std::string> anisette_server_list(const std::string& user_server) {
  std::vector<std::string> servers{user_server};
  for (const std::string& builtin : corvane::builtin_anisette_servers()) {
    const bool listed = std::any_of(servers.begin(), servers.end(),
                                    [&](const std::string& entry) { return without_https(entry) == builtin; });
    if (!listed) servers.push_back(builtin);
  }
  return servers;
}

std::unique_ptr<corvane::Sideloader> account_login(const platform::shell::AppHandle& app, const std::string& email,
                                                   const std::string& password, const std::string& anisette_server) {
  std::optional<corvane::AppleAccount> account;
  std::optional<Report> last_failure;
  for (const std::string& entry : anisette_server_list(anisette_server)) {
    try {
      account.emplace(sign_in_once(app, email, password, corvane::anisette_server_url(entry)));
      break;
    } catch (Report& report) {
      if (!concerns_anisette(report)) throw app_error_from_report(std::move(report));
      platform::log::warn(kAccountTarget, "Anisette server {} failed, trying the next one", entry);
      last_failure = std::move(report);
    }
  }
  if (!account) throw app_error_from_report(std::move(*last_failure));
  platform::log::debug(kAccountTarget, "Logged in");

  corvane::AppToken token = [&] {
    try {
      return corvane::get_app_token(*account, corvane::kXcodeTokenApp);
    } catch (Report& report) {
      throw from_report(std::move(report), "Failed to get xcode token from Apple account");
    }
  }();
  corvane::DeveloperSession session = [&] {
    try {
      return corvane::new_developer_session(*account, account->anisette, std::move(token));
    } catch (Report& report) {
      throw app_error_from_report(std::move(report));
    }
  }();
  platform::log::debug(kAccountTarget, "Created developer session");

  auto sideloader = std::make_unique<corvane::Sideloader>(
      corvane::new_sideloader_builder(std::move(session), email)
          .with_machine_name(std::string(kMachineName))
          .with_storage(create_sideloading_storage())
          .with_extra_callback(nullptr)
          .with_extension_app_ids(false)
          .with_max_certs_behavior(corvane::MaxCertsBehavior::ask(max_certs_callback(app)))
          .build_sideloader());
  platform::log::debug(kAccountTarget, "Built sideloader");
  return sideloader;
}

}  // namespace palomire
