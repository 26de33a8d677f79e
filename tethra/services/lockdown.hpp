// Lockdown, the phone's control service: values, the encrypted session and starting services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"
#include "tethra/device_connection.hpp"
#include "tethra/pairing_file.hpp"
#include "tethra/provider.hpp"

namespace tethra::services {

inline constexpr std::string_view kLockdownLabelKey = "Label";

class LockdownClient {
 public:
  explicit LockdownClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  platform::plist::Value get_value(std::optional<std::string_view> key,
                                   std::optional<std::string_view> domain);
  void set_value(std::string_view key, platform::plist::Value value, std::optional<std::string_view> domain);
  // Starts TLS on this connection; gives the legacy flag (iOS major version below 5).
  bool start_session(const PairingFile& pairing);

  struct ServiceInfo {
    std::uint16_t port;
    bool enable_service_ssl;
  };
  // `escrow_bag`, when given, goes with the request (services that need the phone unlocked).
  ServiceInfo start_service(std::string_view service, const std::optional<Bytes>& escrow_bag = std::nullopt);

  DeviceConnection& connection() noexcept { return connection_; }

 private:
  DeviceConnection connection_;
};

LockdownClient lockdown_connect(const DeviceProvider& provider);

// Lockdown, the pairing record, StartSession, StartService, then a new connection to the
// service (TLS when asked). The lockdown connection is closed before this returns.
DeviceConnection connect_service(const DeviceProvider& provider, std::string_view service);

// The legacy flag of a ProductVersion text: its major version is a number below 5.
bool is_legacy_version(std::string_view version);

}  // namespace tethra::services
