// The installation proxy: its connection and the Lookup of installed apps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plist/value.hpp"
#include "tethra/device_connection.hpp"
#include "tethra/provider.hpp"

namespace tethra::services {

inline constexpr std::string_view kInstallationProxyService = "com.apple.mobile.installation_proxy";

struct InstallationProxyClient {
  DeviceConnection connection;
};

InstallationProxyClient installation_proxy_connect(const DeviceProvider& provider);

// Bundle identifier → the app's attributes as the phone sends them; the phone's order is not kept.
std::unordered_map<std::string, platform::plist::Value> installation_proxy_lookup(
    InstallationProxyClient& client, std::optional<std::string_view> application_type,
    const std::optional<std::vector<std::string>>& bundle_ids);

}  // namespace tethra::services
