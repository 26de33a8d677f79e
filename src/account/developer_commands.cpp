#include "src/account/developer_commands.hpp"

#include <cmath>

#include "corvane/sideload/sideloader.hpp"
#include "platform/plist/text_forms.hpp"
#include "platform/report/report.hpp"
#include "src/account/prompts.hpp"
#include "src/lib/error_classification.hpp"

namespace palomire {
namespace {

using Json = nlohmann::ordered_json;

Json date_json(const platform::plist::Date& date) {
  const std::optional<std::string> text = platform::plist::text_forms::format_date(date);
  return text ? Json(*text) : Json(nullptr);
}

// Lends the session, picks the team and runs `action` with both; the session goes back when
// this returns or throws.
template <class Action>
auto with_team(SideloaderState& state, Action&& action) {
  auto guard = take_sideloader(state);
  try {
    const corvane::DeveloperTeam team = guard->select_team();
    return action(guard->developer_session(), team);
  } catch (platform::report::Report& report) {
    throw app_error_from_report(std::move(report));
  }
}

}  // namespace

Json plist_json(const platform::plist::Value& value) {
  using platform::plist::Kind;
  const auto& storage = value.storage();
  switch (value.kind()) {
    case Kind::String:
      return *value.as_string();
    case Kind::Integer: {
      const platform::plist::Integer number = *value.as_integer();
      return number.negative() ? Json(number.as_signed()) : Json(number.as_unsigned());
    }
    case Kind::Real: {
      const double real = std::get<double>(storage);
      return std::isfinite(real) ? Json(real) : Json(nullptr);
    }
    case Kind::Boolean:
      return *value.as_bool();
    case Kind::Date:
      return date_json(std::get<platform::plist::Date>(storage));
    case Kind::Data: {
      Json bytes = Json::array();
      for (std::uint8_t byte : *value.as_data()) bytes.push_back(byte);
      return bytes;
    }
    case Kind::Array: {
      Json list = Json::array();
      for (const auto& item : *value.as_array()) list.push_back(plist_json(item));
      return list;
    }
    case Kind::Dictionary: {
      Json object = Json::object();
      for (const auto& [key, item] : *value.as_dictionary()) object[key] = plist_json(item);
      return object;
    }
    case Kind::Uid:
      return std::get<platform::plist::Uid>(storage).value;
  }
  return nullptr;
}

Json list_app_ids_json(const corvane::ListAppIdsResponse& response) {
  Json app_ids = Json::array();
  for (const corvane::AppId& app_id : response.app_ids) {
    Json entry = Json::object();
    entry["appIdId"] = app_id.app_id_id;
    entry["identifier"] = app_id.identifier;
    entry["name"] = app_id.name;
    entry["features"] = plist_json(platform::plist::Value(app_id.features));
    entry["expirationDate"] = app_id.expiration_date ? date_json(*app_id.expiration_date) : Json(nullptr);
    app_ids.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["appIds"] = std::move(app_ids);
  answer["maxQuantity"] = response.max_quantity ? Json(*response.max_quantity) : Json(nullptr);
  answer["availableQuantity"] = response.available_quantity ? Json(*response.available_quantity) : Json(nullptr);
  return answer;
}

Json get_certificates(SideloaderState& state) {
  return with_team(state, [](corvane::DeveloperSession& session, const corvane::DeveloperTeam& team) {
    return certificate_summaries_json(session.list_all_development_certs(team));
  });
}

void revoke_certificate(SideloaderState& state, const std::string& serial_number) {
  with_team(state, [&](corvane::DeveloperSession& session, const corvane::DeveloperTeam& team) {
    session.revoke_development_cert(team, serial_number);
    return 0;
  });
}

Json list_app_ids(SideloaderState& state) {
  return with_team(state, [](corvane::DeveloperSession& session, const corvane::DeveloperTeam& team) {
    return list_app_ids_json(session.list_app_ids(team));
  });
}

void delete_app_id(SideloaderState& state, const std::string& app_id_id) {
  with_team(state, [&](corvane::DeveloperSession& session, const corvane::DeveloperTeam& team) {
    session.delete_app_id(team, app_id_id);
    return 0;
  });
}

}  // namespace palomire
