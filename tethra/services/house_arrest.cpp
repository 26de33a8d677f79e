#include "tethra/services/house_arrest.hpp"

#include "platform/plist/value.hpp"
#include "tethra/framing.hpp"
#include "tethra/services/lockdown.hpp"

namespace tethra::services {

DeviceConnection house_arrest_connect(const DeviceProvider& provider) {
  return connect_service(provider, kHouseArrestService);
}

afc::AfcClient house_arrest_vend_documents(DeviceConnection connection, std::string_view bundle_id) {
  send_plist(connection,
             platform::plist::Dictionary{{"Command", "VendDocuments"}, {"Identifier", bundle_id}});
  // Any reply without "Error" grants the container, whatever else it holds.
  read_plist(connection);
  return afc::AfcClient{std::move(connection), 0};
}

}  // namespace tethra::services
