// The page's commands on the signed-in account's development certificates and App IDs. Each
// lends the session for its whole run, picks the developer team and performs one action.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "corvane/dev/app_ids.hpp"
#include "platform/plist/value.hpp"
#include "src/lib/states.hpp"

namespace palomire {

// A property-list value as JSON: data as an array of byte values, a date as its XML text, a real
// that is not finite as null, a UID as its number.
nlohmann::ordered_json plist_json(const platform::plist::Value& value);
// {appIds: [{appIdId, identifier, name, features, expirationDate}], maxQuantity, availableQuantity}.
nlohmann::ordered_json list_app_ids_json(const corvane::ListAppIdsResponse& response);

// Each throws AppError: NotLoggedIn without a session, else the classified report.
nlohmann::ordered_json get_certificates(SideloaderState& state);
void revoke_certificate(SideloaderState& state, const std::string& serial_number);
nlohmann::ordered_json list_app_ids(SideloaderState& state);
void delete_app_id(SideloaderState& state, const std::string& app_id_id);

}  // namespace palomire
