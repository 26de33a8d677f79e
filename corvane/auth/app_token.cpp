#include "corvane/auth/app_token.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "corvane/auth/grandslam.hpp"
#include "corvane/auth/spd.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/plist.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;
using platform::report::Report;
constexpr std::string_view kTarget = kAppleAccountTarget;

struct SessionValues {
  std::string adsid, idms_token;
  std::vector<std::uint8_t> sk, c;
};

Dictionary parse_dictionary(std::span<const std::uint8_t> bytes) {
  try {
    platform::plist::Value value = platform::plist::parse(bytes);
    if (auto* dictionary = value.as_dictionary()) return std::move(*dictionary);
    throw Report(SideloadError::plist_parse_error("the decrypted token is not a dictionary"));
  } catch (const platform::plist::PlistError& error) {
    throw Report(SideloadError::plist_parse_error(error.what()));
  }
}

}  // namespace

std::string app_token_id(std::string_view app) {
  if (app.find("com.apple.gs.") != std::string_view::npos) return std::string(app);
  return "com.apple.gs." + std::string(app);
}

std::array<std::uint8_t, 32> app_token_checksum(std::span<const std::uint8_t> sk, std::string_view adsid,
                                                std::string_view token_id) {
  const std::string message = "apptokens" + std::string(adsid) + std::string(token_id);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), sk.data(), static_cast<int>(sk.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    ERR_clear_error();
    throw Report("Failed to create HMAC for app token checksum");
  }
  return digest;
}

AppToken get_app_token(AppleAccount& account, std::string_view app) {
  const std::string token_id = app_token_id(app);
  const auto data = with_context("Failed to get anisette data for login",
                                 [&] { return account.anisette.get_anisette_data(*account.client); });
  if (!account.spd) throw Report("SPD data not available, cannot get app token");
  const Dictionary& spd = *account.spd;
  const SessionValues values = with_context("Failed to get app token", [&] {
    const auto sk = plist::get_data(spd, "sk");
    const auto c = plist::get_data(spd, "c");
    return SessionValues{std::string(plist::get_str(spd, "adsid")), std::string(plist::get_str(spd, "GsIdmsToken")),
                         {sk.begin(), sk.end()}, {c.begin(), c.end()}};
  });
  const auto checksum = [&] {
    try {
      return app_token_checksum(values.sk, values.adsid, token_id);
    } catch (Report& report) {
      report.attach(std::make_shared<SensitivePlistAttachment>(spd));
      throw;
    }
  }();
  const std::string url = url_bag_lookup(*account.client, "gsService");

  Dictionary request;
  request.insert_or_assign("app", platform::plist::Array{token_id});
  request.insert_or_assign("c", platform::plist::Data(values.c));
  request.insert_or_assign("checksum", platform::plist::Data(checksum.begin(), checksum.end()));
  request.insert_or_assign("cpd", build_cpd(*data));
  request.insert_or_assign("o", "apptokens");
  request.insert_or_assign("u", values.adsid);
  request.insert_or_assign("t", values.idms_token);
  Dictionary body;
  body.insert_or_assign("Header", Dictionary{{"Version", "1.0.1"}});
  body.insert_or_assign("Request", std::move(request));

  Dictionary reply = with_context("Failed to send app token request", [&] {
    return send_grandslam_request(*account.client, url, body, std::nullopt, account.rate_limit_retries);
  });
  reply = with_context("GrandSlam error during app token request",
                       [&] { return check_grandslam_status(std::move(reply)); });
  const auto sealed = with_context("Failed to get encrypted token", [&] { return plist::get_data(reply, "et"); });
  platform::log::debug(kTarget, "Acquired encrypted token for {}", token_id);
  const std::vector<std::uint8_t> decrypted =
      with_context("Failed to decrypt app token", [&] { return decrypt_app_token(sealed, values.sk); });
  platform::log::debug(kTarget, "Decrypted app token for {}", token_id);
  const Dictionary token_reply =
      with_context("Failed to parse decrypted app token plist", [&] { return parse_dictionary(decrypted); });

  const std::int64_t status = with_context("Failed to get status code from app token",
                                           [&] { return plist::get_int(token_reply, "status-code"); });
  if (status != 200) throw Report(fmt::format("App token request failed with status code {}", status));
  const Dictionary& tokens = with_context("Failed to get token dictionary from app token",
                                          [&]() -> const Dictionary& { return plist::get_dict(token_reply, "t"); });
  const Dictionary& entry = with_context("Failed to get app token string",
                                         [&]() -> const Dictionary& { return plist::get_dict(tokens, token_id); });
  AppToken token;
  token.token = with_context("Failed to get app token string",
                             [&] { return std::string(plist::get_str(entry, "token")); });
  token.duration =
      with_context("Failed to get app token duration", [&] { return plist::get_int(entry, "duration"); });
  token.expiry = with_context("Failed to get app token expiry", [&] { return plist::get_int(entry, "expiry"); });
  platform::log::info(kTarget, "Successfully retrieved app token for {}", token_id);
  return token;
}

}  // namespace corvane
