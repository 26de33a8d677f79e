// XML property lists: whatever the reader accepts, the writers write (or refuse with PlistError),
// and what they write reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace plist = platform::plist;
  plist::Value value;
  try {
    value = plist::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const plist::PlistError&) {
    return 0;
  }
  try {
    if (plist::parse_xml(plist::write_xml(value)) != value) std::abort();
  } catch (const plist::PlistError&) {
  }
  if (plist::parse_binary(plist::write_binary(value)) != value) std::abort();
  return 0;
}
