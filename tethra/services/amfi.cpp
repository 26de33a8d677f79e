/*
 * Starts the service through a provider, then sends a plist request on the connection the client
 * keeps and reads its reply before returning, so replies stay paired with requests.
 */
#include "tethra/services/amfi.hpp"

#include <cstdint>

#include "platform/plist/value.hpp"
#include "tethra/error.hpp"
#include "tethra/framing.hpp"
#include "tethra/services/lockdown.hpp"

namespace tethra::services {

namespace {
constexpr std::int64_t kRevealDeveloperModeAction = 0;
}

AmfiClient AmfiClient::connect(const DeviceProvider& provider) {
  return AmfiClient{connect_service(provider, kAmfiService)};
}

void AmfiClient::reveal_developer_mode_option() {
  send_plist(connection_, platform::plist::Dictionary{{"action", kRevealDeveloperModeAction}});
  const platform::plist::Dictionary reply = read_plist(connection_);
  // read_plist has already thrown for a reply with "Error", so this rejects one with neither key;
  // {"success": false} passes, as only the key is checked.
  if (!reply.contains("success")) throw TethraError::unexpected_response(std::string(kMissingSuccessKey));
}

}  // namespace tethra::services
