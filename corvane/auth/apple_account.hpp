// The Apple ID sign-in: the SRP password login, the login loop with its two-factor steps, and
// the account that they fill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/anisette/cache.hpp"
#include "corvane/auth/grandslam.hpp"
#include "corvane/auth/sms.hpp"
#include "platform/plist/value.hpp"

namespace corvane {

inline constexpr std::string_view kAppleAccountTarget = "corvane::auth::apple_account";
inline constexpr int kMaxLoginPasses = 15;

struct LoginState {
  enum class Kind {
    LoggedIn,
    NeedsDevice2FA,
    NeedsDevice2FAVerification,
    NeedsSMS2FA,
    NeedsSMS2FAVerification,
    NeedsUnknown2FA,
    NeedsExtraStep,
    NeedsLogin,
  };
  Kind kind = Kind::NeedsLogin;
  std::uint32_t phone_id = 0;  // NeedsSMS2FA, NeedsSMS2FAVerification
  std::string step;            // NeedsExtraStep

  static LoginState of(Kind kind) { return LoginState{kind, 0, {}}; }
  static LoginState sms(std::uint32_t id) { return LoginState{Kind::NeedsSMS2FA, id, {}}; }
  static LoginState sms_verification(std::uint32_t id) {
    return LoginState{Kind::NeedsSMS2FAVerification, id, {}};
  }
  static LoginState extra_step(std::string step) {
    return LoginState{Kind::NeedsExtraStep, 0, std::move(step)};
  }
  friend bool operator==(const LoginState&, const LoginState&) = default;
};

// "NeedsSMS2FA(1)", "NeedsExtraStep(\"name\")", or the bare variant name.
std::string login_state_debug(const LoginState& state);

struct TwoFactorInfo {
  std::optional<std::string> last_error;
  bool unknown = false;
  bool sms = false;
  std::vector<TrustedNumber> numbers;
  std::optional<std::uint32_t> selected_number_id;
};

// {"lastError", "unknown", "sms", "numbers", "selectedNumberId"} in this order.
std::string two_factor_info_json(const TwoFactorInfo& info);

struct TwoFactorResponse {
  enum class Kind { Code, SelectNumber, UseTrustedDevice, Resend };
  Kind kind;
  std::string code;             // Code
  std::uint32_t number_id = 0;  // SelectNumber
};

// Answers a question, answers nothing (nullopt), or throws a report.
using TwoFactorCallback = std::function<std::optional<TwoFactorResponse>(const TwoFactorInfo&)>;

struct AppleAccount {
  std::string email;
  bool debug = false;
  std::shared_ptr<const GrandSlamClient> client;
  std::optional<std::uint32_t> rate_limit_retries;
  AnisetteDataCache anisette;
  std::optional<platform::plist::Dictionary> spd;
  LoginState login_state = LoginState::of(LoginState::Kind::NeedsLogin);
  std::optional<std::vector<TrustedNumber>> trusted_numbers;
  std::optional<std::string> last_error;
};

// Signs the account in to its end; afterwards login_state is LoggedIn. Throws a report.
void login(AppleAccount& account, std::string_view password, TwoFactorCallback callback);
// The SRP password login; answers the state the service's reply implies.
LoginState srp_login(AppleAccount& account, std::string_view password);
// Fetches the trusted numbers once; a failure is logged and leaves them absent.
void ensure_trusted_numbers(AppleAccount& account);
platform::http::Headers build_2fa_headers(const AppleAccount& account, const AnisetteData& data);
// The PET of the server-provided data.
std::string get_pet(const AppleAccount& account);
// The id when it is one of the account's trusted numbers (the first match is logged).
std::uint32_t select_trusted_number(const AppleAccount& account, std::uint32_t id);

}  // namespace corvane
