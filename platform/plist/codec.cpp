/*
 * Picks the reader from the leading bytes, so a caller holding either form needs just one entry
 * point.
 */
#include "platform/plist/codec.hpp"

#include <algorithm>

#include "platform/plist/binary_format.hpp"

namespace platform::plist {

Value parse(std::span<const std::uint8_t> bytes) {
  // The length is capped, so short or empty input yields a shorter view that fails the comparison
  // and goes to the XML reader.
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()),
                               std::min(bytes.size(), binary::kMagic.size()));
  if (start == binary::kMagic) return parse_binary(bytes);
  return parse_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform::plist
