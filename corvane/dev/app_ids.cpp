/*
 * Lists, adds, updates and deletes a team's app IDs, and switches on the increased memory limit
 * for one. The first four send property lists to action URLs, and the replies that carry app IDs
 * are read through read_app_id. The memory limit goes another way: a JSON document is sent as a
 * PATCH to a versioned REST path, and the HTTP status alone decides success. The app_id_id of a
 * listed or added AppId is the handle that the later calls need.
 */
#include "corvane/dev/app_ids.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"

namespace corvane {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;
using platform::report::Report;

constexpr std::string_view kJsonApiType = "application/vnd.api+json";

// The bundle-identifier document that switches on INCREASED_MEMORY_LIMIT, members in the order
// the service's own client writes them.
std::string memory_limit_document(const DeveloperTeam& team, const AppId& app_id) {
  using Json = nlohmann::ordered_json;
  // In nlohmann's braces, a list made up only of pairs that start with a string becomes an object.
  // Places that must be arrays therefore say Json::array explicitly, including the empty settings
  // list.
  Json capability = {
      {"relationships",
       {{"capability", {{"data", {{"id", "INCREASED_MEMORY_LIMIT"}, {"type", "capabilities"}}}}}}},
      {"type", "bundleIdCapabilities"},
      {"attributes", {{"settings", Json::array()}, {"enabled", true}}}};
  // The id in the document is the same app_id_id that add_increased_memory_limit puts in the URL,
  // and the team id is sent twice, as teamId and as seedId.
  Json document = {{"data",
                    {{"relationships", {{"bundleIdCapabilities", {{"data", Json::array({capability})}}}}},
                     {"id", app_id.app_id_id},
                     {"attributes",
                      {{"hasExclusiveManagedCapabilities", false},
                       {"teamId", team.team_id},
                       {"bundleType", "bundle"},
                       {"identifier", app_id.identifier},
                       {"seedId", team.team_id},
                       {"name", app_id.name}}},
                     {"type", "bundleIds"}}}};
  // Compact output with non-ASCII text left as UTF-8. The replace handler turns invalid UTF-8,
  // which could arrive in a name, into U+FFFD; the default handler would throw instead.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The service's id as one path segment: anything but the unreserved characters is
// percent-encoded, so a reply can never steer the request to another path.
std::string path_segment(std::string_view text) {
  std::string encoded;
  for (char c : text) {
    // std::isalnum is undefined for negative values other than EOF, so a plain char above 0x7F has
    // to become unsigned first.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(c);
    } else {
      // Two upper-case hex digits per byte: "a/b" becomes "a%2Fb".
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

}  // namespace

AppId read_app_id(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  return {record.string("appIdId"), record.string("identifier"), record.string("name"),
          record.dictionary("features"), record.optional_date("expirationDate")};
}

ListAppIdsResponse read_list_app_ids_response(const Value& value) {
  const RecordReader record(value);
  // The two quantities stand beside the list in the reply and may be absent; the available one is
  // read as signed, the maximum as unsigned.
  return {record.list<AppId>("appIds", read_app_id), record.optional_unsigned("maxQuantity"),
          record.optional_signed("availableQuantity")};
}

std::string sanitize_developer_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    // The ranges are spelled out so that the locale has no say. Each byte of a multi-byte UTF-8
    // character falls outside them, so "Café 2" becomes "Caf2".
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept.push_back(c);
  }
  return kept.empty() ? "App" : kept;
}

ListAppIdsResponse DeveloperSession::list_app_ids(const DeveloperTeam& team,
                                                  std::optional<DevPlatform> platform) {
  const Dictionary reply = with_context("Failed to list developer app IDs", [&] {
    return developer_request_reply(developer_action_url("listAppIds", platform),
                                   Dictionary{{"teamId", team.team_id}});
  });
  // The whole reply is read here, not one key of it, because the quantities are siblings of the
  // list. Reading leaves the reply intact, so a failure can attach it to the report.
  try {
    return read_list_app_ids_response(Value(reply));
  } catch (const platform::plist::PlistError& error) {
    throw Report(std::string("Failed to deserialize app id response: ") + error.what())
        .attach(std::make_shared<SensitivePlistAttachment>(reply));
  }
}

AppId DeveloperSession::add_app_id(const DeveloperTeam& team, std::string_view name,
                                   std::string_view identifier, std::optional<DevPlatform> platform) {
  return with_context("Failed to add developer app ID", [&] {
    return developer_request_result(
        developer_action_url("addAppId", platform),
        Dictionary{
            {"teamId", team.team_id}, {"identifier", identifier}, {"name", sanitize_developer_name(name)}},
        "appId", [](const Value& value) { return read_app_id(value); });
  });
}

AppId DeveloperSession::update_app_id(const DeveloperTeam& team, const AppId& app_id, Dictionary features,
                                      std::optional<DevPlatform> platform) {
  Dictionary fields{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}};
  // Features go in at the top level, beside teamId and appIdId, and not in a nested dictionary. A
  // feature with one of those two keys would replace the value set above.
  for (auto& [key, value] : features) fields.insert_or_assign(key, std::move(value));
  return with_context("Failed to update developer app ID", [&] {
    return developer_request_result(developer_action_url("updateAppId", platform), std::move(fields), "appId",
                                    [](const Value& value) { return read_app_id(value); });
  });
}

void DeveloperSession::delete_app_id(const DeveloperTeam& team, std::string_view app_id_id,
                                     std::optional<DevPlatform> platform) {
  with_context("Failed to delete developer app ID", [&] {
    // The service's app_id_id is expected here, not the bundle identifier.
    developer_request_reply(developer_action_url("deleteAppId", platform),
                            Dictionary{{"teamId", team.team_id}, {"appIdId", app_id_id}});
  });
}

void DeveloperSession::add_increased_memory_limit(const DeveloperTeam& team, const AppId& app_id) {
  // The headers are built in a step of their own, so a failure here is reported apart from a
  // failed PATCH. The JSON types are set on this copy and do not affect other requests.
  platform::http::Headers headers = with_context("Failed to get anisette headers", [&] {
    platform::http::Headers built = developer_headers();
    built.set("Content-Type", kJsonApiType);
    built.set("Accept", kJsonApiType);
    return built;
  });
  platform::http::Request request = gs_patch(
      client(), developer_services_endpoint() + "/services/v1/bundleIds/" + path_segment(app_id.app_id_id));
  request.headers.merge(headers);
  request.body = memory_limit_document(team, app_id);
  const platform::http::Response response =
      with_context("Failed to request increased memory entitlement",
                   [&] { return client().http().send(std::move(request)); });
  // The response body is not parsed and no resultCode is looked for, unlike in the property list
  // calls.
  with_context("Failed to add increased memory entitlement", [&] { response.check_status(); });
}

}  // namespace corvane
