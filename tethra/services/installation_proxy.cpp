/*
 * Talks to the phone's installation service by plist messages over a connection that
 * connect_service has already prepared. A lookup sends one request and takes one reply, while an
 * install sends one request and then reads replies until one ends it. Replies carry nothing that
 * ties them to a request, so calls on one client must follow one another, and a client whose
 * install failed midway may still have replies waiting.
 */
#include "tethra/services/installation_proxy.hpp"

#include "tethra/error.hpp"
#include "tethra/framing.hpp"
#include "tethra/services/lockdown.hpp"

namespace tethra::services {

using platform::plist::Dictionary;
using platform::plist::Value;

InstallationProxyClient installation_proxy_connect(const DeviceProvider& provider) {
  return InstallationProxyClient{connect_service(provider, kInstallationProxyService)};
}

std::unordered_map<std::string, Value> installation_proxy_lookup(
    InstallationProxyClient& client, std::optional<std::string_view> application_type,
    const std::optional<std::vector<std::string>>& bundle_ids) {
  Dictionary options{{"ApplicationType", application_type.value_or("Any")}};
  // No list leaves the key out of the request altogether, whereas an empty list is sent as an
  // empty array.
  if (bundle_ids) {
    platform::plist::Array ids(bundle_ids->begin(), bundle_ids->end());
    options.insert_or_assign("BundleIDs", std::move(ids));
  }
  send_plist(client.connection, Dictionary{{"Command", "Lookup"}, {"ClientOptions", std::move(options)}});
  Dictionary reply = read_plist(client.connection);
  Value* result = reply.find("LookupResult");
  Dictionary* apps = result == nullptr ? nullptr : result->as_dictionary();
  if (apps == nullptr) throw TethraError::unexpected_response("missing LookupResult dictionary in response");
  std::unordered_map<std::string, Value> map;
  // The reply is local to this call, so the attributes can be moved out of it instead of copied.
  for (auto& [bundle_id, attributes] : *apps) map.emplace(bundle_id, std::move(attributes));
  return map;
}

void installation_proxy_install(InstallationProxyClient& client, std::string_view package_path,
                                const std::function<void(std::uint64_t)>& progress) {
  send_plist(client.connection, Dictionary{{"Command", "Install"},
                                           {"ClientOptions", Dictionary{{"PackageType", "Developer"}}},
                                           {"PackagePath", std::string(package_path)}});
  while (true) {
    const Dictionary reply = read_plist(client.connection);
    // An error is looked for first, so a reply that also carries a percentage or a status still
    // fails without reporting progress.
    if (const Value* description = reply.find("ErrorDescription"))
      if (const std::string* text = description->as_string())
        throw TethraError::installation_proxy(InstallationProxyError::operation_failed(*text));
    // A missing, non-integer or negative percentage is skipped and the wait goes on; the range is
    // tested before as_unsigned reads the number.
    if (const Value* percent = reply.find("PercentComplete"))
      if (const auto* number = percent->as_integer(); number != nullptr && number->fits_unsigned())
        progress(number->as_unsigned());
    if (const Value* status = reply.find("Status"))
      if (const std::string* text = status->as_string(); text != nullptr && *text == "Complete") return;
  }
}

}  // namespace tethra::services
