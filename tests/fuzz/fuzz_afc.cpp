// AFC packets as the phone sends them, one after another until the bytes run out.
#include <cstdint>

#include "tests/fuzz/memory_stream.hpp"
#include "tethra/error.hpp"
#include "tethra/services/afc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tethra::services::afc::AfcClient client{
      tethra::DeviceConnection{"fuzz", std::nullopt, fuzz::stream_of(data, size)}, 0};
  try {
    while (true) tethra::services::afc::afc_read_packet(client);
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
