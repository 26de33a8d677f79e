// Remote pairing through lockdown: the phone's remote-pairing service started over the device's
// usbmuxd connection, then pair-verify with pair-setup as the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"
#include "platform/tasks/tasks.hpp"
#include "tethra/provider.hpp"
#include "tethra/remote_pairing/client.hpp"

namespace tethra::remote_pairing {

inline constexpr std::string_view kRemotePairingService = "com.apple.dt.remotepairingdeviced.lockdown";

// Lockdown session, StartService for the remote-pairing service (with the pairing file's escrow
// bag), a new connection to its port, TLS when lockdown asks for it. Throws TethraError.
DeviceConnection connect_remote_pairing_service(const DeviceProvider& provider);

struct CreatedPairing {
  platform::plist::Value value;     // the record read back from its bytes
  std::vector<std::uint8_t> bytes;  // the record's XML property list
};

// Pairs the host named `host_name` with the phone and gives the new record. Cancelling `token`
// closes the connection in use, which ends any wait (the phone's trust prompt included); the call
// then throws TethraError CanceledByUser. Other failures are the TethraError of the step.
CreatedPairing create_rppairing(const DeviceProvider& provider, const std::string& host_name,
                                const platform::tasks::CancellationToken& token);

}  // namespace tethra::remote_pairing
