// Team provisioning profiles as the developer services return them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane {

struct ProvisioningProfile {
  std::vector<std::uint8_t> encoded_profile;  // the CMS signed-data file, as sent
  std::string filename;
  std::string provisioning_profile_id;
  std::string name;
  std::string status;
  std::string type;
  std::string distribution_method;
  std::optional<std::string> pro_pro_platorm;  // the service's own spelling of the key
  std::string uuid;
  platform::plist::Date date_expire;
  std::optional<std::string> managing_app;
  std::string app_id_id;
  bool is_template_profile = false;
  std::optional<bool> is_team_profile;
  std::optional<bool> is_free_provisioning_profile;
  friend bool operator==(const ProvisioningProfile&, const ProvisioningProfile&) = default;
};

// A missing required key names the first missing one in the record's field order.
ProvisioningProfile read_provisioning_profile(const platform::plist::Value& value, std::string where = {});

}  // namespace corvane
