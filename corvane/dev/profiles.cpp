/*
 * Fetches the provisioning profile for one app ID of a team and reads it into a
 * ProvisioningProfile. The download posts the two identifiers, and read_provisioning_profile then
 * reads the reply's record key by key, throwing at the first required field that is missing or of
 * the wrong kind, so a caller never receives a half-filled profile.
 */
#include "corvane/dev/profiles.hpp"

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"

namespace corvane {

using platform::plist::Dictionary;
using platform::plist::Value;

ProvisioningProfile read_provisioning_profile(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Read in field order, so that the first missing key is the one named.
  ProvisioningProfile profile;
  profile.encoded_profile = record.data("encodedProfile");
  profile.filename = record.string("filename");
  profile.provisioning_profile_id = record.string("provisioningProfileId");
  profile.name = record.string("name");
  profile.status = record.string("status");
  profile.type = record.string("type");
  profile.distribution_method = record.string("distributionMethod");
  // Keys match exactly, so correcting the spelling here would yield nullopt without an error.
  profile.pro_pro_platorm = record.optional_string("proProPlatorm");
  profile.uuid = record.string("UUID");
  profile.date_expire = record.date("dateExpire");
  profile.managing_app = record.optional_string("managingApp");
  profile.app_id_id = record.string("appIdId");
  profile.is_template_profile = record.boolean("isTemplateProfile");
  // Absent stays distinct from false for this flag and the next, whereas isTemplateProfile must be
  // present.
  profile.is_team_profile = record.optional_boolean("isTeamProfile");
  profile.is_free_provisioning_profile = record.optional_boolean("isFreeProvisioningProfile");
  return profile;
}

ProvisioningProfile DeveloperSession::download_team_provisioning_profile(
    const DeveloperTeam& team, const AppId& app_id, std::optional<DevPlatform> platform) {
  return with_context("Failed to download provisioning profile", [&] {
    // The lambda is needed because a default argument is not part of a function's type: passed
    // directly, the reader would demand the place as a second argument.
    return developer_request_result(developer_action_url("downloadTeamProvisioningProfile", platform),
                                    Dictionary{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}},
                                    "provisioningProfile",
                                    [](const Value& value) { return read_provisioning_profile(value); });
  });
}

}  // namespace corvane
