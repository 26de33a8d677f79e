// The installation proxy: its connection and the Lookup of installed apps.
#pragma once

#include <cstdint>
#include <functional>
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

// Asks the phone to install the bundle staged at `package_path` (below "PublicStaging/") as a
// developer package, and reads replies until one says "Complete". Every integer
// "PercentComplete" from 0 up is passed to `progress`. A reply with an "ErrorDescription" fails
// with InstallationProxyError OperationFailed; a reply with "Error" fails as read_plist maps it.
// There is no time limit: a closed connection ends the wait with its error. Throws TethraError.
void installation_proxy_install(InstallationProxyClient& client, std::string_view package_path,
                                const std::function<void(std::uint64_t)>& progress);

}  // namespace tethra::services
