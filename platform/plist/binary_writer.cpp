// The binary writer. Objects are numbered depth first, a container before its contents and a
// dictionary's keys before its values; equal strings (keys or values) are stored once. Nothing
// else is shared, so the output depends only on the value.
#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/binary_format.hpp"
#include "platform/plist/codec.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

// The fewest of 1, 2, 4 or 8 bytes that hold `value`.
std::size_t width_of(std::uint64_t value) {
  // Three bytes is not a choice, so 0xFFFF takes 2 and 0x10000 already takes 4.
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// Writes the lowest size bytes, highest first: 0x0102 in 2 bytes gives 01 02. Anything above them
// is dropped, so the caller picks a width that holds the value.
void append_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Works in two passes: number() gives every object its id and collects the references, then
// finish() writes the bytes. The width of a reference depends on the final object count, so no
// container can be written earlier. Objects and strings point into the tree being written, which
// must stay unchanged meanwhile. A writer serves one document.
class BinaryWriter {
 public:
  std::vector<std::uint8_t> finish(const Value& root) {
    number(root, 0);
    // The root is always numbered, so the subtraction cannot wrap. The largest id decides: 256
    // objects need 1-byte references, 257 need 2.
    ref_size_ = width_of(objects_.size() - 1);
    out_.assign(binary::kHeader.begin(), binary::kHeader.end());
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out_.size());
      write(object);
    }
    const std::uint64_t table = out_.size();
    // Offsets only grow, so the last one sets the width for the table.
    const std::size_t offset_size = width_of(offsets.empty() ? 0 : offsets.back());
    for (const std::uint64_t offset : offsets) append_big_endian(out_, offset, offset_size);
    // Covers the five unused bytes and the sort version.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offset_size));
    out_.push_back(static_cast<std::uint8_t>(ref_size_));
    append_big_endian(out_, objects_.size(), 8);
    // The top object is 0 because number() starts with the root.
    append_big_endian(out_, 0, 8);
    append_big_endian(out_, table, 8);
    return std::move(out_);
  }

 private:
  // A value, or a dictionary key (value == nullptr), with its references in refs_.
  struct Object {
    const Value* value = nullptr;
    // The text of a key or of a string value; empty for other kinds.
    std::string_view key;
    // Where a container's references start in refs_.
    std::size_t first_ref = 0;
  };

  // The id offered is the one the next pushed object will get; a known text returns its earlier
  // id. Whether it was first met as a key or a value makes no difference to the bytes written.
  std::uint64_t string_object(std::string_view text, const Value* value) {
    const auto [it, added] = strings_.try_emplace(text, objects_.size());
    if (added) objects_.push_back({value, text, 0});
    return it->second;
  }

  std::uint64_t number(const Value& value, std::size_t depth) {
    if (const auto* text = value.as_string()) return string_object(*text, &value);
    const std::uint64_t id = objects_.size();
    objects_.push_back({&value, {}, refs_.size()});
    if (const auto* items = value.as_array()) {
      check_depth(depth + 1);
      const std::size_t first = refs_.size();
      // Reserves the container's slots as one block before descending, because nested containers
      // append their own references behind it.
      refs_.resize(first + items->size());
      // The right side is evaluated before refs_ is indexed, as C++17 guarantees. That matters
      // because the recursion can resize refs_ and move its storage.
      for (std::size_t i = 0; i < items->size(); ++i) refs_[first + i] = number((*items)[i], depth + 1);
    } else if (const auto* entries = value.as_dictionary()) {
      check_depth(depth + 1);
      const std::size_t first = refs_.size();
      refs_.resize(first + 2 * entries->size());
      std::size_t i = 0;
      // The index runs on into the second loop: with 3 entries, keys fill slots 0 to 2 and values
      // 3 to 5.
      for (const auto& entry : *entries) refs_[first + i++] = string_object(entry.first, nullptr);
      for (const auto& entry : *entries) refs_[first + i++] = number(entry.second, depth + 1);
    }
    return id;
  }

  // Called before descending, so the recursion is bounded by the same limit the reader applies.
  static void check_depth(std::size_t depth) {
    if (depth > kMaxDepth) {
      throw PlistError(fmt::format("Cannot write containers nested deeper than {} levels", kMaxDepth));
    }
  }

  // A count of 14 fits the marker. An array of 20 is written as AF 10 14: the marker, then an
  // integer object holding the count.
  void head(std::uint8_t kind, std::uint64_t count) {
    if (count < binary::kCountFollows) {
      out_.push_back(binary::marker(kind, static_cast<std::uint8_t>(count)));
      return;
    }
    out_.push_back(binary::marker(kind, binary::kCountFollows));
    unsigned_integer(count);
  }

  void unsigned_integer(std::uint64_t value) {
    // The 8-byte form is read as signed, so a value with the top bit set needs 16 bytes with a
    // zero upper half.
    if (value >> 63) {
      out_.push_back(binary::kInteger16);
      append_big_endian(out_, 0, 8);
      append_big_endian(out_, value, 8);
      return;
    }
    const std::size_t width = width_of(value);
    // The trailing zeros of the width give its power of two: width 4 has two, hence marker 0x12.
    out_.push_back(static_cast<std::uint8_t>(binary::kInteger1 + std::countr_zero(width)));
    append_big_endian(out_, value, width);
  }

  void string(std::string_view text) {
    if (platform::text::is_ascii(text)) {
      head(binary::kAsciiKind, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    const auto units = platform::text::utf8_to_utf16(text);
    if (!units) throw PlistError("Cannot write a string that is not valid UTF-8");
    // The count is in UTF-16 units, not bytes or characters, so a character outside the basic
    // plane counts as two.
    head(binary::kUtf16Kind, units->size());
    for (const char16_t unit : *units) append_big_endian(out_, unit, 2);
  }

  void references(std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) append_big_endian(out_, refs_[i], ref_size_);
  }

  void write(const Object& object) {
    if (!object.value) return string(object.key);
    const Value& value = *object.value;
    switch (value.kind()) {
      case Kind::String:
        return string(object.key);
      case Kind::Integer: {
        const Integer integer = *value.get_if<Integer>();
        if (!integer.negative()) return unsigned_integer(integer.as_unsigned());
        // Negative values take 8 bytes even when small, since the shorter forms are read as
        // unsigned.
        out_.push_back(binary::kInteger8);
        return append_big_endian(out_, integer.as_unsigned(), 8);
      }
      case Kind::Real:
        out_.push_back(binary::kReal8);
        return append_big_endian(out_, std::bit_cast<std::uint64_t>(*value.get_if<double>()), 8);
      case Kind::Boolean:
        return out_.push_back(*value.get_if<bool>() ? binary::kTrue : binary::kFalse);
      case Kind::Date:
        out_.push_back(binary::kDate);
        return append_big_endian(out_, std::bit_cast<std::uint64_t>(value.get_if<Date>()->seconds_since_2001),
                                 8);
      case Kind::Data: {
        const Data& bytes = *value.get_if<Data>();
        head(binary::kDataKind, bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
      }
      case Kind::Uid: {
        const std::uint64_t uid = value.get_if<Uid>()->value;
        const std::size_t width = width_of(uid);
        // The nibble holds the width less one: a 4-byte UID gets the marker 0x83.
        out_.push_back(binary::marker(binary::kUidKind, static_cast<std::uint8_t>(width - 1)));
        return append_big_endian(out_, uid, width);
      }
      case Kind::Array: {
        const std::size_t size = value.as_array()->size();
        head(binary::kArrayKind, size);
        return references(object.first_ref, size);
      }
      case Kind::Dictionary: {
        const std::size_t size = value.as_dictionary()->size();
        head(binary::kDictionaryKind, size);
        return references(object.first_ref, 2 * size);
      }
    }
  }

  std::vector<Object> objects_;
  std::vector<std::uint64_t> refs_;
  // Maps each text to its object id. The keys are views into the tree, not copies.
  std::unordered_map<std::string_view, std::uint64_t> strings_;
  std::size_t ref_size_ = 1;
  std::vector<std::uint8_t> out_;
};

}  // namespace

std::vector<std::uint8_t> write_binary(const Value& value) {
  return BinaryWriter().finish(value);
}

}  // namespace platform::plist
