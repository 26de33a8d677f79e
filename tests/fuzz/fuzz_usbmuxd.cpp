// Replies of usbmuxd: a device list, a pair record, or a bare reply packet.
#include <cstdint>

#include "platform/plist/value.hpp"
#include "tests/fuzz/memory_stream.hpp"
#include "tethra/error.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the reader, so an empty input has nothing to select.
  if (size < 1) return 0;
  tethra::usbmuxd::UsbmuxdConnection connection{fuzz::stream_of(data + 1, size - 1), 1};
  try {
    // A first byte of 7 gives 1, the pair record. The stream starts at the second byte, so the
    // selector is never parsed as reply data.
    switch (data[0] % 3) {
      case 0:
        tethra::usbmuxd::usbmuxd_list_devices(connection);
        break;
      case 1:
        tethra::usbmuxd::usbmuxd_read_pair_record(connection, "00008030-001A2D1E0C38802E");
        break;
      default:
        tethra::usbmuxd::usbmuxd_read_packet(connection);
        break;
    }
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
