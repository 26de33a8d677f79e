// The JSON records of SMS two-factor and the judgement of the service's replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/auth/json_reader.hpp"

namespace corvane {

struct TrustedNumber {
  std::string number_with_dial_code;
  std::string last_two_digits;
  std::string push_mode;
  std::uint32_t id = 0;
  friend bool operator==(const TrustedNumber&, const TrustedNumber&) = default;
};

struct SmsSecurityCode {
  std::uint8_t length = 0;
  bool too_many_codes_sent = false;
  bool too_many_codes_validated = false;
  bool security_code_locked = false;
  bool security_code_cooldown = false;
};

struct SmsChallengeResponse {
  std::string mode;
  std::string type;
  std::string authentication_type;
  std::vector<TrustedNumber> trusted_phone_numbers;
  TrustedNumber trusted_phone_number;
  SmsSecurityCode security_code;
};

struct ServiceError {
  std::string code;
  std::string title;
  std::string message;
};

struct SmsRequestOutcome {
  enum class Kind { Sent, AlreadyActive, ServiceError };
  Kind kind;
  std::optional<ServiceError> error;
};

// Readers of the records (object by key or array by position); throw a report with a JsonError.
TrustedNumber read_trusted_number(const json::Json& value);
std::vector<TrustedNumber> read_trusted_numbers(const json::Json& value);
SmsChallengeResponse read_sms_challenge(const json::Json& value);

// The JSON form inside the two-factor question: keys numberWithDialCode, lastTwoDigits, pushMode, id.
json::Json trusted_number_json(const TrustedNumber& number);
// "TrustedNumber { number_with_dial_code: \"...\", last_two_digits: ..., push_mode: ..., id: 1 }".
std::string trusted_number_debug(const TrustedNumber& number);

// The first entry of "serviceErrors", if the body is JSON and has a non-empty list.
std::optional<ServiceError> parse_service_error(std::string_view body);
SmsRequestOutcome classify_sms_request_response(long status, std::string_view body, std::uint32_t id);
ServiceError parse_sms_submit_error(std::string_view body, long status);

}  // namespace corvane
