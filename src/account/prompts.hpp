// The two questions running work asks the user through the page: the two-factor code of a
// sign-in and the certificates to revoke at the team's certificate limit. Each emits one event
// and waits, with a deadline, for the page's answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/auth/apple_account.hpp"
#include "corvane/dev/certificates.hpp"
#include "corvane/sideload/sideloader.hpp"
#include "platform/shell/app.hpp"

namespace palomire {

inline constexpr std::string_view kTwoFactorRequired = "2fa-required";
inline constexpr std::string_view kTwoFactorReceived = "2fa-recieved";  // the page's spelling
inline constexpr std::string_view kMaxCertsReached = "max-certs-reached";
inline constexpr std::string_view kMaxCertsResponse = "max-certs-response";
inline constexpr std::string_view kPromptTimedOut = "timed out waiting on channel";
inline constexpr auto kTwoFactorWait = std::chrono::seconds(120);
inline constexpr auto kMaxCertsWait = std::chrono::seconds(300);

// The page's view of a development certificate: {name, certificateId, serialNumber,
// machineName, machineId}, each a text or null.
nlohmann::ordered_json certificate_summary_json(const corvane::DevelopmentCertificate& certificate);
nlohmann::ordered_json certificate_summaries_json(const std::vector<corvane::DevelopmentCertificate>& certificates);

// The page's answer to "max-certs-reached": an array of texts is the list, anything else none.
std::optional<std::vector<std::string>> read_max_certs_response(const nlohmann::ordered_json& payload);

// Emits "2fa-required" with the question and answers the first "2fa-recieved" as a Code (the
// payload's JSON text without its surrounding double quotes). Throws a report
// "timed out waiting on channel" when no answer comes within `wait`; later answers are ignored.
corvane::TwoFactorCallback two_factor_callback(platform::shell::AppHandle app,
                                               std::chrono::milliseconds wait = kTwoFactorWait);

// Emits "max-certs-reached" with the certificates and answers the first "max-certs-response".
// Throws a report "timed out waiting on channel" when none comes within `wait`.
corvane::MaxCertsCallback max_certs_callback(platform::shell::AppHandle app,
                                             std::chrono::milliseconds wait = kMaxCertsWait);

}  // namespace palomire
