/*
 * Turns property-list values into OPACK bytes and back. Encoding is one recursive walk that
 * appends each value's tag and content to a shared buffer. Decoding goes through a Decoder, which
 * holds a cursor over the input, a table of earlier values for back-references to index, and a
 * running total of output kept under a limit. Its read_value picks the form from a tag byte, and
 * containers call it again for their elements. Decoded text must be valid UTF-8, and utf8_fault
 * words the error when it is not.
 */
#include "tethra/remote_pairing/opack.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Integer;
using platform::plist::Kind;
using platform::plist::Value;
using Bytes = std::vector<std::uint8_t>;

// Least significant byte first, the order of integers and lengths: 300 in two bytes is 2C 01.
void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Most significant byte first, used for reals alone: 1.5 as a single is 3F C0 00 00.
void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Text and data share their length forms; only the tag bases differ.
void encode_sized(Bytes& out, std::span<const std::uint8_t> bytes, std::uint8_t small_base,
                  std::uint8_t sized_base) {
  // Up to 32 bytes the length sits in the tag; above that the tag tells how wide the length field
  // is. The ranges meet without a gap: text of 32 bytes has tag 0x60, text of 33 starts 61 21, and
  // text of 300 starts 62 2C 01.
  const std::uint64_t n = bytes.size();
  if (n <= 32) {
    out.push_back(static_cast<std::uint8_t>(small_base + n));
  } else if (n <= 0xFF) {
    out.push_back(sized_base);
    put_le(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(sized_base + 1);
    put_le(out, n, 2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(sized_base + 2);
    put_le(out, n, 4);
  } else {
    out.push_back(sized_base + 3);
    put_le(out, n, 8);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether four bytes hold the number without loss: 0.5 fits, 0.1 does not. Infinities fit; NaN
// does not, and goes out in 8 bytes.
bool fits_single(double real) {
  if (std::isnan(real)) return false;
  // Converting a finite double beyond the single range is undefined; such values need 8 bytes.
  if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) return false;
  return static_cast<double>(static_cast<float>(real)) == real;
}

void encode(Bytes& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Boolean:
      out.push_back(*value.as_bool() ? 0x01 : 0x02);
      return;
    case Kind::Integer: {
      const Integer integer = *value.as_integer();
      const std::uint64_t v = integer.negative() ? 0 : integer.as_unsigned();
      // Values up to 39 fold into the tag, ending at 0x2F. With no two-byte case here, 1000 takes
      // four: 32 E8 03 00 00.
      if (v <= 39) {
        out.push_back(static_cast<std::uint8_t>(0x08 + v));
      } else if (v <= 0xFF) {
        out.push_back(0x30);
        put_le(out, v, 1);
      } else if (v <= 0xFFFFFFFF) {
        out.push_back(0x32);
        put_le(out, v, 4);
      } else {
        out.push_back(0x33);
        put_le(out, v, 8);
      }
      return;
    }
    case Kind::Real: {
      const double real = *value.get_if<double>();
      if (fits_single(real)) {
        out.push_back(0x35);
        put_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(real)), 4);
      } else {
        out.push_back(0x36);
        put_be(out, std::bit_cast<std::uint64_t>(real), 8);
      }
      return;
    }
    case Kind::String:
      encode_sized(out, text_bytes(*value.as_string()), 0x40, 0x61);
      return;
    case Kind::Data:
      encode_sized(out, *value.as_data(), 0x70, 0x91);
      return;
    case Kind::Array: {
      const Array& array = *value.as_array();
      // Up to 14 elements are counted in the tag, 0xD0 to 0xDE. 0xDF carries no count, so it needs
      // the closing 0x03. Dictionaries follow the same rule from 0xE0.
      const bool counted = array.size() < 15;
      out.push_back(counted ? static_cast<std::uint8_t>(0xD0 + array.size()) : 0xDF);
      for (const Value& element : array) encode(out, element);
      if (!counted) out.push_back(0x03);
      return;
    }
    case Kind::Dictionary: {
      const Dictionary& dictionary = *value.as_dictionary();
      const bool counted = dictionary.size() < 15;
      out.push_back(counted ? static_cast<std::uint8_t>(0xE0 + dictionary.size()) : 0xEF);
      for (const auto& [key, element] : dictionary) {
        encode_sized(out, text_bytes(key), 0x40, 0x61);
        encode(out, element);
      }
      if (!counted) out.push_back(0x03);
      return;
    }
    case Kind::Date:
    case Kind::Uid:
      break;
  }
  throw TethraError::internal_error(
      fmt::format("a {} value has no OPACK form", platform::plist::kind_name(value.kind())));
}

constexpr std::uint8_t kTerminator = 0x03;

// Keeps at_ within the input size and produced_ within kMaxOpackOutputBytes; the subtractions in
// take and spend would wrap otherwise.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Value top() {
    Value value = read_value(0);
    if (at_ != bytes_.size())
      throw OpackError(fmt::format("unexpected trailing bytes after OPACK payload: {}", bytes_.size() - at_));
    return value;
  }

 private:
  static constexpr std::string_view kEofTag = "unexpected EOF while reading OPACK tag";

  std::uint8_t byte() {
    if (at_ == bytes_.size()) throw OpackError(std::string(kEofTag));
    return bytes_[at_++];
  }

  // Gives nothing at the end of input, so an open container without its terminator goes on to
  // read_value, where byte() reports the missing tag.
  std::optional<std::uint8_t> peek() const {
    if (at_ == bytes_.size()) return std::nullopt;
    return bytes_[at_];
  }

  // count may be any 64-bit number from the input. Comparing it with what is left, instead of
  // adding it to at_, rules out overflow and makes the casts lossless.
  std::span<const std::uint8_t> take(std::uint64_t count) {
    if (count > bytes_.size() - at_)
      throw OpackError(fmt::format("unexpected EOF while reading {} bytes", count));
    const auto part = bytes_.subspan(at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return part;
  }

  // A little-endian operand of 1, 2, 4 or 8 bytes.
  std::uint64_t operand(int width) {
    if (width == 1) return byte();
    const auto part = take(static_cast<std::uint64_t>(width));
    std::uint64_t value = 0;
    // Runs from the last byte down: E8 03 gives 0x03, then 0x03E8, which is 1000.
    for (int i = width - 1; i >= 0; --i) value = value << 8 | part[static_cast<std::size_t>(i)];
    return value;
  }

  static int width_of(std::uint8_t tag, std::uint8_t base) { return 1 << (tag - base); }

  // Charged before the output is built. Text and data cost their size and each container entry
  // costs one, so a flood of empty elements reaches the limit too.
  void spend(std::size_t bytes) {
    if (bytes > kMaxOpackOutputBytes - produced_)
      throw OpackError(fmt::format("OPACK payload expands beyond {} bytes", kMaxOpackOutputBytes));
    produced_ += bytes;
  }

  // Values equal by kind and content share one slot; reals compare as numbers.
  void remember(const Value& value) {
    // The leading letter keeps kinds apart: the integer 5 (i5) and the text 5 (s5) take separate
    // slots.
    std::string key;
    switch (value.kind()) {
      case Kind::Integer:
        key = fmt::format("i{}", value.as_integer()->as_unsigned());
        break;
      case Kind::Real: {
        const double real = *value.get_if<double>();
        if (std::isnan(real)) {  // equal to nothing, so always a new slot
          remembered_.push_back(value);
          return;
        }
        // The key is the bit pattern, so -0.0 is first folded into 0.0: they compare equal but
        // differ in bits.
        key = fmt::format("r{}", std::bit_cast<std::uint64_t>(real == 0 ? 0.0 : real));
        break;
      }
      case Kind::String:
        key = "s" + *value.as_string();
        break;
      case Kind::Data:
        key = "d" + std::string(value.as_data()->begin(), value.as_data()->end());
        break;
      default:
        return;
    }
    // Slots are numbered from 0 in order of first appearance. A repeat must not add one, or later
    // indexes would shift.
    if (seen_.emplace(std::move(key), remembered_.size()).second) remembered_.push_back(value);
  }

  // Copies an earlier value and charges its size again. In D2 42 61 62 A0, an array of two, the
  // first element is the text ab and A0 points back at slot 0, giving ab again.
  Value backreference(std::uint64_t index) {
    if (index >= remembered_.size())
      throw OpackError(fmt::format("OPACK back-reference {} out of range, only {} objects seen", index,
                                   remembered_.size()));
    const Value& value = remembered_[static_cast<std::size_t>(index)];
    if (const auto* text = value.as_string()) spend(text->size());
    if (const auto* data = value.as_data()) spend(data->size());
    return value;
  }

  // The size is charged before the copy is made, and the text gets a slot only once it has passed
  // the UTF-8 check. Dictionary keys written as text take slots as well.
  Value text(std::uint64_t length) {
    const auto part = take(length);
    spend(part.size());
    std::string text(part.begin(), part.end());
    const std::string fault = utf8_fault(text);
    if (!fault.empty()) throw OpackError("invalid UTF-8 string in OPACK payload: " + fault);
    Value value(std::move(text));
    remember(value);
    return value;
  }

  Value data(std::uint64_t length) {
    const auto part = take(length);
    spend(part.size());
    Value value(Data(part.begin(), part.end()));
    remember(value);
    return value;
  }

  // For numbers that follow their tag. Booleans and the integers 0 to 39 held in the tag bypass
  // this and take no slot; giving them one would misdirect later back-references.
  Value scalar(Value value) {
    remember(value);
    return value;
  }

  // The outermost container has depth 0, so 64 nested levels pass and the 65th throws. This bounds
  // the recursion, and with it the stack.
  void enter(std::size_t depth) const {
    if (depth >= kMaxOpackDepth)
      throw OpackError(fmt::format("OPACK nesting deeper than {} levels", kMaxOpackDepth));
  }

  Value array(std::optional<std::size_t> count, std::size_t depth) {
    enter(depth);
    Array array;
    while (count ? array.size() < *count : true) {
      if (!count && peek() == kTerminator) {
        ++at_;
        break;
      }
      spend(1);
      array.push_back(read_value(depth + 1));
    }
    return Value(std::move(array));
  }

  Value dictionary(std::optional<std::size_t> count, std::size_t depth) {
    enter(depth);
    Dictionary dictionary;
    // Counts pairs read, not dictionary.size(): a repeated key replaces the earlier value without
    // growing the dictionary, and a loop on the size would then read beyond the last pair.
    for (std::size_t read = 0; count ? read < *count : true; ++read) {
      if (!count && peek() == kTerminator) {
        ++at_;
        break;
      }
      spend(1);
      Value key = read_value(depth + 1);
      const std::string* text = key.as_string();
      if (text == nullptr) throw OpackError("dictionary key is not a string");
      dictionary.insert_or_assign(*text, read_value(depth + 1));
    }
    return Value(std::move(dictionary));
  }

  // Short forms carry their length, count or index as the distance from a base tag, so 0x43 is
  // text of 3 bytes; longer ones read an operand first. A terminator is valid only where an open
  // container peeks for it.
  Value read_value(std::size_t depth) {
    const std::uint8_t tag = byte();
    if (tag == 0x01) return Value(true);
    if (tag == 0x02) return Value(false);
    if (tag == kTerminator) throw OpackError("unexpected OPACK terminator");
    if (tag >= 0x08 && tag <= 0x2F) return Value(Integer::from_unsigned(tag - 0x08u));
    if (tag >= 0x30 && tag <= 0x33)
      return scalar(Value(Integer::from_unsigned(operand(width_of(tag, 0x30)))));
    if (tag == 0x35)
      return scalar(
          Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4))))));
    if (tag == 0x36) return scalar(Value(std::bit_cast<double>(big_endian(8))));
    if (tag >= 0x40 && tag <= 0x60) return text(tag - 0x40u);
    if (tag >= 0x61 && tag <= 0x64) return text(operand(width_of(tag, 0x61)));
    if (tag >= 0x70 && tag <= 0x90) return data(tag - 0x70u);
    if (tag >= 0x91 && tag <= 0x94) return data(operand(width_of(tag, 0x91)));
    if (tag >= 0xA0 && tag <= 0xC0) return backreference(tag - 0xA0u);
    if (tag >= 0xC1 && tag <= 0xC4) return backreference(operand(width_of(tag, 0xC1)));
    if (tag >= 0xD0 && tag <= 0xDE) return array(tag - 0xD0u, depth);
    if (tag == 0xDF) return array(std::nullopt, depth);
    if (tag >= 0xE0 && tag <= 0xEE) return dictionary(tag - 0xE0u, depth);
    if (tag == 0xEF) return dictionary(std::nullopt, depth);
    throw OpackError(fmt::format("unsupported OPACK tag: 0x{:02X}", tag));
  }

  std::uint64_t big_endian(int width) {
    const auto part = take(static_cast<std::uint64_t>(width));
    std::uint64_t value = 0;
    for (const std::uint8_t b : part) value = value << 8 | b;
    return value;
  }

  // A view: the input must outlive the decoder, while decoded values hold their own copies.
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::size_t produced_ = 0;
  Array remembered_;
  std::unordered_map<std::string, std::size_t> seen_;
};

bool continuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::uint8_t> opack_encode(const Value& value) {
  Bytes out;
  encode(out, value);
  return out;
}

Value opack_decode(std::span<const std::uint8_t> bytes) {
  return Decoder(bytes).top();
}

// Measures the broken sequence after the valid prefix. E2 82 41 reports 2 invalid bytes, since 41
// breaks what E2 82 began; C3 41 reports 1; E2 82 at the end of input is incomplete.
std::string utf8_fault(std::string_view bytes) {
  const std::size_t at = platform::text::valid_utf8_prefix(bytes);
  if (at == bytes.size()) return {};
  const auto rest = bytes.substr(at);
  const auto byte = [&](std::size_t i) -> std::optional<std::uint8_t> {
    if (i >= rest.size()) return std::nullopt;
    return static_cast<std::uint8_t>(rest[i]);
  };
  const std::uint8_t first = *byte(0);
  // The width the lead byte announces; 0 marks bytes that cannot start a sequence, such as 0x80 or
  // 0xC0, and leaves bad at 1.
  const int width = first >= 0xC2 && first <= 0xDF   ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
  // The length of the broken sequence, or 0 when the input ends inside a sequence that could still be valid.
  std::size_t bad = 1;
  if (width != 0) {
    const auto second = byte(1);
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // These leads narrow the second byte: 0xE0 and 0xF0 would otherwise admit overlong forms, 0xED
    // surrogates, and 0xF4 code points above U+10FFFF.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
    if (!second) {
      bad = 0;
    } else if (*second >= low && *second <= high) {
      bad = 2;
      for (int i = 2; i < width; ++i) {
        const auto next = byte(static_cast<std::size_t>(i));
        if (!next) {
          bad = 0;
          break;
        }
        if (!continuation(*next)) break;
        bad = static_cast<std::size_t>(i) + 1;
      }
    }
  }
  if (bad == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, at);
}

}  // namespace tethra::remote_pairing
