/*
 * Carries the requests of a developer session: it builds action URLs, fills in the common fields
 * and headers, sends the property list and sorts the reply into success or service error.
 * send_developer_request does this work and hands a service error back beside the reply, while
 * developer_request_reply turns that error into an exception. Transport, status and parsing
 * failures throw from either one. A session is made from a signed-in account, whose client it
 * shares, and an app token.
 */
#include "corvane/dev/developer_session.hpp"

#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "corvane/anisette/data.hpp"
#include "corvane/auth/apple_account.hpp"
#include "platform/config/settings.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;
using platform::report::Report;

constexpr std::string_view kTarget = kDeveloperSessionTarget;
// This id and the protocol version below are each sent twice, in the URL and in the request body,
// so both places use the same constants.
constexpr std::string_view kClientId = "XABBG36SBA";
constexpr std::string_view kProtocolVersion = "QH65B2";
constexpr std::string_view kNoMessage = "No error message given.";

std::string_view segment_of(std::optional<DevPlatform> platform) {
  // No platform means the iOS path, the same as DevPlatform::Ios.
  if (!platform) return "ios/";
  switch (*platform) {
    case DevPlatform::Ios:
      return "ios/";
    case DevPlatform::Tvos:
      return "tvos/";
    case DevPlatform::Watchos:
      return "watchos/";
  }
  return "ios/";
}

std::string url_with_segment(std::string_view action, std::string_view segment) {
  // The segment brings its own trailing slash, so an empty one leaves no double slash. For
  // "listAppIds" on tvOS the part after the endpoint is
  // "/services/QH65B2/tvos/listAppIds.action?clientId=XABBG36SBA".
  return developer_services_endpoint() + "/services/" + std::string(kProtocolVersion) + "/" +
         std::string(segment) + std::string(action) + ".action?clientId=" + std::string(kClientId);
}

// The resultCode when it is an integer of the signed 64-bit range.
std::optional<std::int64_t> result_code(const Dictionary& reply) {
  const Value* value = reply.find("resultCode");
  // A resultCode of another type, such as the string "0", or one too large for int64 counts as
  // absent.
  if (value == nullptr || value->as_integer() == nullptr || !value->as_integer()->fits_signed())
    return std::nullopt;
  return value->as_integer()->as_signed();
}

std::optional<std::string> string_at(const Dictionary& reply, std::string_view key) {
  const Value* value = reply.find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

}  // namespace

std::string developer_services_endpoint() {
  return platform::config::value(platform::config::PALOMIRE_DEVELOPER_SERVICES_URL);
}

std::string developer_action_url(std::string_view action, std::optional<DevPlatform> platform) {
  return url_with_segment(action, segment_of(platform));
}

// Not the same as passing an empty optional: this overload leaves the platform segment out, while
// std::nullopt gives "ios/".
std::string developer_action_url(std::string_view action) {
  return url_with_segment(action, "");
}

std::string random_uuid() {
  KeychainIdentifier bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Empties OpenSSL's per-thread error queue, so that a later OpenSSL call on this thread does
    // not appear to have failed for this reason.
    ERR_clear_error();
    throw Report("The system's random source failed");
  }
  // The high four bits become 4 and the low four stay random: 0xB7 turns into 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become binary 10 and the other six stay random: 0xF1 turns into 0xB1.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

DeveloperSession::DeveloperSession(AppToken token, std::string adsid,
                                   std::shared_ptr<const GrandSlamClient> client, AnisetteDataCache anisette)
    : token_(std::move(token)),
      adsid_(std::move(adsid)),
      client_(std::move(client)),
      anisette_(std::move(anisette)) {}

platform::http::Headers DeveloperSession::developer_headers() {
  // The anisette data is asked of the cache for every request, so the headers should not be kept
  // for reuse. The shared pointer keeps the data alive while they are built.
  const std::shared_ptr<const AnisetteData> data = anisette_.get_anisette_data(*client_);
  platform::http::Headers headers = anisette_headers(*data);
  headers.set("X-Apple-GS-Token", token_.token);
  headers.set("X-Apple-I-Identity-Id", adsid_);
  return headers;
}

DeveloperReply DeveloperSession::send_developer_request(const std::string& url,
                                                        std::optional<Dictionary> fields) {
  Dictionary body{{"clientId", std::string(kClientId)},
                  {"protocolVersion", std::string(kProtocolVersion)},
                  {"requestId", random_uuid()},
                  {"userLocale", platform::plist::Array{Value("en_US")}}};
  if (fields) {
    // Fields from the caller win over the common ones above when the keys are equal.
    for (auto& [key, value] : *fields) body.insert_or_assign(key, std::move(value));
  }

  platform::http::Request request = gs_post_plist(*client_, url);
  // The body is written before the anisette data is fetched, so a field that cannot be encoded
  // fails without that work.
  try {
    request.body = platform::plist::write_xml(Value(std::move(body)));
  } catch (const platform::plist::PlistError& error) {
    // A field that no property list can hold (a device name with a control character).
    throw Report(SideloadError::plist_parse_error(error.what()));
  }
  const platform::http::Headers headers =
      with_context("Failed to get anisette headers", [&] { return developer_headers(); });
  request.headers.merge(headers);

  const platform::http::Response response = client_->http().send(std::move(request));
  // The checks run from the outside in: HTTP status, body text, property list, then resultCode. An
  // HTTP error is thus reported as such, not as a parse failure.
  with_context("Developer request failed", [&] { response.check_status(); });
  const std::string text =
      with_context("Failed to read developer request response text", [&] { return response.text(); });
  Dictionary reply = [&] {
    try {
      Value parsed = platform::plist::parse_xml(text);
      if (Dictionary* dictionary = parsed.as_dictionary()) return std::move(*dictionary);
      // Thrown inside the try on purpose, so a well-formed reply of the wrong shape gets the same
      // report as broken XML.
      throw platform::plist::PlistError("the reply is not a dictionary");
    } catch (const platform::plist::PlistError& error) {
      throw Report(SideloadError::plist_parse_error(error.what()))
          .push_context("Failed to parse developer request plist");
    }
  }();

  const std::optional<std::int64_t> code = result_code(reply);
  // A reply without a usable code is passed on as a success with a warning; a key missing from it
  // shows up only when the caller reads it.
  if (!code) {
    platform::log::warn(kTarget, "No resultCode in developer request response");
    return {std::move(reply), std::nullopt};
  }
  if (*code == 0) return {std::move(reply), std::nullopt};
  // The message prefers userString, then resultString, then the fixed text. With only resultString
  // present, the log line shows it twice.
  const std::string result_string = string_at(reply, "resultString").value_or(std::string(kNoMessage));
  std::string message = string_at(reply, "userString").value_or(result_string);
  platform::log::error(kTarget, "Developer request returned error code {}: {} ({})", *code, message,
                       result_string);
  // The reply goes back together with the error, so a caller can still look into it or act on the
  // code.
  return {std::move(reply), SideloadError::developer_error(*code, std::move(message))};
}

Dictionary DeveloperSession::developer_request_reply(const std::string& url,
                                                     std::optional<Dictionary> fields) {
  DeveloperReply answer = send_developer_request(url, std::move(fields));
  // From here on a caller sees a dictionary only when the service reported no error.
  if (answer.error) throw Report(std::move(*answer.error));
  return std::move(answer.reply);
}

DeveloperSession new_developer_session(const AppleAccount& account, AnisetteDataCache anisette,
                                       AppToken token) {
  // The adsid is sent as the identity header of every request and comes from the account's spd, so
  // the account must already hold one.
  if (!account.spd) throw Report("SPD not available, cannot get adsid");
  std::string adsid = plist::get_string(*account.spd, "adsid");
  return DeveloperSession(std::move(token), std::move(adsid), account.client, std::move(anisette));
}

}  // namespace corvane
