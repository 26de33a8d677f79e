// TLV8 item lists from the phone; what decodes must encode back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tethra/error.hpp"
#include "tethra/remote_pairing/tlv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const auto items = tethra::remote_pairing::tlv8_decode(bytes);
    const auto again = tethra::remote_pairing::tlv8_encode(items);
    // A lone trailing byte is the only thing decoding may drop.
    if (again.size() > size || size - again.size() > 1 ||
        !std::equal(again.begin(), again.end(), bytes.begin()))
      std::abort();
  } catch (const tethra::TethraError&) {
  }
  return 0;
}
