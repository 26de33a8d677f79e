// The page's account commands: sign in (new or with a saved password), who is signed in, sign
// out, forget a saved account, and forget the anisette state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/credentials/credential_store.hpp"
#include "platform/shell/app.hpp"
#include "src/lib/states.hpp"

namespace palomire {

inline constexpr std::string_view kSavedIdsKey = "ids";
inline constexpr std::string_view kDataStore = "data.json";
inline constexpr std::string_view kAnisetteStateEntry = "anisette_state";
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

// Signs in; on success the new session replaces the stored one and, with `save`, the password
// goes to the credential store and the e-mail to "ids" in "data.json". Throws AppError; a
// failure to save leaves the user signed in.
void login_new(const platform::shell::AppHandle& app, SideloaderState& state, const std::string& email,
               const std::string& password, const std::string& anisette_server, bool save,
               platform::credentials::CredentialStore& store);
// Signs in with the password saved for `email`. Throws AppError.
void login_stored(const platform::shell::AppHandle& app, const std::string& email, const std::string& anisette_server,
                  SideloaderState& state, platform::credentials::CredentialStore& store);
// The stored session's Apple ID; none when nobody is signed in or the session is lent.
std::optional<std::string> logged_in_as(SideloaderState& state);
void invalidate_account(SideloaderState& state);
// Removes `email` from "ids", then its saved password. Throws AppError.
void delete_account(const std::string& email, platform::credentials::CredentialStore& store);
// True when a stored anisette state was deleted from the credential store. Throws AppError.
bool reset_anisette_state(platform::credentials::CredentialStore& store);

}  // namespace palomire
