#include "src/device/device_info.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace palomire {
namespace {

constexpr std::array<std::string_view, 5> kFields = {"name", "id", "udid", "connectionType", "version"};
constexpr std::string_view kExpected = "struct DeviceInfo";

std::string unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return fmt::format("string \"{}\"", value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string text_of(const nlohmann::json& value) {
  if (!value.is_string())
    throw DeviceInfoError(fmt::format("invalid type: {}, expected a string", unexpected(value)));
  return value.get<std::string>();
}

std::uint32_t id_of(const nlohmann::json& value) {
  if (!value.is_number_integer())
    throw DeviceInfoError(fmt::format("invalid type: {}, expected u32", unexpected(value)));
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= 0xFFFFFFFFu
                        : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFFFFFF;
  if (!fits) throw DeviceInfoError(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

DeviceInfo from_values(const std::array<const nlohmann::json*, 5>& values) {
  return DeviceInfo{text_of(*values[0]), id_of(*values[1]), text_of(*values[2]), text_of(*values[3]),
                    text_of(*values[4])};
}

}  // namespace

nlohmann::ordered_json device_info_json(const DeviceInfo& info) {
  return nlohmann::ordered_json{{"name", info.name},
                                {"id", info.id},
                                {"udid", info.udid},
                                {"connectionType", info.connection_type},
                                {"version", info.version}};
}

DeviceInfo device_info_from_json(const nlohmann::json& json) {
  std::array<const nlohmann::json*, 5> values{};
  if (json.is_array()) {
    if (json.size() < kFields.size())
      throw DeviceInfoError(
          fmt::format("invalid length {}, expected {} with 5 elements", json.size(), kExpected));
    if (json.size() > kFields.size())
      throw DeviceInfoError(fmt::format("invalid length {}, expected fewer elements in array", json.size()));
    for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = &json[i];
    return from_values(values);
  }
  if (!json.is_object())
    throw DeviceInfoError(fmt::format("invalid type: {}, expected {}", unexpected(json), kExpected));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto found = json.find(std::string(kFields[i]));
    if (found == json.end()) throw DeviceInfoError(fmt::format("missing field `{}`", kFields[i]));
    values[i] = &*found;
  }
  return from_values(values);
}

DeviceInfo device_info_from_json_text(std::string_view text) {
  std::optional<std::string> duplicate;
  std::vector<std::string> seen;
  // Duplicates disappear once parsed, so members of the top object are watched while parsing.
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const std::string key = parsed.get<std::string>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end() && !duplicate) duplicate = key;
      seen.push_back(key);
    }
    return true;
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::parse_error& error) {
    throw DeviceInfoError(error.what());
  }
  if (json.is_object() && duplicate) {
    for (std::string_view field : kFields)
      if (field == *duplicate) throw DeviceInfoError(fmt::format("duplicate field `{}`", field));
  }
  return device_info_from_json(json);
}

DeviceInfo device_info_from_json(const nlohmann::ordered_json& json) {
  return device_info_from_json(nlohmann::json(json));
}

void to_json(nlohmann::ordered_json& json, const DeviceInfo& info) {
  json = device_info_json(info);
}
void to_json(nlohmann::json& json, const DeviceInfo& info) {
  json = nlohmann::json(device_info_json(info));
}
void from_json(const nlohmann::json& json, DeviceInfo& info) {
  info = device_info_from_json(json);
}
void from_json(const nlohmann::ordered_json& json, DeviceInfo& info) {
  info = device_info_from_json(json);
}

}  // namespace palomire
