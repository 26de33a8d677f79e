// The provisioning session: a WebSocket to the anisette server that relays two requests to
// the sign-in service and ends with the device's provisioning data.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/anisette/remote_v3/state.hpp"

namespace corvane {

class GrandSlamClient;

inline constexpr auto kProvisioningConnectLimit = std::chrono::seconds(30);
// A server that sends nothing for this long ends the session instead of holding the sign-in
// (and the anisette cache's lock) without end.
inline constexpr auto kProvisioningReadLimit = std::chrono::seconds(60);
inline constexpr std::string_view kProvisioningSilent = "The anisette server stopped answering during provisioning";
// A normal session takes four messages; a server that keeps asking is cut off here so that it
// cannot make us relay requests without end.
inline constexpr std::size_t kMaxProvisioningMessages = 16;
inline constexpr std::size_t kMaxProvisioningMessageBytes = 256 * 1024;

// "https://" becomes "wss://", then "http://" becomes "ws://"; "/v3/provisioning_session" is appended.
std::string provisioning_socket_url(const std::string& server_url);

// Runs the session; on success the state's adi_pb holds the new data. Throws a report.
void run_provisioning_session(const std::string& server_url, AnisetteState& state,
                              const GrandSlamClient& client,
                              std::chrono::milliseconds connect_limit = kProvisioningConnectLimit,
                              std::chrono::milliseconds read_limit = kProvisioningReadLimit);

}  // namespace corvane
