// Small helpers to read and write fixed-width integers in byte buffers, with bounds checks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "inkseal/error.hpp"

namespace inkseal {

// True when [offset, offset + length) lies inside `total` bytes; the sum is never formed.
constexpr bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  return offset <= total && length <= total - offset;
}

template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset, std::endian order) {
  // Parsing checks every range first; this is the backstop that keeps a missed check from reading out of
  // bounds.
  if (!fits(offset, sizeof(T), bytes.size()))
    throw CodeSignError::macho("<memory>", "read past the end of the data");
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t index = order == std::endian::big ? i : sizeof(T) - 1 - i;
    value = static_cast<T>((value << 8) | bytes[offset + index]);
  }
  return value;
}

template <class T>
void store(std::span<std::uint8_t> bytes, std::size_t offset, T value, std::endian order) {
  if (!fits(offset, sizeof(T), bytes.size()))
    throw CodeSignError::macho("<memory>", "write past the end of the data");
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t index = order == std::endian::big ? sizeof(T) - 1 - i : i;
    bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace inkseal
