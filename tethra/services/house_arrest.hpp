// House arrest: the service that vends an installed app's documents container, which the same
// connection then serves over AFC.
#pragma once

#include <string_view>

#include "tethra/device_connection.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc.hpp"

namespace tethra::services {

inline constexpr std::string_view kHouseArrestService = "com.apple.mobile.house_arrest";

// The started service connection (TLS when the phone asks for it). Throws TethraError.
DeviceConnection house_arrest_connect(const DeviceProvider& provider);

// Sends {"Command": "VendDocuments", "Identifier": bundle_id} and reads the reply; a reply with
// "Error" is thrown as its TethraError. On success the connection speaks AFC, rooted at the app's
// container, and is returned as an AFC client numbering its packets from 0.
afc::AfcClient house_arrest_vend_documents(DeviceConnection connection, std::string_view bundle_id);

}  // namespace tethra::services
