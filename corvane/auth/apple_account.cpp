#include "corvane/auth/apple_account.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "corvane/auth/spd.hpp"
#include "corvane/auth/srp.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/plist.hpp"
#include "corvane/util/storage.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;
using platform::report::Report;
constexpr std::string_view kTarget = kAppleAccountTarget;
constexpr std::int64_t kWrongCode = -21669;

// Wipes a secret buffer when it goes out of scope.
struct Wipe {
  std::vector<std::uint8_t>& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    ERR_clear_error();
    throw Report("The system's random source failed");
  }
  return bytes;
}

// P = PBKDF2-HMAC-SHA256(SHA-256(password) or its hex text, salt, iterations, 32 bytes).
std::vector<std::uint8_t> password_key(std::string_view password, std::string_view protocol,
                                       std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  Wipe wipe_digest{digest};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  std::vector<std::uint8_t> secret = digest;
  if (protocol == "s2k_fo") {
    static constexpr char hex[] = "0123456789abcdef";
    secret.clear();
    for (std::uint8_t byte : digest) {
      secret.push_back(static_cast<std::uint8_t>(hex[byte >> 4]));
      secret.push_back(static_cast<std::uint8_t>(hex[byte & 15]));
    }
  }
  Wipe wipe_secret{secret};
  // The KDF interface takes the full unsigned count (the older call only an int).
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  std::uint64_t rounds = iterations;
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string("pass", secret.data(), secret.size()),
      OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64("iter", &rounds),
      OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> key(32);
  if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) != 1) {
    ERR_clear_error();
    throw Report("Password key derivation failed");
  }
  return key;
}

Dictionary send_srp_init(const AppleAccount& account, const std::string& url, const Dictionary& cpd,
                         const std::vector<std::uint8_t>& a_public) {
  platform::log::debug(kTarget, "Sending initial login request");
  Dictionary request;
  request.insert_or_assign("A2k", platform::plist::Data(a_public));
  request.insert_or_assign("cpd", cpd);
  request.insert_or_assign("o", "init");
  request.insert_or_assign("ps", platform::plist::Array{"s2k", "s2k_fo"});
  request.insert_or_assign("u", account.email);
  Dictionary body;
  body.insert_or_assign("Header", Dictionary{{"Version", "1.0.1"}});
  body.insert_or_assign("Request", std::move(request));
  return with_context("Failed to send initial login request", [&] {
    return send_grandslam_request(*account.client, url, body, std::nullopt, account.rate_limit_retries);
  });
}

// The Status dictionary for a log line; shown only while DEBUG_SENSITIVE is set.
std::string status_debug(const Dictionary& status) {
  std::string text = SensitivePlistAttachment(status).text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

LoginState decide_status(AppleAccount& account, const Dictionary& status) {
  if (const auto* au = status.find("au"); au != nullptr && au->as_string() != nullptr) {
    const std::string& step = *au->as_string();
    if (step == "trustedDeviceSecondaryAuth") return LoginState::of(LoginState::Kind::NeedsDevice2FA);
    if (step == "secondaryAuth") return LoginState::sms(1);
    if (step == "repair") return LoginState::of(LoginState::Kind::LoggedIn);
    return LoginState::extra_step(step);
  }
  // A complete reply without a step to take counts as signed in: the app-token request that
  // follows at once proves the session, and a session that is not real fails there.
  const auto* hsc = status.find("hsc");
  if (hsc == nullptr || hsc->as_integer() == nullptr) return LoginState::of(LoginState::Kind::LoggedIn);
  const platform::plist::Integer code = *hsc->as_integer();
  if (!code.fits_signed()) {
    platform::log::warn(kTarget, "Unknown status code (invalid integer): {}", code.as_unsigned());
    return LoginState::of(LoginState::Kind::LoggedIn);
  }
  if (code.as_signed() == 200) return LoginState::of(LoginState::Kind::LoggedIn);
  if (code.as_signed() == 409) {
    platform::log::info(kTarget, "2FA code already sent");
    ensure_trusted_numbers(account);
    return LoginState::of(LoginState::Kind::NeedsDevice2FAVerification);
  }
  platform::log::warn(kTarget, "Unknown status code {}: {}", code.as_signed(), status_debug(status));
  return LoginState::of(LoginState::Kind::LoggedIn);
}

std::string sms_request_body(std::uint32_t id) {
  return nlohmann::json{{"mode", "sms"}, {"phoneNumber", {{"id", id}}}}.dump();
}

std::string sms_code_body(std::uint32_t id, const std::string& code) {
  return nlohmann::json{{"mode", "sms"}, {"phoneNumber", {{"id", id}}}, {"securityCode", {{"code", code}}}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<const AnisetteData> anisette_for_2fa(AppleAccount& account) {
  return with_context("Failed to get anisette data for 2FA",
                      [&] { return account.anisette.get_anisette_data(*account.client); });
}

TwoFactorInfo question(const AppleAccount& account, bool unknown, bool sms,
                       std::optional<std::uint32_t> selected) {
  TwoFactorInfo info;
  info.last_error = account.last_error;
  info.unknown = unknown;
  info.sms = sms;
  if (account.trusted_numbers) info.numbers = *account.trusted_numbers;
  info.selected_number_id = selected;
  return info;
}

std::optional<TwoFactorResponse> ask(AppleAccount& account, const TwoFactorCallback& callback,
                                     const TwoFactorInfo& info) {
  std::optional<TwoFactorResponse> answer = callback(info);
  account.last_error.reset();
  return answer;
}

// The user's correctable refusal: logged, kept for the next question.
void refused(AppleAccount& account, std::string text) {
  platform::log::warn(kTarget, "{}", text);
  account.last_error = std::move(text);
}

LoginState push_device_code(AppleAccount& account) {
  ensure_trusted_numbers(account);
  platform::log::debug(kTarget, "Trusted device 2FA required");
  return with_context("Failed to complete trusted device 2FA", [&] {
    const auto data = anisette_for_2fa(account);
    platform::http::Request request =
        gs_get_plist(*account.client, url_bag_lookup(*account.client, "trustedDeviceSecondaryAuth"));
    request.headers.merge(build_2fa_headers(account, *data));
    const platform::http::Response response = with_context("Failed to request trusted device 2fa", [&] {
      return account.client->http().send(std::move(request));
    });
    with_context("Trusted device 2FA request failed", [&] { response.check_status(); });
    platform::log::info(kTarget, "Trusted device 2FA request sent");
    return LoginState::of(LoginState::Kind::NeedsDevice2FAVerification);
  });
}

LoginState check_device_code(AppleAccount& account, const std::string& code) {
  return with_context("Failed to verify trusted device 2FA", [&] {
    const auto data = anisette_for_2fa(account);
    platform::http::Request request =
        gs_get_plist(*account.client, url_bag_lookup(*account.client, "validateCode"));
    request.headers.merge(build_2fa_headers(account, *data));
    request.headers.set("security-code", code);
    const platform::http::Response response = with_context("Failed to submit trusted device 2fa code", [&] {
      return account.client->http().send(std::move(request));
    });
    with_context("Trusted device 2FA code submission failed", [&] { response.check_status(); });
    const std::string text =
        with_context("Failed to read trusted device 2FA response text", [&] { return response.text(); });
    Dictionary reply = with_context("Failed to parse trusted device response plist", [&] {
      try {
        platform::plist::Value value = platform::plist::parse_xml(text);
        if (auto* dictionary = value.as_dictionary()) return std::move(*dictionary);
        throw Report(SideloadError::plist_parse_error("the reply is not a dictionary"));
      } catch (const platform::plist::PlistError& error) {
        throw Report(SideloadError::plist_parse_error(error.what()));
      }
    });
    try {
      check_grandslam_status(std::move(reply));
    } catch (Report& report) {
      Report rejected = std::move(report).push_context("Trusted device 2FA rejected");
      const SideloadError* wrong = nullptr;
      rejected.visit([&](const platform::report::Node& node) {
        if (node.context->type() != typeid(SideloadError)) return false;
        const auto* error = static_cast<const SideloadError*>(node.context->value());
        if (error->kind() == SideloadError::Kind::AuthWithMessage && error->code() == kWrongCode)
          wrong = error;
        return wrong != nullptr;
      });
      if (wrong == nullptr) throw rejected;
      refused(account, fmt::format("{} - {}", wrong->code(), wrong->message()));
      return LoginState::of(LoginState::Kind::NeedsDevice2FAVerification);
    }
    platform::log::debug(kTarget, "Trusted device 2FA completed, need to login again");
    return LoginState::of(LoginState::Kind::NeedsLogin);
  });
}

LoginState request_sms(AppleAccount& account, std::uint32_t id) {
  ensure_trusted_numbers(account);
  platform::log::info(kTarget, "SMS 2FA required");
  return with_context("Failed to complete SMS 2FA", [&] {
    const auto data = anisette_for_2fa(account);
    platform::http::Request request =
        gs_put_json(*account.client, account.client->endpoint() + "/auth/verify/phone");
    request.headers.merge(build_2fa_headers(account, *data));
    request.body = sms_request_body(id);
    const platform::http::Response response = with_context(
        "Failed to request SMS 2FA", [&] { return account.client->http().send(std::move(request)); });
    std::string text;
    if (response.status < 200 || response.status > 299)
      text = with_context("Failed to read SMS 2FA response text", [&] { return response.text(); });
    const SmsRequestOutcome outcome = classify_sms_request_response(response.status, text, id);
    switch (outcome.kind) {
      case SmsRequestOutcome::Kind::Sent:
        platform::log::info(kTarget, "SMS 2FA request sent");
        return LoginState::sms_verification(id);
      case SmsRequestOutcome::Kind::AlreadyActive:
        platform::log::info(kTarget, "SMS 2FA challenge already active, proceeding to verification");
        return LoginState::sms_verification(id);
      case SmsRequestOutcome::Kind::ServiceError:
        break;
    }
    const ServiceError& error = *outcome.error;
    if (error.code == "-28248") {
      refused(account, fmt::format("{} - {}", error.title, error.message));
      return LoginState::of(LoginState::Kind::NeedsUnknown2FA);
    }
    if (error.code == "-22979" || error.code == "-22981") {
      refused(account, fmt::format("{} - {}", error.title, error.message));
      return LoginState::sms_verification(id);
    }
    throw Report(
        fmt::format("SMS 2FA request failed (code {}): {} - {}", error.code, error.title, error.message));
  });
}

LoginState check_sms_code(AppleAccount& account, std::uint32_t id, const std::string& code) {
  return with_context("Failed to verify SMS 2FA code", [&] {
    const auto data = anisette_for_2fa(account);
    platform::http::Request request =
        gs_post_sms(*account.client, account.client->endpoint() + "/auth/verify/phone/securitycode");
    request.headers.merge(build_2fa_headers(account, *data));
    request.body = sms_code_body(id, code);
    const platform::http::Response response = with_context(
        "Failed to submit SMS 2FA code", [&] { return account.client->http().send(std::move(request)); });
    const std::string text =
        with_context("Failed to read SMS 2FA error response text", [&] { return response.text(); });
    if (response.status >= 200 && response.status <= 299) {
      platform::log::debug(kTarget, "SMS 2FA completed, need to login again");
      return LoginState::of(LoginState::Kind::NeedsLogin);
    }
    const ServiceError error = parse_sms_submit_error(text, response.status);
    if (error.code == "-21669") {
      refused(account, fmt::format("{} - {}", error.title, error.message));
      return LoginState::sms_verification(id);
    }
    throw Report(fmt::format("SMS 2FA code submission failed (code {}): {} - {}", error.code, error.title,
                             error.message));
  });
}

LoginState by_selection(const AppleAccount& account, std::uint32_t id) {
  return LoginState::sms(select_trusted_number(account, id));
}

// One pass of the loop; nullopt when the sign-in is complete.
std::optional<LoginState> step(AppleAccount& account, std::string_view password,
                               const TwoFactorCallback& callback) {
  using Kind = LoginState::Kind;
  using Answer = TwoFactorResponse::Kind;
  const LoginState state = account.login_state;
  switch (state.kind) {
    case Kind::LoggedIn:
      platform::log::info(kTarget, "Successfully logged in to Apple ID");
      return std::nullopt;
    case Kind::NeedsDevice2FA:
      return push_device_code(account);
    case Kind::NeedsDevice2FAVerification: {
      const auto answer = ask(account, callback, question(account, false, false, std::nullopt));
      if (!answer) throw Report("No 2FA code provided, aborting");
      switch (answer->kind) {
        case Answer::Code:
          return check_device_code(account, answer->code);
        case Answer::SelectNumber:
          return by_selection(account, answer->number_id);
        case Answer::UseTrustedDevice:
        case Answer::Resend:
          return LoginState::of(Kind::NeedsDevice2FA);
      }
      break;
    }
    case Kind::NeedsSMS2FA:
      return request_sms(account, state.phone_id);
    case Kind::NeedsSMS2FAVerification: {
      const auto answer = ask(account, callback, question(account, false, true, state.phone_id));
      if (!answer) throw Report("No 2FA code provided, aborting");
      switch (answer->kind) {
        case Answer::Code:
          return check_sms_code(account, state.phone_id, answer->code);
        case Answer::SelectNumber:
          return by_selection(account, answer->number_id);
        case Answer::UseTrustedDevice:
          return LoginState::of(Kind::NeedsDevice2FA);
        case Answer::Resend:
          return LoginState::sms(state.phone_id);
      }
      break;
    }
    case Kind::NeedsUnknown2FA: {
      platform::log::info(kTarget,
                          "The most recently attempted 2FA Method failed, please try a different method.");
      const auto answer = ask(account, callback, question(account, true, false, std::nullopt));
      if (!answer) throw Report("No 2FA method selected, aborting");
      switch (answer->kind) {
        case Answer::SelectNumber:
          return by_selection(account, answer->number_id);
        case Answer::UseTrustedDevice:
          return LoginState::of(Kind::NeedsDevice2FA);
        case Answer::Code:
          throw Report("Cannot submit code without knowing which method to use");
        case Answer::Resend:
          throw Report("Cannot resend code without knowing which method to use");
      }
      break;
    }
    case Kind::NeedsExtraStep:
      // A PET token means the service already issued the session; the app-token request that
      // follows proves it. The token itself is not kept.
      platform::log::info(kTarget, "Additional authentication step required: {}", state.step);
      try {
        (void)get_pet(account);
      } catch (const Report&) {
        throw Report(fmt::format("Additional authentication required: {}", state.step));
      }
      return LoginState::of(Kind::LoggedIn);
    case Kind::NeedsLogin:
      platform::log::debug(kTarget, "Logging in again...");
      return with_context("Failed to login again", [&] { return srp_login(account, password); });
  }
  throw Report("Unknown login state");
}

}  // namespace

std::string login_state_debug(const LoginState& state) {
  switch (state.kind) {
    case LoginState::Kind::LoggedIn:
      return "LoggedIn";
    case LoginState::Kind::NeedsDevice2FA:
      return "NeedsDevice2FA";
    case LoginState::Kind::NeedsDevice2FAVerification:
      return "NeedsDevice2FAVerification";
    case LoginState::Kind::NeedsSMS2FA:
      return fmt::format("NeedsSMS2FA({})", state.phone_id);
    case LoginState::Kind::NeedsSMS2FAVerification:
      return fmt::format("NeedsSMS2FAVerification({})", state.phone_id);
    case LoginState::Kind::NeedsUnknown2FA:
      return "NeedsUnknown2FA";
    case LoginState::Kind::NeedsExtraStep:
      return fmt::format("NeedsExtraStep(\"{}\")", state.step);
    case LoginState::Kind::NeedsLogin:
      return "NeedsLogin";
  }
  return "Unknown";
}

std::string two_factor_info_json(const TwoFactorInfo& info) {
  nlohmann::ordered_json numbers = nlohmann::ordered_json::array();
  for (const TrustedNumber& number : info.numbers) {
    numbers.push_back({{"numberWithDialCode", number.number_with_dial_code},
                       {"lastTwoDigits", number.last_two_digits},
                       {"pushMode", number.push_mode},
                       {"id", number.id}});
  }
  nlohmann::ordered_json object;
  object["lastError"] =
      info.last_error ? nlohmann::ordered_json(*info.last_error) : nlohmann::ordered_json(nullptr);
  object["unknown"] = info.unknown;
  object["sms"] = info.sms;
  object["numbers"] = std::move(numbers);
  object["selectedNumberId"] = info.selected_number_id ? nlohmann::ordered_json(*info.selected_number_id)
                                                       : nlohmann::ordered_json(nullptr);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoginState srp_login(AppleAccount& account, std::string_view password) {
  const GrandSlamClient& client = *account.client;
  const auto data = with_context("Failed to get anisette data for login",
                                 [&] { return account.anisette.get_anisette_data(client); });
  const std::string url = url_bag_lookup(client, "gsService");
  platform::log::debug(kTarget, "GrandSlam service URL: {}", url);
  const Dictionary cpd = build_cpd(*data);

  const srp::Group& group = srp::group_2048_sha256();
  std::vector<std::uint8_t> a = random_bytes(32);
  Wipe wipe_a{a};
  const std::vector<std::uint8_t> a_public = srp::public_value(group, a);

  Dictionary reply = send_srp_init(account, url, cpd, a_public);
  if (const std::optional<std::string> md_data = anisette_resync_value(reply)) {
    platform::log::debug(kTarget, "Anisette resync required (hsc 434); syncing then retrying init");
    const auto fresh = with_context("Anisette resync failed",
                                    [&] { return account.anisette.resync_anisette_data(*md_data); });
    reply = with_context("Failed to send resynced init request",
                         [&] { return send_srp_init(account, url, build_cpd(*fresh), a_public); });
  }
  reply = with_context("GrandSlam error during initial login request",
                       [&] { return check_grandslam_status(std::move(reply)); });

  platform::log::debug(kTarget, "Login step 1 completed");
  struct Init {
    std::vector<std::uint8_t> salt, b;
    std::int64_t iterations;
    std::string c, protocol;
  };
  const Init init = with_context("Failed to parse initial login response", [&] {
    const auto salt = plist::get_data(reply, "s");
    const auto b = plist::get_data(reply, "B");
    return Init{{salt.begin(), salt.end()},
                {b.begin(), b.end()},
                plist::get_int(reply, "i"),
                plist::get_string(reply, "c"),
                plist::get_string(reply, "sp")};
  });
  platform::log::debug(kTarget, "Selected SRP protocol: {}, iterations: {}", init.protocol, init.iterations);
  if (init.protocol != "s2k" && init.protocol != "s2k_fo")
    throw Report(fmt::format("Unsupported SRP protocol selected: {}", init.protocol));
  if (init.iterations < 1 || init.iterations > 0xFFFFFFFFLL)
    throw Report(fmt::format("Invalid SRP iteration count: {}", init.iterations));

  std::vector<std::uint8_t> key =
      password_key(password, init.protocol, init.salt, static_cast<std::uint32_t>(init.iterations));
  Wipe wipe_key{key};
  std::vector<std::uint8_t> x = srp::x_value(group, init.salt, "", key);
  Wipe wipe_x{x};
  srp::ClientProof proof = with_context("Failed to compute SRP proof", [&] {
    return srp::client_proof(group, a, a_public, init.b, account.email, init.salt, x);
  });
  Wipe wipe_s{proof.premaster};
  Wipe wipe_k{proof.key};

  Dictionary request;
  request.insert_or_assign("M1", platform::plist::Data(proof.m1));
  request.insert_or_assign("c", init.c);
  request.insert_or_assign("cpd", cpd);
  request.insert_or_assign("o", "complete");
  request.insert_or_assign("u", account.email);
  Dictionary body;
  body.insert_or_assign("Header", Dictionary{{"Version", "1.0.1"}});
  body.insert_or_assign("Request", std::move(request));
  platform::log::debug(kTarget, "Sending proof login request");
  platform::http::Headers close;
  close.set("Connection", "close");
  Dictionary complete = with_context("Failed to send proof login request", [&] {
    return send_grandslam_request(client, url, body, close, account.rate_limit_retries);
  });
  complete = with_context("GrandSlam error during proof login request",
                          [&] { return check_grandslam_status(std::move(complete)); });

  platform::log::debug(kTarget, "Login step 2 response received, verifying server proof");
  const auto m2 =
      with_context("Failed to parse proof login response", [&] { return plist::get_data(complete, "M2"); });
  srp::verify_server_proof(proof, m2);
  platform::log::debug(kTarget, "Server proof verified");

  const auto encrypted =
      with_context("Failed to get SPD from login response", [&] { return plist::get_data(complete, "spd"); });
  std::vector<std::uint8_t> plain = with_context("Failed to decrypt SPD from login response",
                                                 [&] { return decrypt_spd(proof.key, encrypted); });
  Wipe wipe_plain{plain};
  account.spd = with_context("Failed to parse decrypted SPD plist", [&] {
    try {
      platform::plist::Value value = platform::plist::parse(plain);
      if (auto* dictionary = value.as_dictionary()) return std::move(*dictionary);
      throw Report(SideloadError::plist_parse_error("the decrypted data is not a dictionary"));
    } catch (const platform::plist::PlistError& error) {
      throw Report(SideloadError::plist_parse_error(error.what()));
    }
  });

  const Dictionary& status = with_context("Failed to parse proof login response", [&]() -> const Dictionary& {
    return plist::get_dict(complete, "Status");
  });
  platform::log::debug(kTarget, "Login step 2 completed");
  return decide_status(account, status);
}

void login(AppleAccount& account, std::string_view password, TwoFactorCallback callback) {
  platform::log::info(kTarget, "Logging in to Apple ID: {}", mask_email(account.email));
  if (account.debug) platform::log::warn(kTarget, "Debug mode enabled: this is a security risk!");
  account.login_state =
      with_context("Failed to log in to Apple ID", [&] { return srp_login(account, password); });
  platform::log::debug(kTarget, "Initial login successful");
  for (std::int32_t passes = 1;; ++passes) {
    if (passes > kMaxLoginPasses)
      throw Report(fmt::format("Couldn't login after {} attempts, aborting (current state: {})",
                               kMaxLoginPasses, login_state_debug(account.login_state)));
    std::optional<LoginState> next = step(account, password, callback);
    if (!next) return;
    account.login_state = std::move(*next);
  }
}

void ensure_trusted_numbers(AppleAccount& account) {
  if (account.trusted_numbers) return;
  try {
    const auto data = anisette_for_2fa(account);
    platform::http::Request request = gs_get_json(*account.client, account.client->endpoint() + "/auth");
    request.headers.merge(build_2fa_headers(account, *data));
    const platform::http::Response response = account.client->http().send(std::move(request));
    const std::string text =
        with_context("Failed to read trusted phone numbers response text", [&] { return response.text(); });
    const std::optional<json::Json> parsed = json::try_parse(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("trustedPhoneNumbers"))
      throw Report(
          fmt::format("Failed to retrieve trusted phone numbers (status {}): {}", response.status,
                      reply_excerpt(text)));
    std::vector<TrustedNumber> numbers = with_context("Failed to parse trusted phone numbers", [&] {
      return read_trusted_numbers(parsed->at("trustedPhoneNumbers"));
    });
    std::string listed;
    for (const TrustedNumber& number : numbers)
      listed += (listed.empty() ? "" : ", ") + trusted_number_debug(number);
    platform::log::debug(kTarget, "Retrieved {} trusted phone numbers (status {}): [{}]", numbers.size(),
                         response.status, listed);
    account.trusted_numbers = std::move(numbers);
  } catch (const Report& report) {
    platform::log::error(kTarget, "Failed to retrieve trusted phone numbers:\n{}", report.text());
  }
}

platform::http::Headers build_2fa_headers(const AppleAccount& account, const AnisetteData& data) {
  platform::http::Headers headers = anisette_headers(data);
  if (!account.spd) throw Report("SPD data not available, cannot build 2FA headers");
  const auto [adsid, token] = with_context("Failed to build 2FA headers", [&] {
    return std::pair{std::string(plist::get_str(*account.spd, "adsid")),
                     std::string(plist::get_str(*account.spd, "GsIdmsToken"))};
  });
  const std::string identity = adsid + ":" + token;
  headers.set("X-Apple-Identity-Token", base64_encode(bytes_of(identity)));
  headers.set("X-Apple-I-MD-RINFO", data.routing_info);
  return headers;
}

std::string get_pet(const AppleAccount& account) {
  if (!account.spd) throw Report("SPD not available, cannot get pet");
  const Dictionary& tokens = plist::get_dict(*account.spd, "t");
  const Dictionary& pet = plist::get_dict(tokens, "com.apple.gs.idms.pet");
  return plist::get_string(pet, "token");
}

std::uint32_t select_trusted_number(const AppleAccount& account, std::uint32_t id) {
  if (account.trusted_numbers) {
    for (const TrustedNumber& number : *account.trusted_numbers) {
      if (number.id != id) continue;
      platform::log::debug(kTarget, "Selected trusted number: {}", number.number_with_dial_code);
      return id;
    }
  }
  throw Report("Selected trusted number ID not found in trusted numbers");
}

}  // namespace corvane
