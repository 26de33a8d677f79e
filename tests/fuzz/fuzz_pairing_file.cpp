// Pairing records: the reader refuses or accepts without a fault, and what it accepts is written
// and read again without one.
#include <cstdint>
#include <span>

#include "tethra/error.hpp"
#include "tethra/pairing_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const tethra::PairingFile pairing = tethra::pairing_file_from_bytes(std::span(data, size));
    tethra::pairing_file_from_bytes(tethra::pairing_file_to_bytes(pairing));
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
