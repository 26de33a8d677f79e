/*
 * Reads the JSON records of SMS two-factor sign-in and decides what a reply to a code request or a
 * code submission means. The record readers are strict and throw on a missing or mistyped field,
 * while the service-error reader is lenient and fills gaps with fixed texts. The classifier uses
 * both: it looks for a service error first, and for a 412 it then tries the body as a challenge
 * record. A reply that fits neither is thrown as a report with an excerpt of its body.
 */
#include "corvane/auth/sms.hpp"

#include <array>

#include <fmt/format.h>

#include "corvane/auth/grandslam.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using json::Json;

// Never throws for a wrong shape: a non-object, an absent key and a non-string value all give the
// fallback, so a numeric "code" reads as "unknown".
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

}  // namespace

TrustedNumber read_trusted_number(const Json& value) {
  // The order matters twice: it is the element order of the array form, and the indexes passed to
  // the record's readers below refer to it.
  static constexpr std::array<std::string_view, 4> fields{"numberWithDialCode", "lastTwoDigits", "pushMode",
                                                          "id"};
  const json::Record record(value, "struct TrustedNumber", fields);
  // The limit 0xFFFFFFFF makes the narrowing cast lossless; a larger id is refused instead of
  // wrapping to another number's id.
  return TrustedNumber{record.string(0), record.string(1), record.string(2),
                       static_cast<std::uint32_t>(record.unsigned_int(3, 0xFFFFFFFFu))};
}

std::vector<TrustedNumber> read_trusted_numbers(const Json& value) {
  if (!value.is_array()) json::invalid_type(value, "a sequence");
  std::vector<TrustedNumber> numbers;
  for (const Json& element : value) numbers.push_back(read_trusted_number(element));
  return numbers;
}

SmsChallengeResponse read_sms_challenge(const Json& value) {
  static constexpr std::array<std::string_view, 6> fields{
      "mode", "type", "authenticationType", "trustedPhoneNumbers", "trustedPhoneNumber", "securityCode"};
  const json::Record record(value, "struct SmsChallengeResponse", fields);
  static constexpr std::array<std::string_view, 5> code_fields{
      "length", "tooManyCodesSent", "tooManyCodesValidated", "securityCodeLocked", "securityCodeCooldown"};
  // The security code is a record of its own inside field 5, so it too may come as an object or as
  // a five-element array. Both records point into `value`, which outlives them here.
  const json::Record code(record.field(5), "struct SmsSecurityCode", code_fields);
  SmsChallengeResponse challenge;
  challenge.mode = record.string(0);
  challenge.type = record.string(1);
  challenge.authentication_type = record.string(2);
  challenge.trusted_phone_numbers = read_trusted_numbers(record.field(3));
  challenge.trusted_phone_number = read_trusted_number(record.field(4));
  challenge.security_code =
      SmsSecurityCode{static_cast<std::uint8_t>(code.unsigned_int(0, 255)), code.boolean(1), code.boolean(2),
                      code.boolean(3), code.boolean(4)};
  return challenge;
}

Json trusted_number_json(const TrustedNumber& number) {
  Json object = json::Json::object();
  // nlohmann sorts keys; the question's order is built by the caller with ordered_json.
  object["numberWithDialCode"] = number.number_with_dial_code;
  object["lastTwoDigits"] = number.last_two_digits;
  object["pushMode"] = number.push_mode;
  object["id"] = number.id;
  return object;
}

std::string trusted_number_debug(const TrustedNumber& number) {
  return fmt::format(
      "TrustedNumber {{ number_with_dial_code: \"{}\", last_two_digits: \"{}\", push_mode: \"{}\", id: {} }}",
      number.number_with_dial_code, number.last_two_digits, number.push_mode, number.id);
}

std::optional<ServiceError> parse_service_error(std::string_view body) {
  const std::optional<Json> parsed = json::try_parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto list = parsed->find("serviceErrors");
  // An empty list must be refused before front(), which has no element to return then.
  if (list == parsed->end() || !list->is_array() || list->empty()) return std::nullopt;
  const Json& first = list->front();
  return ServiceError{text_or(first, "code", "unknown"), text_or(first, "title", "No title provided"),
                      text_or(first, "message", "No message provided")};
}

SmsRequestOutcome classify_sms_request_response(long status, std::string_view body, std::uint32_t id) {
  // Any 2xx counts as sent without a look at the body.
  if (status >= 200 && status <= 299) return {SmsRequestOutcome::Kind::Sent, std::nullopt};
  // Comes before the 412 case, so a 412 that carries "serviceErrors" is reported as that error
  // even if it also holds a challenge.
  if (auto error = parse_service_error(body)) return {SmsRequestOutcome::Kind::ServiceError, std::move(error)};
  if (status == 412) {
    try {
      const std::optional<Json> parsed = json::try_parse(body);
      if (parsed) {
        const SmsChallengeResponse challenge = read_sms_challenge(*parsed);
        const SmsSecurityCode& code = challenge.security_code;
        // Whether the requested id is also in the list of trusted numbers; matching the
        // challenge's current number alone is not enough.
        bool listed = false;
        for (const TrustedNumber& number : challenge.trusted_phone_numbers)
          listed = listed || number.id == id;
        // A 412 passes as success only if the challenge is for this very number, expects a
        // six-digit code and has no limit, lock or cooldown set. For id 2, a challenge whose
        // current number has id 1 falls through to the failure below.
        if (challenge.mode == "sms" && challenge.type == "verification" &&
            challenge.authentication_type == "hsa2" && challenge.trusted_phone_number.id == id && listed &&
            code.length == 6 && !code.too_many_codes_sent && !code.too_many_codes_validated &&
            !code.security_code_locked && !code.security_code_cooldown)
          return {SmsRequestOutcome::Kind::AlreadyActive, std::nullopt};
      }
    } catch (const platform::report::Report&) {
      // Not a challenge record: the request failed, reported below with an excerpt of the body.
    }
  }
  throw platform::report::Report(
      fmt::format("SMS 2FA request failed with http status {}: {}", status, reply_excerpt(body)));
}

// For replies already known to have failed: the status is not judged here and serves just the
// message. A body without a service error throws instead of returning.
ServiceError parse_sms_submit_error(std::string_view body, long status) {
  if (auto error = parse_service_error(body)) return std::move(*error);
  throw platform::report::Report(
      fmt::format("SMS 2FA code submission failed with http status {}: {}", status, reply_excerpt(body)));
}

}  // namespace corvane
