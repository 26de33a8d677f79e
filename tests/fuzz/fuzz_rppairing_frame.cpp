// Remote-pairing frames: the magic, a 16-bit length and a JSON text, read one after another.
#include <cstdint>

#include "tests/fuzz/memory_stream.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tethra::remote_pairing::MessageChannel channel{fuzz::stream_of(data, size), "host"};
  try {
    while (true) tethra::remote_pairing::receive_rppairing_message(channel);
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
