/*
 * Lists, adds and assigns a team's application groups through the developer services. Each request
 * carries the team id in a property list, and replies that describe groups become AppGroup values
 * through read_app_group. ensure_application_group builds on the list and add calls, and the group
 * it returns holds the service's own id that the assign call has to send.
 */
#include "corvane/dev/app_groups.hpp"

#include <algorithm>

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"
#include "platform/log/log.hpp"

namespace corvane {

using platform::plist::Dictionary;
using platform::plist::Value;

AppGroup read_app_group(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Only the name may be absent; the identifier and the service's id are read as required strings,
  // since later calls match on one and send the other.
  return {record.optional_string("name"), record.string("identifier"), record.string("applicationGroup")};
}

std::vector<AppGroup> DeveloperSession::list_application_groups(const DeveloperTeam& team,
                                                                std::optional<DevPlatform> platform) {
  return with_context("Failed to list developer app groups", [&] {
    return developer_request_result(
        developer_action_url("listApplicationGroups", platform), Dictionary{{"teamId", team.team_id}},
        "applicationGroupList",
        [](const Value& value) { return RecordReader::read_list<AppGroup>(value, "", read_app_group); });
  });
}

AppGroup DeveloperSession::add_application_group(const DeveloperTeam& team, std::string_view name,
                                                 std::string_view identifier,
                                                 std::optional<DevPlatform> platform) {
  return with_context("Failed to add developer app group", [&] {
    // The name is reduced to ASCII letters and digits, so "My Group" is registered as "MyGroup",
    // while the identifier goes out unchanged.
    return developer_request_result(
        developer_action_url("addApplicationGroup", platform),
        Dictionary{
            {"teamId", team.team_id}, {"name", sanitize_developer_name(name)}, {"identifier", identifier}},
        "applicationGroup", [](const Value& value) { return read_app_group(value); });
  });
}

AppGroup DeveloperSession::ensure_application_group(const DeveloperTeam& team, std::string_view name,
                                                    std::string_view identifier,
                                                    std::optional<DevPlatform> platform) {
  const std::vector<AppGroup> groups = list_application_groups(team, platform);
  // Matching goes by identifier because the registered name may differ from the one passed in,
  // after add_application_group has sanitized it.
  const auto match = std::find_if(groups.begin(), groups.end(),
                                  [&](const AppGroup& group) { return group.identifier == identifier; });
  // A group that already exists is returned as listed, and the name argument is then ignored.
  if (match != groups.end()) return *match;
  platform::log::info(kAppGroupsTarget, "Adding application group");
  return add_application_group(team, name, identifier, platform);
}

void DeveloperSession::assign_application_group_to_app_id(const DeveloperTeam& team, const AppGroup& group,
                                                          const AppId& app_id,
                                                          std::optional<DevPlatform> platform) {
  with_context("Failed to assign developer app group", [&] {
    // Both ids here are the service's own, not the readable identifiers. The reply holds nothing
    // the caller needs, so it is dropped; a nonzero result code still throws.
    developer_request_reply(developer_action_url("assignApplicationGroupToAppId", platform),
                            Dictionary{{"teamId", team.team_id},
                                       {"applicationGroups", group.application_group},
                                       {"appIdId", app_id.app_id_id}});
  });
}

}  // namespace corvane
