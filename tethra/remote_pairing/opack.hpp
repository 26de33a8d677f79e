// OPACK, the compact object encoding inside the encrypted steps of pair-setup, to and from
// property-list values. The decoder reads forms the encoder never writes (16-bit integers,
// back-references to earlier values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"

namespace tethra::remote_pairing {

// Bounds for what the phone sends: nested arrays and dictionaries, and the bytes of text and data
// that a decode may produce (back-references copy earlier values, so a short input could
// otherwise expand without limit).
inline constexpr std::size_t kMaxOpackDepth = 64;
inline constexpr std::size_t kMaxOpackOutputBytes = 1024 * 1024;

// A decode failure; what() is the decoder's message.
class OpackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws TethraError (InternalError) for a date or a UID, which have no OPACK form.
std::vector<std::uint8_t> opack_encode(const platform::plist::Value& value);
// `bytes` must hold exactly one value; throws OpackError.
platform::plist::Value opack_decode(std::span<const std::uint8_t> bytes);

// The standard description of the first UTF-8 fault in `bytes` ("invalid utf-8 sequence of 1
// bytes from index 3", "incomplete utf-8 byte sequence from index 3"); empty for valid text.
std::string utf8_fault(std::string_view bytes);

}  // namespace tethra::remote_pairing
