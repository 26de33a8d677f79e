// App IDs: the registration of a bundle identifier under a team, with its features.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane {

// The feature key of App Groups (a boolean).
inline constexpr std::string_view kAppGroupsFeature = "APG3427HIY";

struct AppId {
  std::string app_id_id;
  std::string identifier;
  std::string name;
  platform::plist::Dictionary features;
  std::optional<platform::plist::Date> expiration_date;
  friend bool operator==(const AppId&, const AppId&) = default;
};

struct ListAppIdsResponse {
  std::vector<AppId> app_ids;
  std::optional<std::uint64_t> max_quantity;
  std::optional<std::int64_t> available_quantity;
  friend bool operator==(const ListAppIdsResponse&, const ListAppIdsResponse&) = default;
};

AppId read_app_id(const platform::plist::Value& value, std::string where = {});
// Reads the whole listAppIds reply; its other keys are skipped.
ListAppIdsResponse read_list_app_ids_response(const platform::plist::Value& value);

// Keeps only the ASCII letters and digits of `name`, in order; "App" when none is left.
std::string sanitize_developer_name(std::string_view name);

}  // namespace corvane
