// App tokens of the signed-in account: the token that opens the developer services.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/auth/apple_account.hpp"
#include "corvane/dev/app_token.hpp"

namespace corvane {

inline constexpr std::string_view kXcodeTokenApp = "xcode.auth";

// "com.apple.gs." + app, unless `app` already contains "com.apple.gs.".
std::string app_token_id(std::string_view app);

// HMAC-SHA256 under the session key "sk" of "apptokens", the adsid and the token id, joined.
std::array<std::uint8_t, 32> app_token_checksum(std::span<const std::uint8_t> sk, std::string_view adsid,
                                                std::string_view token_id);

// Asks the sign-in service for the token of `app` ("xcode.auth" for the developer services).
// The account must be signed in. Throws a report with the step's context line.
AppToken get_app_token(AppleAccount& account, std::string_view app);

}  // namespace corvane
