// Fixed-width integers in wire byte order, assembled byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tethra {

inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Highest byte first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t load_le32(std::span<const std::uint8_t, 4> bytes) {
  // Each byte is widened before its shift; a bare uint8_t would be promoted to signed int, where a
  // top byte of 0x80 or more reaches the sign bit.
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}
inline std::uint32_t load_be32(std::span<const std::uint8_t, 4> bytes) {
  return std::uint32_t{bytes[3]} | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[0]} << 24;
}
inline std::uint64_t load_le64(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t value = 0;
  // The test precedes the decrement, so the unsigned index runs from 7 to 0 and bytes[0] ends up
  // lowest.
  for (std::size_t i = 8; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

}  // namespace tethra
