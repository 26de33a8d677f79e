// The application's sign-in: an Apple ID, its password and the user's anisette server become a
// signed-in Sideloader, trying the built-in anisette servers when the user's fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/sideload/sideloader.hpp"
#include "platform/shell/app.hpp"

namespace palomire {

inline constexpr std::string_view kAccountTarget = "palomire_setup_lib::account";
inline constexpr std::string_view kMachineName = "Palomire";
// The identity every anisette provider of a sign-in answers with, so the anisette server's
// client_info is never asked.
inline constexpr std::string_view kSignInClientInfo =
    "<MacBookPro17,1> <Mac OS X;27.2.1;26B131> <com.apple.AuthKit/1 (com.apple.akd/1.0)>";
inline constexpr std::string_view kSignInUserAgent = "akd/1.0 CFNetwork/3896.200.61 Darwin/27.2.0";

// The user's server, then each built-in one that the list does not hold yet (compared after
// dropping every leading "https://" of a listed entry).
std::vector<std::string> anisette_server_list(const std::string& user_server);

// Signs in and builds the session: machine name "Palomire", the storage of
// create_sideloading_storage and the certificate-limit prompt. Throws AppError.
std::unique_ptr<corvane::Sideloader> account_login(const platform::shell::AppHandle& app, const std::string& email,
                                                   const std::string& password, const std::string& anisette_server);

}  // namespace palomire
