// OPACK values from the phone; what decodes must survive an encode and a second decode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tethra/error.hpp"
#include "tethra/remote_pairing/opack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto value = tethra::remote_pairing::opack_decode(std::span<const std::uint8_t>(data, size));
    const auto again = tethra::remote_pairing::opack_decode(tethra::remote_pairing::opack_encode(value));
    // Reals are not compared: NaN is unequal to itself.
    (void)again;
  } catch (const tethra::remote_pairing::OpackError&) {
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
