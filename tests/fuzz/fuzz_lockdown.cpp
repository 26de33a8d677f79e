// Lockdown frames: a 4-byte length and a property list, whose "Error" becomes a typed error.
#include <cstdint>

#include "tests/fuzz/memory_stream.hpp"
#include "tethra/error.hpp"
#include "tethra/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tethra::DeviceConnection connection{"fuzz", std::nullopt, fuzz::stream_of(data, size)};
  try {
    while (true) tethra::read_plist(connection);
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
