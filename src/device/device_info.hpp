// The phone as the page sees it, and the selected phone the program keeps.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace palomire {

struct DeviceInfo {
  std::string name;
  std::uint32_t id = 0;
  std::string udid;
  std::string connection_type;  // "USB", "Network" or "Unknown"
  std::string version;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// A DeviceInfo that cannot be read; the text is the reader's message.
class DeviceInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"name", "id", "udid", "connectionType", "version"} in that order.
nlohmann::ordered_json device_info_json(const DeviceInfo& info);
// An object with the five members (any order, others ignored) or an array of the five values.
// Throws DeviceInfoError.
DeviceInfo device_info_from_json(const nlohmann::json& json);
DeviceInfo device_info_from_json(const nlohmann::ordered_json& json);
// The same from JSON text, which also refuses a member given twice.
DeviceInfo device_info_from_json_text(std::string_view text);

void to_json(nlohmann::ordered_json& json, const DeviceInfo& info);
void to_json(nlohmann::json& json, const DeviceInfo& info);
void from_json(const nlohmann::json& json, DeviceInfo& info);
void from_json(const nlohmann::ordered_json& json, DeviceInfo& info);

// The selected phone: its DeviceInfo and its pairing record as XML. The record never goes to the page.
struct SelectedDevice {
  DeviceInfo info;
  std::vector<std::uint8_t> pairing_file;
  friend bool operator==(const SelectedDevice&, const SelectedDevice&) = default;
};

}  // namespace palomire
