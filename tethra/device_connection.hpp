// One connection to one port of one phone; every device protocol runs over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tethra/stream.hpp"

namespace tethra {

struct DeviceConnection {
  std::string label;
  std::optional<std::string> udid;
  // Plain through usbmuxd at first, TLS once started; empty after a failed handshake.
  std::unique_ptr<Stream> stream;
};

// The stream, or TethraError (NoEstablishedConnection) when there is none.
Stream& established(DeviceConnection& connection);

// Exactly `count` bytes from the connection; throws TethraError (Socket, NoEstablishedConnection).
// Callers bound `count` by their protocol's maximum before calling.
std::vector<std::uint8_t> read_exact_bytes(DeviceConnection& connection, std::size_t count);

}  // namespace tethra
