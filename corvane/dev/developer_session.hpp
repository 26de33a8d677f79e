// The signed-in account's session with the developer services: the request envelope shared by
// every action, and the actions on teams, devices, app IDs, groups, certificates and profiles.
// Every operation blocks its caller's worker thread and takes the session exclusively; failures
// throw platform::report::Report with the operation's context line above the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/anisette/cache.hpp"
#include "corvane/auth/grandslam.hpp"
#include "corvane/dev/app_groups.hpp"
#include "corvane/dev/app_ids.hpp"
#include "corvane/dev/app_token.hpp"
#include "corvane/dev/certificates.hpp"
#include "corvane/dev/devices.hpp"
#include "corvane/dev/profiles.hpp"
#include "corvane/dev/teams.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/plist.hpp"
#include "platform/http/headers.hpp"
#include "platform/plist/value.hpp"

namespace corvane {

struct AppleAccount;

inline constexpr std::string_view kDeveloperSessionTarget = "corvane::dev::developer_session";

enum class DevPlatform { Ios, Tvos, Watchos };

// The URL of a platform-specific action: endpoint + "/services/QH65B2/" + "ios/" (no platform
// given), "tvos/" or "watchos/" + action + ".action?clientId=XABBG36SBA".
std::string developer_action_url(std::string_view action, std::optional<DevPlatform> platform);
// The same without a platform segment (listTeams).
std::string developer_action_url(std::string_view action);
// The endpoint of the developer services (scheme and host), a setting.
std::string developer_services_endpoint();
// A new random (version 4) UUID, hyphenated, in lower-case hexadecimal.
std::string random_uuid();

// A reply of the developer services and the error its non-zero resultCode records.
struct DeveloperReply {
  platform::plist::Dictionary reply;
  std::optional<SideloadError> error;  // a DeveloperError
};

class DeveloperSession {
 public:
  DeveloperSession(AppToken token, std::string adsid, std::shared_ptr<const GrandSlamClient> client,
                   AnisetteDataCache anisette);
  DeveloperSession(DeveloperSession&&) noexcept = default;
  DeveloperSession& operator=(DeveloperSession&&) noexcept = default;
  DeveloperSession(const DeveloperSession&) = delete;
  DeveloperSession& operator=(const DeveloperSession&) = delete;

  const AppToken& token() const noexcept { return token_; }
  const std::string& adsid() const noexcept { return adsid_; }
  const GrandSlamClient& client() const noexcept { return *client_; }
  AnisetteDataCache& anisette() noexcept { return anisette_; }

  // -- the request core ------------------------------------------------------------------------
  // Posts the envelope and `fields` to `url`; answers the reply and the DeveloperError that a
  // non-zero resultCode records (the reply is answered either way).
  DeveloperReply send_developer_request(const std::string& url,
                                        std::optional<platform::plist::Dictionary> fields);
  // The record under `key` of a reply whose resultCode is 0 or absent. A non-zero resultCode
  // fails with its DeveloperError alone, even when the record would read.
  template <class Read>
  auto developer_request_result(const std::string& url, std::optional<platform::plist::Dictionary> fields,
                                std::string_view key, Read&& read) {
    DeveloperReply answer = send_developer_request(url, std::move(fields));
    if (answer.error) throw platform::report::Report(std::move(*answer.error));
    return with_context("Failed to extract developer request result",
                        [&] { return plist::get_struct(answer.reply, key, std::forward<Read>(read)); });
  }
  // The whole reply; a non-zero resultCode fails with its DeveloperError.
  platform::plist::Dictionary developer_request_reply(const std::string& url,
                                                      std::optional<platform::plist::Dictionary> fields);
  // The anisette headers, X-Apple-GS-Token and X-Apple-I-Identity-Id.
  platform::http::Headers developer_headers();

  // -- teams -----------------------------------------------------------------------------------
  std::vector<DeveloperTeam> list_teams();

  // -- devices ---------------------------------------------------------------------------------
  std::vector<DeveloperDevice> list_devices(const DeveloperTeam& team,
                                            std::optional<DevPlatform> platform = {});
  DeveloperDevice add_device(const DeveloperTeam& team, std::string_view name, std::string_view udid,
                             std::optional<DevPlatform> platform = {});
  // Registers the phone unless the team lists its UDID already (or refuses it as known, code 35).
  void ensure_device_registered(const DeveloperTeam& team, std::string_view udid, std::string_view name,
                                std::optional<DevPlatform> platform = {});
  // The install pipeline's name for ensure_device_registered.
  void register_device_if_absent(const DeveloperTeam& team, std::string_view udid, std::string_view name) {
    ensure_device_registered(team, udid, name);
  }

  // -- app IDs ---------------------------------------------------------------------------------
  ListAppIdsResponse list_app_ids(const DeveloperTeam& team, std::optional<DevPlatform> platform = {});
  AppId add_app_id(const DeveloperTeam& team, std::string_view name, std::string_view identifier,
                   std::optional<DevPlatform> platform = {});
  // Sends each feature entry at the top level of the request, beside teamId and appIdId.
  AppId update_app_id(const DeveloperTeam& team, const AppId& app_id, platform::plist::Dictionary features,
                      std::optional<DevPlatform> platform = {});
  void delete_app_id(const DeveloperTeam& team, std::string_view app_id_id,
                     std::optional<DevPlatform> platform = {});
  // Switches on the increased memory limit through the service's JSON interface.
  void add_increased_memory_limit(const DeveloperTeam& team, const AppId& app_id);
  // The install pipeline's name for add_increased_memory_limit.
  void add_increased_memory_entitlement(const AppId& app_id, const DeveloperTeam& team) {
    add_increased_memory_limit(team, app_id);
  }

  // -- application groups ----------------------------------------------------------------------
  std::vector<AppGroup> list_application_groups(const DeveloperTeam& team,
                                                std::optional<DevPlatform> platform = {});
  AppGroup add_application_group(const DeveloperTeam& team, std::string_view name,
                                 std::string_view identifier, std::optional<DevPlatform> platform = {});
  // The first listed group with exactly this identifier, or a new one.
  AppGroup ensure_application_group(const DeveloperTeam& team, std::string_view name,
                                    std::string_view identifier, std::optional<DevPlatform> platform = {});
  // The install pipeline's name for ensure_application_group.
  AppGroup ensure_app_group(const DeveloperTeam& team, std::string_view name, std::string_view identifier) {
    return ensure_application_group(team, name, identifier);
  }
  void assign_application_group_to_app_id(const DeveloperTeam& team, const AppGroup& group,
                                          const AppId& app_id, std::optional<DevPlatform> platform = {});

  // -- development certificates ----------------------------------------------------------------
  std::vector<DevelopmentCertificate> list_all_development_certs(const DeveloperTeam& team,
                                                                 std::optional<DevPlatform> platform = {});
  // The iOS list narrowed by is_ios_certificate, in the reply's order.
  std::vector<DevelopmentCertificate> list_ios_development_certs(const DeveloperTeam& team);
  void revoke_development_cert(const DeveloperTeam& team, std::string_view serial_number,
                               std::optional<DevPlatform> platform = {});
  // `csr` in PEM form. At the team's certificate limit the cause is DeveloperError 7460.
  SubmitCsrResponse submit_development_csr(const DeveloperTeam& team, std::string_view csr,
                                           std::string_view machine_name,
                                           std::optional<DevPlatform> platform = {});

  // -- provisioning profiles -------------------------------------------------------------------
  ProvisioningProfile download_team_provisioning_profile(const DeveloperTeam& team, const AppId& app_id,
                                                         std::optional<DevPlatform> platform = {});

 private:
  AppToken token_;
  std::string adsid_;
  std::shared_ptr<const GrandSlamClient> client_;
  AnisetteDataCache anisette_;
};

// The session of a signed-in account: its token for "com.apple.gs.xcode.auth", the adsid of its
// server-provided data, its sign-in client and a copy of its anisette cache (sharing the
// provider). Throws "SPD not available, cannot get adsid", or the getter's error without "adsid".
DeveloperSession new_developer_session(const AppleAccount& account, AnisetteDataCache anisette,
                                       AppToken token);

}  // namespace corvane
