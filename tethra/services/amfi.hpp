// AMFI, the phone's code-integrity service; the program uses it only to have the phone show its
// Developer Mode switch in Settings.
#pragma once

#include <string_view>

#include "tethra/device_connection.hpp"
#include "tethra/provider.hpp"

namespace tethra::services {

inline constexpr std::string_view kAmfiService = "com.apple.amfi.lockdown";
inline constexpr std::string_view kMissingSuccessKey =
    "missing success key in reveal developer mode response";

class AmfiClient {
 public:
  // The started service connection (TLS when the phone asks for it). Throws TethraError.
  static AmfiClient connect(const DeviceProvider& provider);

  // Sends {"action": 0}. Any reply holding "success" counts, whatever its value: the phone
  // answers false when the switch is already shown. A reply with "Error" is thrown as its
  // TethraError; one with neither as UnexpectedResponse.
  void reveal_developer_mode_option();

  DeviceConnection& connection() noexcept { return connection_; }

 private:
  explicit AmfiClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  DeviceConnection connection_;
};

}  // namespace tethra::services
