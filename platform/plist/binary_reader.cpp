// The binary reader. Every count, size, offset and reference in the file is a claim: each is
// checked against the bytes really there before it is used or sizes anything.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/binary_format.hpp"
#include "platform/plist/codec.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Objects may be shared (writers store equal values once), so the tree built can be larger than
// the file. Capping what is built (one unit per value and container slot, one per byte of text or
// data) at a multiple of the file's size keeps reading linear and stops a small file that refers
// to one large object many times.
constexpr std::uint64_t kExpansionFactor = 32;
// The fixed part gives small files room to share objects: a 100-byte file may expand to 32 * 100 +
// 65536 = 68736 units.
constexpr std::uint64_t kExpansionAllowance = 64 * 1024;

// Takes at most 8 bytes; with more, the first ones would be shifted out unnoticed, so callers
// bound the size beforehand. The bytes 01 02 give 0x0102 = 258, and no bytes give 0.
std::uint64_t load_big_endian(Bytes bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

// Reads one object's bytes in order; reading past the end of the object area fails.
class Cursor {
 public:
  // The bytes run from the object's start to the end of the object area, not to the object's own
  // end, which is unknown until its marker is read. Index and offset serve only the error message.
  Cursor(Bytes bytes, std::uint64_t index, std::uint64_t offset)
      : rest_(bytes), index_(index), offset_(offset) {}

  // Returns a view into the file and moves past it, copying nothing. Count is compared while still
  // 64 bits wide, so the casts below cannot cut off a large value.
  Bytes take(std::uint64_t count) {
    if (count > rest_.size()) {
      throw PlistError(
          fmt::format("Invalid binary property list: object {} at offset {}: needs {} more bytes, {} left",
                      index_, offset_, count, rest_.size()));
    }
    const Bytes head = rest_.first(static_cast<std::size_t>(count));
    rest_ = rest_.subspan(static_cast<std::size_t>(count));
    return head;
  }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint64_t uint(std::size_t size) { return load_big_endian(take(size)); }
  std::size_t remaining() const { return rest_.size(); }

 private:
  Bytes rest_;
  std::uint64_t index_;
  std::uint64_t offset_;
};

// Builds the value by recursion from the top object. Each object gets its own cursor, found
// through the offset table, while the budget and the on-path flags are shared by the whole walk.
class BinaryReader {
 public:
  explicit BinaryReader(Bytes bytes) : bytes_(bytes) {}

  Value read() {
    // The trailer comes first because its checked fields make the rest possible. By then count_ is
    // known to match the table's length, at least one byte per object, so the flags below cannot
    // outgrow the file.
    read_trailer();
    budget_ = kExpansionFactor * bytes_.size() + kExpansionAllowance;
    on_path_.assign(static_cast<std::size_t>(count_), false);
    return object(top_, 0);
  }

 private:
  [[noreturn]] static void fail(std::string_view problem) {
    throw PlistError(fmt::format("Invalid binary property list: {}", problem));
  }

  [[noreturn]] void fail_object(std::uint64_t index, std::string_view problem) const {
    fail(fmt::format("object {}: {}", index, problem));
  }

  void read_trailer() {
    // The least is 8 + 1 + 1 + 32 = 42 bytes. This also makes the header view, last() and the
    // subtraction for table_end valid.
    if (bytes_.size() < binary::kHeaderSize + 1 + 1 + binary::kTrailerSize) {
      fail(fmt::format("{} bytes are too few for header, object, offset table and trailer", bytes_.size()));
    }
    const std::string_view header(reinterpret_cast<const char*>(bytes_.data()), binary::kHeaderSize);
    if (header != binary::kHeader) fail(fmt::format("unsupported header '{}'", header));
    const Bytes trailer = bytes_.last(binary::kTrailerSize);
    offset_size_ = trailer[binary::kTrailerOffsetSizeAt];
    ref_size_ = trailer[binary::kTrailerRefSizeAt];
    count_ = load_big_endian(trailer.subspan(binary::kTrailerCountAt, 8));
    top_ = load_big_endian(trailer.subspan(binary::kTrailerTopAt, 8));
    table_ = load_big_endian(trailer.subspan(binary::kTrailerTableAt, 8));
    // Sizes of 1 to 8 keep load_big_endian within 64 bits and rule out a division by zero when
    // counts are checked later.
    if (offset_size_ < 1 || offset_size_ > 8) fail(fmt::format("offset size {} is not 1 to 8", offset_size_));
    if (ref_size_ < 1 || ref_size_ > 8) fail(fmt::format("reference size {} is not 1 to 8", ref_size_));
    if (count_ == 0) fail("no objects");
    if (top_ >= count_) fail(fmt::format("top object {} is not below the object count {}", top_, count_));
    // The table must end where the trailer begins, and must start at 9 or later so that at least
    // one object byte follows the header.
    const std::uint64_t table_end = bytes_.size() - binary::kTrailerSize;
    if (table_ < binary::kHeaderSize + 1 || table_ > table_end) {
      fail(fmt::format("offset table at {} lies outside the file", table_));
    }
    // The table fills exactly the space up to the trailer.
    if (count_ > (table_end - table_) / offset_size_ || count_ * offset_size_ != table_end - table_) {
      // The division in the condition is tested before the product, so the product cannot wrap.
      // With a table at 20, a trailer at 26 and 2-byte entries, only a count of 3 passes.
      fail(fmt::format("offset table of {} entries of {} bytes does not fill bytes {} to {}", count_,
                       offset_size_, table_, table_end));
    }
  }

  // Callers charge before they copy or allocate, so a refused object costs no memory. Comparing
  // before subtracting keeps the unsigned budget from wrapping.
  void charge(std::uint64_t index, std::uint64_t units) {
    if (units > budget_) fail_object(index, "document expands beyond a sane size through shared objects");
    budget_ -= units;
  }

  // The object area runs from the header to the offset table.
  Cursor cursor_at(std::uint64_t index) {
    // The index must be below count_, which read_trailer checks for the top object and reference()
    // for the others. With the table at 100 and 2-byte entries, object 3 has its offset in bytes
    // 106 and 107.
    const std::uint64_t offset = load_big_endian(
        bytes_.subspan(static_cast<std::size_t>(table_ + index * offset_size_), offset_size_));
    if (offset < binary::kHeaderSize || offset >= table_) {
      fail_object(index, fmt::format("offset {} lies outside the object area", offset));
    }
    // Since offset is below table_, the cursor holds at least one byte and reading the marker
    // succeeds.
    return Cursor(bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(table_ - offset)),
                  index, offset);
  }

  // A low nibble of 0 to 14 is the count itself; 15 means an integer object follows. For the bytes
  // 5F 10 14 the string's length is 0x14 = 20, and the cursor is left at its first character.
  std::uint64_t count(Cursor& cursor, std::uint8_t low, std::uint64_t index) {
    if (low != binary::kCountFollows) return low;
    const std::uint8_t marker = cursor.u8();
    if (marker < binary::kInteger1 || marker > binary::kInteger8) {
      fail_object(index, fmt::format("count marker 0x{:02x} is no 1- to 8-byte integer", marker));
    }
    const std::uint64_t value = cursor.uint(std::size_t{1} << (marker & 0x0F));
    // Only the 8-byte form can set the top bit, and that form is signed.
    if (value >> 63) fail_object(index, "negative count");
    return value;
  }

  // The check makes the result fit to index both the offset table and on_path_.
  std::uint64_t reference(Cursor& cursor, std::uint64_t index) {
    const std::uint64_t target = cursor.uint(ref_size_);
    if (target >= count_)
      fail_object(index, fmt::format("reference {} is not below the object count {}", target, count_));
    return target;
  }

  // Depth is the number of containers around this object, 0 for the top one. The charge is made on
  // each visit, so an object referred to ten times pays ten times.
  Value object(std::uint64_t index, std::size_t depth) {
    charge(index, 1);
    Cursor cursor = cursor_at(index);
    const std::uint8_t marker = cursor.u8();
    const auto kind = static_cast<std::uint8_t>(marker >> 4);
    const auto low = static_cast<std::uint8_t>(marker & 0x0F);
    switch (kind) {
      case binary::kSimpleKind:
        if (marker == binary::kFalse) return Value(false);
        if (marker == binary::kTrue) return Value(true);
        // The null and fill markers end up here too and are refused as unsupported after the
        // switch.
        break;
      case binary::kIntegerKind:
        return integer(cursor, low, index);
      case binary::kRealKind:
        if (low == 2)
          return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(cursor.uint(4)))));
        if (low == 3) return Value(std::bit_cast<double>(cursor.uint(8)));
        break;
      case binary::kDateKind:
        if (marker == binary::kDate) return Value(Date{std::bit_cast<double>(cursor.uint(8))});
        break;
      case binary::kDataKind: {
        // take only makes a view, so the length is checked and charged before any data is copied.
        const Bytes bytes = cursor.take(count(cursor, low, index));
        charge(index, bytes.size());
        return Value(Data(bytes.begin(), bytes.end()));
      }
      case binary::kAsciiKind:
      case binary::kUtf16Kind:
        return Value(string(cursor, kind, low, index));
      case binary::kUidKind: {
        // Up to 16 bytes are possible, but the value has 64 bits, so bytes ahead of the last eight
        // must be zero. For 10 bytes the loop checks the first two.
        const Bytes bytes = cursor.take(std::size_t{low} + 1);
        for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
          if (bytes[i] != 0) fail_object(index, "UID above 2^64-1");
        }
        // The minimum covers short UIDs: asking for the last 8 of 3 bytes would be out of range.
        return Value(Uid{load_big_endian(bytes.last(std::min<std::size_t>(8, bytes.size())))});
      }
      case binary::kArrayKind:
        return container(cursor, low, index, depth,
                         [&](Cursor& body, std::uint64_t size) { return array(body, size, index, depth); });
      case binary::kDictionaryKind:
        return container(cursor, low, index, depth, [&](Cursor& body, std::uint64_t size) {
          return dictionary(body, size, index, depth);
        });
      default:
        break;
    }
    fail_object(index, fmt::format("unsupported marker 0x{:02x}", marker));
  }

  Value integer(Cursor& cursor, std::uint8_t low, std::uint64_t index) {
    // The short forms are unsigned: the bytes 10 FF mean 255, not -1.
    if (low <= 2) return Value(Integer::from_unsigned(cursor.uint(std::size_t{1} << low)));
    if (low == 3) return Value(Integer::from_signed(static_cast<std::int64_t>(cursor.uint(8))));
    if (low == 4) {
      // 16 bytes, signed: writers use it for 2^63 to 2^64-1 and read anything in our range.
      const std::uint64_t high = cursor.uint(8);
      const std::uint64_t bits = cursor.uint(8);
      if (high == 0) return Value(Integer::from_unsigned(bits));
      // A negative value fits 64 bits only if the high half is pure sign extension and the low
      // half has its own sign bit set. All ones in both halves is -1.
      if (high == ~std::uint64_t{0} && (bits >> 63))
        return Value(Integer::from_signed(static_cast<std::int64_t>(bits)));
      fail_object(index, "integer outside -2^63 to 2^64-1");
    }
    fail_object(index, fmt::format("integer of {} bytes", std::uint64_t{1} << low));
  }

  std::string string(Cursor& cursor, std::uint8_t kind, std::uint8_t low, std::uint64_t index) {
    const std::uint64_t length = count(cursor, low, index);
    if (kind == binary::kAsciiKind) {
      const Bytes bytes = cursor.take(length);
      charge(index, length);
      std::string text(bytes.begin(), bytes.end());
      if (!platform::text::is_ascii(text)) fail_object(index, "ASCII string holds a byte above 0x7f");
      return text;
    }
    // Dividing the space left, rather than doubling the length, avoids overflow; the doubling
    // below is then known to fit.
    if (length > cursor.remaining() / 2) {
      fail_object(index, fmt::format("UTF-16 string of {} units runs past the object area", length));
    }
    const Bytes bytes = cursor.take(2 * length);
    charge(index, bytes.size());
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      // The high byte comes first: 20 AC becomes the unit 0x20AC.
      units[i] = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    auto text = platform::text::utf16_to_utf8(units);
    if (!text) fail_object(index, "UTF-16 string holds an unpaired surrogate");
    return std::move(*text);
  }

  // Shared steps of arrays and dictionaries: depth, cycles, and a count that the object's
  // references (one per element, two per entry) really fit.
  template <class Body>
  Value container(Cursor& cursor, std::uint8_t low, std::uint64_t index, std::size_t depth, Body body) {
    if (depth + 1 > kMaxDepth)
      fail_object(index, fmt::format("containers nested deeper than {} levels", kMaxDepth));
    // The flag is set only while the container is being read, so the same container may appear
    // twice side by side but not within itself. Without this, a cycle would run on until the depth
    // limit.
    if (on_path_[static_cast<std::size_t>(index)]) fail_object(index, "container holds itself");
    const std::uint64_t size = count(cursor, low, index);
    on_path_[static_cast<std::size_t>(index)] = true;
    // count() has already moved the cursor past any separate count integer, so the body starts at
    // the first reference.
    Value value = body(cursor, size);
    on_path_[static_cast<std::size_t>(index)] = false;
    return value;
  }

  Value array(Cursor& cursor, std::uint64_t size, std::uint64_t index, std::size_t depth) {
    // With 10 bytes left and 2-byte references, at most 5 elements pass. This bounds the vector
    // before it is sized.
    if (size > cursor.remaining() / ref_size_) {
      fail_object(index, fmt::format("array of {} elements runs past the object area", size));
    }
    // Slots are charged on top of the elements' own charges: an array of three integers costs 1 +
    // 3 + 3 = 7 units.
    charge(index, size);
    std::vector<std::uint64_t> targets(static_cast<std::size_t>(size));
    // The references are read and checked before any element is built, so a bad one fails before
    // the recursion starts.
    for (auto& target : targets) target = reference(cursor, index);
    Array items;
    items.reserve(targets.size());
    for (const std::uint64_t target : targets) items.push_back(object(target, depth + 1));
    return Value(std::move(items));
  }

  Value dictionary(Cursor& cursor, std::uint64_t size, std::uint64_t index, std::size_t depth) {
    // With 13 bytes left and 2-byte references, there is room for 6 references, so 3 entries.
    if (size > cursor.remaining() / ref_size_ / 2) {
      fail_object(index, fmt::format("dictionary of {} entries runs past the object area", size));
    }
    charge(index, size);
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(size));
    std::vector<std::uint64_t> values(static_cast<std::size_t>(size));
    // Keys and values are paired by position, so the whole run of keys has to be read before the
    // first value's reference.
    for (auto& key : keys) key = reference(cursor, index);
    for (auto& value : values) value = reference(cursor, index);
    Dictionary entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string key = key_string(keys[i], index);
      // A repeated key is an error rather than a silent replacement, and it is found before its
      // value is read.
      if (entries.contains(key)) fail_object(index, fmt::format("duplicate key '{}'", key));
      entries.insert_or_assign(std::move(key), object(values[i], depth + 1));
    }
    return Value(std::move(entries));
  }

  // Keys are looked at before they are read, so that a key cannot pull in a whole container.
  std::string key_string(std::uint64_t key, std::uint64_t index) {
    // Keys do not pass through object(), so their unit is charged here; string() adds the text.
    // Errors about the text name the key's object, while a wrong kind names the dictionary.
    charge(key, 1);
    Cursor cursor = cursor_at(key);
    const std::uint8_t marker = cursor.u8();
    const auto kind = static_cast<std::uint8_t>(marker >> 4);
    if (kind != binary::kAsciiKind && kind != binary::kUtf16Kind) {
      fail_object(index, fmt::format("dictionary key {} is not a string (marker 0x{:02x})", key, marker));
    }
    return string(cursor, kind, static_cast<std::uint8_t>(marker & 0x0F), key);
  }

  // A view of the caller's bytes, which must stay valid until read() returns.
  Bytes bytes_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  // Start of the offset table and also the end of the object area.
  std::uint64_t table_ = 0;
  // Units still allowed; it only goes down, even when an object is finished.
  std::uint64_t budget_ = 0;
  // One flag per object, true while that container is open. A failure leaves flags set, which does
  // no harm because parse_binary makes a new reader for each document.
  std::vector<bool> on_path_;
};

}  // namespace

Value parse_binary(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDocumentBytes) {
    throw PlistError(fmt::format("Binary property list of {} bytes is larger than the limit of {} bytes",
                                 bytes.size(), kMaxDocumentBytes));
  }
  return BinaryReader(bytes).read();
}

}  // namespace platform::plist
