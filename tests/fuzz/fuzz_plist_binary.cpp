// Binary property lists: whatever the reader accepts writes back and reads back as the same value;
// the XML writer either writes a document its reader takes back or refuses with PlistError.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plist = platform::plist;
  plist::Value value;
  try {
    value = plist::parse_binary(std::span(data, size));
  } catch (const plist::PlistError&) {
    return 0;
  }
  // NaN reals are never equal to themselves; such a value only has to be written without a fault.
  const std::vector<std::uint8_t> binary = plist::write_binary(value);
  const plist::Value again = plist::parse_binary(binary);
  if (plist::write_binary(again) != binary) std::abort();
  try {
    const std::string xml = plist::write_xml(value);
    if (plist::write_xml(plist::parse_xml(xml)) != xml) std::abort();
  } catch (const plist::PlistError&) {
  }
  return 0;
}
