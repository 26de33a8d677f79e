/*
 * Every read first checks that a stream exists, so a connection without one throws before a buffer
 * is allocated or a byte is taken.
 */
#include "tethra/device_connection.hpp"

#include "tethra/error.hpp"

namespace tethra {

Stream& established(DeviceConnection& connection) {
  if (!connection.stream) throw TethraError::no_established_connection();
  return *connection.stream;
}

std::vector<std::uint8_t> read_exact_bytes(DeviceConnection& connection, std::size_t count) {
  Stream& stream = established(connection);
  std::vector<std::uint8_t> bytes(count);
  read_exact(stream, bytes);
  return bytes;
}

}  // namespace tethra
