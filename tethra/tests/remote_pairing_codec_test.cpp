// TLV8 and OPACK, checked against the byte tables of their formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tethra/error.hpp"
#include "tethra/remote_pairing/opack.hpp"
#include "tethra/remote_pairing/tlv.hpp"
#include "tethra/tests/support/error_of.hpp"

namespace tethra::remote_pairing {
namespace {

using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Integer;
using platform::plist::Value;
using tethra::testing::error_of;
using B = std::vector<std::uint8_t>;

// Takes the head by value, so a braced tag and length can be passed and a long payload appended
// without listing its bytes.
B with(B head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// Plain vectors have no operator+, and argument lookup would only search std, so this one is found
// because the tests sit in the same namespace.
B operator+(B head, const B& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Tlv8, DecodesTheTable) {
  EXPECT_TRUE(tlv8_decode(B{}).empty());
  // A lone type byte with no length byte after it is dropped, not reported as malformed.
  EXPECT_TRUE(tlv8_decode(B{0x06}).empty());
  const std::vector<TLV8Entry> state{{TLV8Type::State, {1}}};
  EXPECT_EQ(tlv8_decode(B{0x06, 0x01, 0x01}), state);
  // The trailing 0x99 is likewise ignored. It never reaches the type check, which would otherwise
  // have to know that type.
  EXPECT_EQ(tlv8_decode(B{0x06, 0x01, 0x01, 0x99}), state);
  EXPECT_EQ(tlv8_decode(B{0xFF, 0x00}), (std::vector<TLV8Entry>{{TLV8Type::Separator, {}}}));
  // Neighbouring items of one type stay separate and in order. The decoder doesn't join fragments,
  // so a caller that expects a split value must do that itself.
  EXPECT_EQ(tlv8_decode(B{0x03, 0x01, 0xAA, 0x03, 0x01, 0xBB}),
            (std::vector<TLV8Entry>{{TLV8Type::PublicKey, {0xAA}}, {TLV8Type::PublicKey, {0xBB}}}));
  EXPECT_EQ(tlv8_decode(B{0x1D, 0x00}), (std::vector<TLV8Entry>{{TLV8Type::AppInfo, {}}}));
}

TEST(Tlv8, RefusesBrokenItems) {
  struct Case {
    B bytes;
    std::string text;
  };
  // The length is checked before the type: 0xFE is unknown, but with 9 bytes announced and one
  // present the answer is "Malformed TLV". In the last row a good State item comes first, and the
  // unknown type after it still fails the whole decode.
  const Case cases[] = {
      {{0x03, 0x05, 0xAA}, "Malformed TLV"},
      {{0x1E, 0x00}, "Unknown TLV: 30"},
      {{0xFE, 0x00}, "Unknown TLV: 254"},
      {{0xFE, 0x09, 0xAA}, "Malformed TLV"},
      {{0x06, 0x01, 0x01, 0x1E, 0x00}, "Unknown TLV: 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TethraError error = error_of([&] { tlv8_decode(c.bytes); });
    EXPECT_EQ(error.kind(), TethraError::Kind::RemotePairing);
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

// The sample holds items of 3, 6 and 2 bytes, and the loop tries each proper prefix of it. A cut
// at 4 leaves a lone type byte, which is dropped, while a cut at 7 leaves a length of 4 with two
// bytes behind it. Either outcome is accepted, but a failure must carry the malformed text.
TEST(Tlv8, CutsEveryItemBoundary) {
  const B whole{0x06, 0x01, 0x01, 0x03, 0x04, 1, 2, 3, 4, 0x0A, 0x00};
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const B part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      const auto items = tlv8_decode(part);
      EXPECT_LE(items.size(), 3u);
    } catch (const TethraError& error) {
      EXPECT_EQ(std::string(error.what()), "Malformed TLV");
    }
  }
}

TEST(Tlv8, EncodesAndRefusesWhatItCannotWrite) {
  EXPECT_TRUE(tlv8_encode(std::vector<TLV8Entry>{}).empty());
  EXPECT_EQ(tlv8_encode(std::vector<TLV8Entry>{{TLV8Type::Method, {0}}, {TLV8Type::State, {1}}}),
            (B{0x00, 0x01, 0x00, 0x06, 0x01, 0x01}));
  EXPECT_EQ(tlv8_encode(std::vector<TLV8Entry>{{TLV8Type::Signature, {}}}), (B{0x0A, 0x00}));
  // The length field is one byte, so 255 is the largest value that fits, giving 257 bytes with
  // type and length. At 256 the encoder throws instead of splitting, so longer values must go
  // through tlv8_split first.
  const std::vector<TLV8Entry> too_long{{TLV8Type::PublicKey, B(256, 7)}};
  EXPECT_EQ(error_of([&] { tlv8_encode(too_long); }).kind(), TethraError::Kind::InternalError);
  EXPECT_EQ(tlv8_encode(std::vector<TLV8Entry>{{TLV8Type::PublicKey, B(255, 7)}}).size(), 257u);
}

// The given size limits only the first chunk, and later ones hold up to 255 bytes: 800 becomes
// 254, 255, 255 and 36. A value that exactly fills the first chunk is still followed by an empty
// item, so 254 gives 254 and 0.
TEST(Tlv8, SplitsLongValuesAfterTheFirstChunk) {
  const auto sizes = [](const std::vector<TLV8Entry>& items) {
    std::vector<std::size_t> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.data.size());
    return out;
  };
  EXPECT_EQ(sizes(tlv8_split(TLV8Type::PublicKey, B(384, 1), 254)), (std::vector<std::size_t>{254, 130}));
  EXPECT_EQ(sizes(tlv8_split(TLV8Type::PublicKey, B(254, 1), 254)), (std::vector<std::size_t>{254, 0}));
  EXPECT_EQ(sizes(tlv8_split(TLV8Type::EncryptedData, B(800, 1), 254)),
            (std::vector<std::size_t>{254, 255, 255, 36}));
}

// The debug form prints the bytes themselves, while the summary gives only type and length, so a
// salt's content doesn't appear there.
TEST(Tlv8, DebugFormNamesTheType) {
  EXPECT_EQ(tlv8_debug({TLV8Type::State, {1}}), "TLV8Entry { tlv_type: State, data: [1] }");
  EXPECT_EQ(tlv8_summary(std::vector<TLV8Entry>{{TLV8Type::Salt, B(16)}, {TLV8Type::Separator, {}}}),
            "[Salt(16 bytes), Separator(0 bytes)]");
}

// Built from an unsigned value because the decode table needs 0x8000000000000001, which is beyond
// the signed 64-bit range.
Value integer(std::uint64_t v) {
  return Value(Integer::from_unsigned(v));
}

TEST(Opack, EncodesTheTable) {
  struct Case {
    std::string name;
    Value value;
    B bytes;
  };
  // Values 0 to 39 fit in the tag as 0x08 plus the value, so 39 is 0x2F. Larger ones follow the
  // tag in little-endian order: 300 is 2C 01 00 00 after 0x32. Reals are big-endian, and single
  // precision is used when it loses nothing, as for 1.0 but not 0.1. Text of up to 32 bytes has
  // its length in the tag, 0x40 plus length; from 33 on a separate length follows.
  const Case cases[] = {
      {"true", Value(true), {0x01}},
      {"false", Value(false), {0x02}},
      {"0", integer(0), {0x08}},
      {"39", integer(39), {0x2F}},
      {"40", integer(40), {0x30, 0x28}},
      {"300", integer(300), {0x32, 0x2C, 0x01, 0x00, 0x00}},
      {"2^32", integer(0x100000000), {0x33, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"-1", Value(-1), {0x08}},
      {"1.0", Value(1.0), {0x35, 0x3F, 0x80, 0x00, 0x00}},
      {"0.1", Value(0.1), {0x36, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {"empty text", Value(""), {0x40}},
      {"32-byte text", Value(std::string(32, 'x')), with({0x60}, std::string(32, 'x'))},
      {"33-byte text", Value(std::string(33, 'x')), with({0x61, 0x21}, std::string(33, 'x'))},
      {"300-byte text", Value(std::string(300, 'x')), with({0x62, 0x2C, 0x01}, std::string(300, 'x'))},
      {"data", Value(Data{1, 2}), {0x72, 1, 2}},
      {"40-byte data", Value(Data(40, 9)), with({0x91, 40}, std::string(40, '\x09'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opack_encode(c.value), c.bytes);
  }
}

// Up to 14 elements the count sits in the tag, 0xD0 plus 14 being 0xDE, and no terminator is
// written. At 15 the tag becomes the open form 0xDF and 0x03 closes the list, so fifteen one-byte
// values take 17 bytes.
TEST(Opack, EncodesContainersByCount) {
  const B fourteen = opack_encode(Value(Array(14, Value(true))));
  EXPECT_EQ(fourteen.size(), 15u);
  EXPECT_EQ(fourteen.front(), 0xDE);
  const B fifteen = opack_encode(Value(Array(15, Value(true))));
  EXPECT_EQ(fifteen.size(), 17u);
  EXPECT_EQ(fifteen.front(), 0xDF);
  EXPECT_EQ(fifteen.back(), 0x03);
  EXPECT_EQ(opack_encode(Value(Dictionary{{"a", true}})), (B{0xE1, 0x41, 'a', 0x01}));
  Dictionary many;
  // The keys run from "a" to "o", which makes 15 distinct entries, the smallest dictionary that
  // needs the open form.
  for (int i = 0; i < 15; ++i) many.insert_or_assign(std::string(1, static_cast<char>('a' + i)), Value(true));
  const B dictionary = opack_encode(Value(many));
  EXPECT_EQ(dictionary.front(), 0xEF);
  EXPECT_EQ(dictionary.back(), 0x03);
  EXPECT_EQ(opack_decode(dictionary), Value(many));
}

TEST(Opack, RefusesKindsWithoutAForm) {
  // The second check puts the unsupported value inside an array, since a refusal must also come
  // out of a nested element.
  EXPECT_EQ(error_of([] { opack_encode(Value(platform::plist::Date{0})); }).kind(),
            TethraError::Kind::InternalError);
  EXPECT_EQ(error_of([] { opack_encode(Value(Array{Value(platform::plist::Uid{1})})); }).kind(),
            TethraError::Kind::InternalError);
}

TEST(Opack, DecodesTheTable) {
  struct Case {
    std::string name;
    B bytes;
    Value value;
  };
  // Text, data and multi-byte integers take numbered slots as they are read, and 0xA0 plus n
  // repeats slot n. In the integer row 5 is slot 0 and 6 is slot 1, so 0xA1 yields 6. The key row
  // names "k" again through slot 0, and the later value 2 replaces the 1. 0xC1 carries its slot
  // number in the next byte.
  const Case cases[] = {
      {"0", {0x08}, integer(0)},
      {"39", {0x2F}, integer(39)},
      {"16-bit", {0x31, 0x34, 0x12}, integer(4660)},
      {"64-bit", {0x33, 1, 0, 0, 0, 0, 0, 0, 0x80}, integer(0x8000000000000001)},
      {"single real", {0x35, 0x3F, 0x80, 0x00, 0x00}, Value(1.0)},
      {"double real", {0x36, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, Value(0.1)},
      {"back-reference to text", with({0xD2, 0x43}, "abc") + B{0xA0}, Value(Array{"abc", "abc"})},
      {"equal integers share a slot",
       {0xD3, 0x30, 0x05, 0x30, 0x06, 0xA1},
       Value(Array{integer(5), integer(6), integer(6)})},
      {"dictionary", {0xE1, 0x41, 'a', 0x01}, Value(Dictionary{{"a", true}})},
      {"key taken from a back-reference",
       {0xE2, 0x41, 'k', 0x09, 0xA0, 0x0A},
       Value(Dictionary{{"k", integer(2)}})},
      {"open array", {0xDF, 0x01, 0x02, 0x03}, Value(Array{true, false})},
      {"open dictionary", {0xEF, 0x41, 'a', 0x09, 0x03}, Value(Dictionary{{"a", integer(1)}})},
      {"sized data", {0x92, 0x02, 0x00, 0xAB, 0xCD}, Value(Data{0xAB, 0xCD})},
      {"indexed back-reference", {0xD2, 0x71, 0x07, 0xC1, 0x00}, Value(Array{Data{7}, Data{7}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opack_decode(c.bytes), c.value);
  }
}

// Returns "decoded" on success, which matches no expected text, so input that should have been
// refused shows up as a plain mismatch. Exceptions of another type pass through and fail the test.
std::string opack_failure(const B& bytes) {
  try {
    opack_decode(bytes);
  } catch (const OpackError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(Opack, RefusesBrokenInput) {
  struct Case {
    B bytes;
    std::string text;
  };
  // A terminator is valid only in an open container, so D1 03 fails. The length of 2^64 - 1 must
  // be compared with what remains, because adding it to a position would wrap. Two equal integers
  // share one slot, which leaves slot 1 unused, and the one-byte integer 0x09 takes none at all.
  const Case cases[] = {
      {{}, "unexpected EOF while reading OPACK tag"},
      {{0xDF, 0x09}, "unexpected EOF while reading OPACK tag"},
      {{0x30}, "unexpected EOF while reading OPACK tag"},
      {{0x03}, "unexpected OPACK terminator"},
      {{0xD1, 0x03}, "unexpected OPACK terminator"},
      {{0x09, 0x09}, "unexpected trailing bytes after OPACK payload: 1"},
      {{0x04}, "unsupported OPACK tag: 0x04"},
      {{0xF0}, "unsupported OPACK tag: 0xF0"},
      {{0x34}, "unsupported OPACK tag: 0x34"},
      {{0x32, 0x01}, "unexpected EOF while reading 4 bytes"},
      {{0x31, 0x01}, "unexpected EOF while reading 2 bytes"},
      {{0x45, 'a', 'b'}, "unexpected EOF while reading 5 bytes"},
      {{0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "unexpected EOF while reading 18446744073709551615 bytes"},
      {with({0xD2, 0x43}, "abc") + B{0xA1}, "OPACK back-reference 1 out of range, only 1 objects seen"},
      {{0xD3, 0x30, 0x05, 0x30, 0x05, 0xA1}, "OPACK back-reference 1 out of range, only 1 objects seen"},
      {{0xD2, 0x09, 0xA0}, "OPACK back-reference 0 out of range, only 0 objects seen"},
      {{0xC4, 0, 0, 0, 0, 0, 0, 0, 0x80},
       "OPACK back-reference 9223372036854775808 out of range, only 0 objects seen"},
      {{0xE1, 0x09, 0x01}, "dictionary key is not a string"},
      {{0x42, 0xC3, 0x28},
       "invalid UTF-8 string in OPACK payload: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x43, 'a', 0xE2, 0x82},
       "invalid UTF-8 string in OPACK payload: incomplete utf-8 byte sequence from index 1"},
      {{0x43, 0xE2, 0x82, 'a'},
       "invalid UTF-8 string in OPACK payload: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(opack_failure(c.bytes), c.text);
  }
}

TEST(Opack, BoundsNestingAndExpansion) {
  // These are 65 one-element arrays around a single true. The payload is complete, so depth is the
  // only reason to refuse it, and the same shape with one level less must decode.
  B deep(kMaxOpackDepth + 1, 0xD1);
  deep.push_back(0x01);
  EXPECT_EQ(opack_failure(deep), "OPACK nesting deeper than 64 levels");
  B shallow(kMaxOpackDepth, 0xD1);
  shallow.push_back(0x01);
  EXPECT_NO_THROW(opack_decode(shallow));

  // One 60 000-byte value referenced over and over would copy gigabytes.
  B bomb{0xDF, 0x92, 0x60, 0xEA};
  // 0xEA60 is 60000, the length of the block. The 40000 back-references then stand for 2.4 billion
  // bytes from an input of about 100 KB, so the limit has to count expanded size, not input size.
  bomb.resize(bomb.size() + 60000, 0x55);
  bomb.resize(bomb.size() + 40000, 0xA0);
  // With the array closed the payload is well formed, and only the expansion limit can stop it.
  bomb.push_back(0x03);
  EXPECT_EQ(opack_failure(bomb), "OPACK payload expands beyond 1048576 bytes");
}

TEST(Opack, RoundTripsWhatItWrites) {
  // The values reach past the short forms: 300 bytes of data need a two-byte length and 70000 a
  // four-byte integer. 2.5 is exact in single precision, so it survives the narrower form.
  Dictionary inner{{"name", "host"}, {"blob", Data(300, 3)}, {"n", integer(70000)}, {"r", Value(2.5)}};
  const Value value(
      Dictionary{{"list", Array{integer(1), Value("x"), Value(false), Value(inner)}}, {"empty", Array{}}});
  EXPECT_EQ(opack_decode(opack_encode(value)), value);
}

// An empty result means no fault. The count covers the bytes that could still have begun a
// character: F0 9F 98 before an "x" gives 3, but ED A0 gives 1, because A0 after ED would be a
// surrogate. Ending early inside a character is reported as incomplete instead.
TEST(Utf8Fault, DescribesTheFirstFault) {
  EXPECT_EQ(utf8_fault("plain"), "");
  EXPECT_EQ(utf8_fault("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_fault("\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(utf8_fault("\xF0\x9F\x98x"), "invalid utf-8 sequence of 3 bytes from index 0");
  EXPECT_EQ(utf8_fault("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_fault("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace tethra::remote_pairing
