/*
 * Checks the binary form from both sides: what the writer emits, byte by byte, and what the reader
 * makes of documents it did not write. The reader tests build their input with assemble, which
 * lays out raw objects and computes the offset table and trailer, and then damage it by patching
 * trailer fields or single bytes. Refusals are compared through the text of the PlistError, so
 * rewording a message in the codec means changing the tables here. The last tests cut or corrupt a
 * written document at each position.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "platform/plist/tests/error_of.hpp"

namespace platform::plist {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `size` bytes of the value, most significant first: 300 in two bytes gives 0x01
// 0x2C. `size` may be at most 8, because a shift by 64 bits or more is undefined.
void append_big_endian(Bytes& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A binary property list around hand-made objects: header, the objects in order, the offset
// table (one-byte entries while they fit, else two) and the trailer. The objects' references
// must be `ref_size` bytes.
Bytes assemble(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t ref_size = 1) {
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (const Bytes& object : objects) {
    // Offsets count from the start of the document, so the first object is at 8, right after the
    // header.
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const std::uint64_t table = out.size();
  // Objects are laid out in order, so the last offset is the largest and its width suits them all.
  // This needs at least one object, as back() on an empty vector is undefined.
  const std::uint8_t offset_size = offsets.back() <= 0xFF ? 1 : 2;
  for (const std::uint64_t offset : offsets) append_big_endian(out, offset, offset_size);
  // The trailer is 32 bytes: six zeros, the two sizes, then three 8-byte fields for object count,
  // top object and table position.
  out.insert(out.end(), 6, 0);
  out.push_back(offset_size);
  out.push_back(ref_size);
  append_big_endian(out, objects.size(), 8);
  append_big_endian(out, top, 8);
  append_big_endian(out, table, 8);
  return out;
}

// Overwrites a trailer field: `at` counts from the trailer's start, `size` bytes big-endian.
Bytes patch_trailer(Bytes bytes, std::size_t at, std::uint64_t value, std::size_t size) {
  // Needs at least 32 bytes. Within the trailer the offset size is at 6, the reference size at 7,
  // the object count at 8, the top object at 16 and the table position at 24.
  const std::size_t start = bytes.size() - 32 + at;
  for (std::size_t i = 0; i < size; ++i)
    bytes[start + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  return bytes;
}

// A chain of `depth` arrays, each holding the next; two-byte references.
Bytes nested_arrays(std::size_t depth) {
  // Object i refers to object i + 1, and the empty array at the end counts as a level too. Depth 3
  // gives A1 00 01, A1 00 02, A0. One-byte references would not do, since the depths tested go
  // past 256 objects.
  std::vector<Bytes> objects;
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  }
  objects.push_back({0xA0});
  return assemble(objects, 0, 2);
}

// Pins the exact bytes. The dictionary takes three bytes from offset 8, the string two from 11 and
// the integer two from 13, so the table starts at 15, the number that ends the trailer.
TEST(BinaryWriter, WritesTheKnownLayout) {
  const Bytes expected = {
      'b',  'p',  'l',  'i', 's', 't', '0', '0', 0xD1, 0x01, 0x02,  // dictionary of one entry: key 1, value 2
      0x51, 'a',                                                    // ASCII string "a"
      0x10, 0x01,                                                   // integer 1
      0x08, 0x0B, 0x0D,                                             // offset table
      0,    0,    0,    0,   0,   0,   1,   1,   0,    0,    0,    0, 0, 0, 0, 3,
      0,    0,    0,    0,   0,   0,   0,   0,   0,    0,    0,    0, 0, 0, 0, 15};
  EXPECT_EQ(write_binary(Value(Dictionary{{"a", 1}})), expected);
}

// The width is the low nibble of the marker as a power of two: 0x11 is two bytes, 0x13 eight.
// Eight-byte integers are signed, so -1 fits there while 2^63 needs sixteen bytes. A UID's nibble
// is its size less one, so 300 is 0x81 with two bytes.
TEST(BinaryWriter, WritesIntegersInTheirStandardWidths) {
  struct Case {
    Value value;
    Bytes object;
  };
  const Case cases[] = {
      {Value(0), {0x10, 0x00}},
      {Value(256), {0x11, 0x01, 0x00}},
      {Value(std::int64_t{1} << 32), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
      {Value(-1), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value(std::uint64_t{1} << 63), {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Value(Uid{300}), {0x81, 0x01, 0x2C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.value));
    const Bytes bytes = write_binary(c.value);
    // Must stop the test on failure, since the slice below would otherwise run past the end of the
    // vector.
    ASSERT_GT(bytes.size(), 8 + c.object.size());
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(c.object.size())),
              c.object);
    EXPECT_EQ(parse_binary(bytes), c.value);
  }
}

TEST(BinaryWriter, StoresEqualStringsOnce) {
  // Seventeen bytes from the end is the lowest byte of the trailer's object count. Without
  // sharing, the count would be 6, as both strings occur twice.
  const Bytes bytes = write_binary(Value(Array{"same", Dictionary{{"same", "other"}}, "other"}));
  // Objects: the array, "same", the dictionary, "other".
  EXPECT_EQ(bytes[bytes.size() - 17], 4);
  EXPECT_EQ(parse_binary(bytes), Value(Array{"same", Dictionary{{"same", "other"}}, "other"}));
}

TEST(BinaryWriter, RefusesTextThatIsNotUtf8AndTooDeepNesting) {
  // These two bytes are an overlong encoding of U+0000, which UTF-8 forbids.
  EXPECT_EQ(error_of([] { write_binary(Value("\xC0\x80")); }),
            "Cannot write a string that is not valid UTF-8");
  // Starts as one array and gains 512 more, so it is 513 levels deep, just one over the limit.
  Value deep(Array{});
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep = Value(Array{deep});
  EXPECT_EQ(error_of([&] { write_binary(deep); }), "Cannot write containers nested deeper than 512 levels");
}

TEST(BinaryCodec, RoundTripsEveryKind) {
  // A length of 70000 does not fit in two bytes, so the count that follows the data marker must be
  // wider.
  Data large(70000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  // The 70000 items all differ, so there are more than 65536 objects and references need more than
  // two bytes.
  Array many;
  for (int i = 0; i < 70000; ++i)
    many.emplace_back(i % 3 == 0 ? Value("text" + std::to_string(i)) : Value(i));
  const Value value(Dictionary{
      {"text", "plain"},
      {"unicode", "\u00e9\u4e16\U0001f600"},
      {"empty", ""},
      {"integers",
       Array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
             std::numeric_limits<std::uint64_t>::max()}},
      {"reals", Array{0.1, -0.0, 1e300, std::numeric_limits<double>::infinity()}},
      {"dates", Array{Date{0}, Date{-1e9}, Date{12345.5}}},
      {"data", Array{Data{}, Data{1, 2, 3}, large}},
      {"flags", Array{true, false}},
      {"uids", Array{Uid{0}, Uid{std::numeric_limits<std::uint64_t>::max()}}},
      {"many", many},
      {"nested", Dictionary{{"a", Array{Dictionary{}, Array{}}}}},
  });
  EXPECT_EQ(parse_binary(write_binary(value)), value);
  // NaN is unequal to itself, so it cannot be part of the comparison above and is checked on its
  // own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(*parse_binary(write_binary(Value(nan))).get_if<double>()));
}

// These are valid encodings that a reader must accept from elsewhere, among them shared objects, a
// top object that is not the first and integers wider than their value needs.
TEST(BinaryReader, ReadsFormsOtherWritersUse) {
  const float quarter = 0.25f;
  // Gives the bit pattern of the float, which the case below splits into big-endian bytes. 0.25 is
  // exact in both widths, so the result can be compared with the double.
  const auto bits = std::bit_cast<std::uint32_t>(quarter);
  struct Case {
    std::string_view name;
    Bytes document;
    Value expected;
  };
  // In 0x5F the low nibble F means that the length follows as an integer object, here 0x10 0x03
  // for three characters. The surrogates D83D and DE00 combine as 0x10000 + (0x3D << 10) + 0x200,
  // which is 0x1F600.
  const Case cases[] = {
      {"4-byte real",
       assemble({{0x22, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                  static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)}}),
       Value(0.25)},
      {"4-byte integer is unsigned", assemble({{0x12, 0xFF, 0xFF, 0xFF, 0xFF}}),
       Value(std::int64_t{4294967295})},
      {"16-byte negative integer",
       assemble({{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFE}}),
       Value(-2)},
      {"3-byte UID", assemble({{0x82, 0x01, 0x00, 0x00}}), Value(Uid{65536})},
      {"16-byte UID", assemble({{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}), Value(Uid{7})},
      {"length in a following integer", assemble({{0x5F, 0x10, 0x03, 'a', 'b', 'c'}}), Value("abc")},
      {"UTF-16 with a surrogate pair", assemble({{0x62, 0xD8, 0x3D, 0xDE, 0x00}}), Value("\U0001f600")},
      {"one object referenced twice", assemble({{0xA2, 1, 1}, {0xA1, 2}, {0x09}}),
       Value(Array{Array{true}, Array{true}})},
      {"top object not first", assemble({{0x09}, {0xA1, 0}}, 1), Value(Array{true})},
      {"one key object for two dictionaries",
       assemble({{0xA2, 1, 2}, {0xD1, 3, 4}, {0xD1, 3, 4}, {0x51, 'k'}, {0x08}}),
       Value(Array{Dictionary{{"k", false}}, Dictionary{{"k", false}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.document), c.expected);
  }
}

TEST(BinaryReader, RefusesMalformedDocuments) {
  // The base for the patched cases is 45 bytes: header 8, objects 3, offset table 2 at position
  // 11, trailer 32.
  const Bytes valid = assemble({{0xA1, 1}, {0x09}});
  Bytes bad_header = valid;
  // Only the version digit changes, so parse still sees "bplist" and hands the document to the
  // binary reader.
  bad_header[7] = '1';
  // Each of 40 arrays refers twice to the next, so 41 small objects would expand to 2^40 leaves.
  // It has no cycle and stays far below the depth limit, so a check on the expanded size has to
  // stop it.
  std::vector<Bytes> bomb;
  for (std::uint8_t i = 0; i < 40; ++i)
    bomb.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  bomb.push_back({0x09});
  // The lone object is the byte at 8, so the byte at 9 is its entry in the offset table. The new
  // value 2 points into the header.
  Bytes offset_into_header = assemble({{0xA0}});
  offset_into_header[9] = 2;
  struct Case {
    std::string_view name;
    Bytes document;
    std::string_view error;
  };
  // An object count of 2^64-1 tests the arithmetic as well as the range: added to the table
  // position 11 it wraps round to 10, which looks like a position inside the document. A count of
  // 3 merely makes the table end at 14, one byte into the trailer.
  const Case cases[] = {
      {"other version", bad_header, "unsupported header 'bplist01'"},
      {"too short", Bytes(valid.begin(), valid.begin() + 41), "41 bytes are too few"},
      {"offset size 0", patch_trailer(valid, 6, 0, 1), "offset size 0 is not 1 to 8"},
      {"offset size 9", patch_trailer(valid, 6, 9, 1), "offset size 9 is not 1 to 8"},
      {"reference size 0", patch_trailer(valid, 7, 0, 1), "reference size 0 is not 1 to 8"},
      {"no objects", patch_trailer(valid, 8, 0, 8), "no objects"},
      {"top object past the count", patch_trailer(valid, 16, 2, 8),
       "top object 2 is not below the object count 2"},
      {"object count too large", patch_trailer(valid, 8, 3, 8), "offset table of 3 entries"},
      {"object count that wraps", patch_trailer(valid, 8, ~std::uint64_t{0}, 8), "offset table of"},
      {"offset table past the end", patch_trailer(valid, 24, 1000, 8), "offset table at 1000 lies outside"},
      {"offset table in the header", patch_trailer(valid, 24, 3, 8), "offset table at 3 lies outside"},
      {"offset into the header", offset_into_header, "offset 2 lies outside the object area"},
      {"array longer than its bytes", assemble({{0xA3, 1}, {0x09}}), "array of 3 elements runs past"},
      {"array count that cannot fit",
       assemble({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}, {0x09}}),
       "array of 9223372036854775807 elements runs past"},
      {"dictionary longer than its bytes", assemble({{0xD3, 1, 2}, {0x51, 'k'}, {0x09}}),
       "dictionary of 3 entries runs past"},
      {"data longer than its bytes", assemble({{0x4F, 0x10, 0xFF, 1, 2}}), "needs 255 more bytes"},
      {"data length near 2^64", assemble({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "needs 9223372036854775807 more bytes"},
      {"string longer than its bytes", assemble({{0x55, 'a', 'b'}}), "needs 5 more bytes"},
      {"UTF-16 longer than its bytes", assemble({{0x6F, 0x12, 0x7F, 0xFF, 0xFF, 0xFF, 0, 'a'}}),
       "UTF-16 string of 2147483647 units runs past"},
      {"truncated integer", assemble({{0x13, 0, 0}}), "needs 8 more bytes, 2 left"},
      {"reference past the objects", assemble({{0xA1, 5}, {0x09}}),
       "reference 5 is not below the object count 2"},
      {"array holding itself", assemble({{0xA1, 0}}), "object 0: container holds itself"},
      {"cycle through a dictionary", assemble({{0xA1, 1}, {0xD1, 2, 0}, {0x51, 'k'}}),
       "object 0: container holds itself"},
      {"duplicate key objects", assemble({{0xD2, 1, 2, 3, 3}, {0x51, 'a'}, {0x51, 'a'}, {0x09}}),
       "duplicate key 'a'"},
      {"one key object twice", assemble({{0xD2, 1, 1, 2, 2}, {0x51, 'a'}, {0x09}}), "duplicate key 'a'"},
      {"same key in two encodings", assemble({{0xD2, 1, 2, 3, 3}, {0x51, 'a'}, {0x61, 0, 'a'}, {0x09}}),
       "duplicate key 'a'"},
      {"integer key", assemble({{0xD1, 1, 1}, {0x10, 1}}), "dictionary key 1 is not a string (marker 0x10)"},
      {"dictionary as its own key", assemble({{0xD1, 0, 0}}), "dictionary key 0 is not a string"},
      {"null", assemble({{0x00}}), "unsupported marker 0x00"},
      {"fill byte", assemble({{0x0F}}), "unsupported marker 0x0f"},
      {"UTF-8 string marker", assemble({{0x71, 'a'}}), "unsupported marker 0x71"},
      {"set", assemble({{0xC1, 1}, {0x09}}), "unsupported marker 0xc1"},
      {"2-byte real", assemble({{0x21, 0, 0}}), "unsupported marker 0x21"},
      {"other date marker", assemble({{0x34, 0, 0, 0, 0, 0, 0, 0, 0}}), "unsupported marker 0x34"},
      {"32-byte integer", assemble({{0x15, 0}}), "integer of 32 bytes"},
      {"16-byte integer of 2^64", assemble({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "integer outside -2^63 to 2^64-1"},
      {"16-byte integer below -2^63",
       assemble({{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFF}}),
       "integer outside -2^63 to 2^64-1"},
      {"high byte in an ASCII string", assemble({{0x51, 0x80}}), "ASCII string holds a byte above 0x7f"},
      {"unpaired surrogate", assemble({{0x61, 0xD8, 0x00}}), "UTF-16 string holds an unpaired surrogate"},
      {"UID above 2^64-1", assemble({{0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0}}), "UID above 2^64-1"},
      {"count that is no integer", assemble({{0x4F, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}}), "count marker 0x23"},
      {"negative count", assemble({{0x4F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}}), "negative count"},
      {"nested deeper than the limit", nested_arrays(kMaxDepth + 1),
       "containers nested deeper than 512 levels"},
      {"shared arrays that expand exponentially", assemble(bomb), "expands beyond a sane size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { parse(c.document); });
    // The prefix shows that the binary reader refused the document; the fragment below shows that
    // it did so for the intended reason and not through an earlier check.
    EXPECT_NE(error.find("Invalid binary property list"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(BinaryReader, AcceptsNestingUpToTheLimit) {
  // The counterpart of the case with kMaxDepth + 1 above: together they fix the limit at exactly
  // 512 arrays, the empty innermost one included.
  EXPECT_NO_THROW(parse_binary(nested_arrays(kMaxDepth)));
}

TEST(BinaryReader, RefusesEveryTruncation) {
  const Bytes document = write_binary(Value(Dictionary{{"a", Array{1, "two", Data{3}}}, {"b", 2.5}}));
  for (std::size_t cut = 0; cut < document.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Calls parse_binary directly, because parse would send prefixes shorter than "bplist" to the
    // XML reader, whose refusal would prove nothing here.
    EXPECT_NE(error_of([&] { parse_binary(std::span(document).first(cut)); }), "no error");
  }
}

// Any single corrupted byte gives a value or a PlistError, never anything else.
TEST(BinaryReader, SurvivesEveryCorruptedByte) {
  const Bytes document =
      write_binary(Value(Dictionary{{"a", Array{1, "two", Data{3}, Uid{4}}}, {"b", Dictionary{{"c", 2.5}}}}));
  for (std::size_t at = 0; at < document.size(); ++at) {
    // XORed into a marker, 0x0F changes the size or count nibble and 0x10 the kind nibble. No mask
    // is zero, so the byte differs from the original each time.
    for (const std::uint8_t flip : {0x01, 0x0F, 0x10, 0x80, 0xFF}) {
      // Packs position and mask into one number for the failure message: 2561 is position 10 with
      // mask 0x01.
      SCOPED_TRACE(at * 256 + flip);
      Bytes corrupted = document;
      corrupted[at] ^= flip;
      // Either outcome passes, so the value is not looked at. An exception of another type leaves
      // the loop and fails the test.
      try {
        parse_binary(corrupted);
      } catch (const PlistError&) {
      }
    }
  }
}

}  // namespace
}  // namespace platform::plist
