// The layout of a binary property list ("bplist00"): an 8-byte header, the objects, a table of
// object offsets and a 32-byte trailer. Every number in it is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::plist::binary {

inline constexpr std::string_view kMagic = "bplist";
inline constexpr std::string_view kHeader = "bplist00";
inline constexpr std::size_t kHeaderSize = 8;

// Trailer: 5 unused bytes, a sort-version byte, the size of one offset-table entry, the size of
// one object reference, then the object count, the top object and the offset table's position,
// 8 bytes each.
inline constexpr std::size_t kTrailerSize = 32;
inline constexpr std::size_t kTrailerOffsetSizeAt = 6;
inline constexpr std::size_t kTrailerRefSizeAt = 7;
inline constexpr std::size_t kTrailerCountAt = 8;
inline constexpr std::size_t kTrailerTopAt = 16;
inline constexpr std::size_t kTrailerTableAt = 24;

// An object starts with a marker byte: its kind in the high nibble and, for most kinds, a size
// or count in the low nibble.
inline constexpr std::uint8_t kNull = 0x00;
inline constexpr std::uint8_t kFalse = 0x08;
inline constexpr std::uint8_t kTrue = 0x09;
inline constexpr std::uint8_t kFill = 0x0F;

inline constexpr std::uint8_t kSimpleKind = 0x0;
inline constexpr std::uint8_t kIntegerKind = 0x1;  // low nibble n: 2^n bytes
inline constexpr std::uint8_t kRealKind = 0x2;     // low nibble n: 2^n bytes (4 or 8)
inline constexpr std::uint8_t kDateKind = 0x3;     // always 0x33: an 8-byte real
inline constexpr std::uint8_t kDataKind = 0x4;
inline constexpr std::uint8_t kAsciiKind = 0x5;  // count of bytes
inline constexpr std::uint8_t kUtf16Kind = 0x6;  // count of UTF-16 code units
inline constexpr std::uint8_t kUidKind = 0x8;    // low nibble n: n + 1 bytes
inline constexpr std::uint8_t kArrayKind = 0xA;
inline constexpr std::uint8_t kDictionaryKind = 0xD;  // count of entries: keys' refs, then values' refs

inline constexpr std::uint8_t kDate = 0x33;
inline constexpr std::uint8_t kReal8 = 0x23;
// A count of 15 or more is written as this low nibble followed by an integer object.
inline constexpr std::uint8_t kCountFollows = 0x0F;

// Integers take 1, 2 or 4 bytes unsigned, 8 bytes signed, or 16 bytes signed for values of 2^63
// and above.
inline constexpr std::uint8_t kInteger1 = 0x10;
inline constexpr std::uint8_t kInteger2 = 0x11;
inline constexpr std::uint8_t kInteger4 = 0x12;
inline constexpr std::uint8_t kInteger8 = 0x13;
inline constexpr std::uint8_t kInteger16 = 0x14;

constexpr std::uint8_t marker(std::uint8_t kind, std::uint8_t low) {
  return static_cast<std::uint8_t>((kind << 4) | low);
}

}  // namespace platform::plist::binary
