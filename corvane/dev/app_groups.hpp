// Application groups registered under a team.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace corvane {

inline constexpr std::string_view kAppGroupsTarget = "corvane::dev::app_groups";

struct AppGroup {
  std::optional<std::string> name;
  std::string identifier;
  std::string application_group;  // the service's own id, sent when the group is assigned
  friend bool operator==(const AppGroup&, const AppGroup&) = default;
};

AppGroup read_app_group(const platform::plist::Value& value, std::string where = {});

}  // namespace corvane
