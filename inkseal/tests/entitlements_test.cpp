/*
 * Pins the bytes produced when an entitlements dictionary is encoded as DER and as an XML plist,
 * both wrapped in a blob with an 8-byte header. The tests go from whole documents to single
 * values, then to key order, length octets and refused input. Expected bytes are written out by
 * hand, so any change in tags, lengths or ordering shows up as a mismatch. The DER and XML forms
 * deliberately differ in key order, and errors name the offending value by a path that starts at
 * "$".
 */
#include "inkseal/entitlements.hpp"

#include <gtest/gtest.h>

#include "inkseal/error.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

namespace plist = platform::plist;
using Bytes = std::vector<std::uint8_t>;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(DerEntitlements, EncodesTheDocumentedExamples) {
  EXPECT_EQ(encode_der_entitlements({}), (Bytes{0x70, 0x05, 0x02, 0x01, 0x01, 0xb0, 0x00}));
  // The 7 bytes above plus the 8-byte blob header.
  EXPECT_EQ(der_entitlements_blob({}).size(), 15u);
  const Bytes empty_xml = entitlements_xml_blob({});
  EXPECT_NE(
      std::string(empty_xml.begin() + 8, empty_xml.end()).find("<plist version=\"1.0\">\n<dict/>\n</plist>"),
      std::string::npos);

  // The lengths nest from the inside out. The key has 14 bytes (0x0e), and with its 2-byte header
  // and the 3-byte boolean the pair is 19 (0x13). Adding the pair's header gives 21 (0x15). The
  // container's own header and the 3-byte integer bring the outer length to 26 (0x1a).
  const Bytes expected =
      concat(concat(Bytes{0x70, 0x1a, 0x02, 0x01, 0x01, 0xb0, 0x15, 0x30, 0x13, 0x0c, 0x0e},
                    text_bytes("get-task-allow")),
             Bytes{0x01, 0x01, 0xff});
  EXPECT_EQ(encode_der_entitlements(plist::Dictionary{{"get-task-allow", plist::Value(true)}}), expected);
}

TEST(DerEntitlements, EncodesValues) {
  struct Case {
    const char* name;
    plist::Value value;
    Bytes der;
  };
  // DER integers are signed and minimal. 127 fits one octet, but 128 would read as negative
  // without a leading zero, and 2^64-1 needs nine octets for the same reason. A nested dictionary
  // is wrapped in tag 0x31, unlike the 0xb0 container at the top level.
  const Case cases[] = {
      {"127", plist::Value(std::int64_t{127}), {0x02, 0x01, 0x7f}},
      {"128", plist::Value(std::int64_t{128}), {0x02, 0x02, 0x00, 0x80}},
      {"256", plist::Value(std::int64_t{256}), {0x02, 0x02, 0x01, 0x00}},
      {"0", plist::Value(std::int64_t{0}), {0x02, 0x01, 0x00}},
      {"2^64-1",
       plist::Value(std::uint64_t{~0ULL}),
       {0x02, 0x09, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"false", plist::Value(false), {0x01, 0x01, 0x00}},
      {"string", plist::Value("ab"), {0x0c, 0x02, 'a', 'b'}},
      {"array", plist::Value(plist::Array{plist::Value(true)}), {0x30, 0x03, 0x01, 0x01, 0xff}},
      {"dictionary",
       plist::Value(plist::Dictionary{{"k", plist::Value(true)}}),
       {0x31, 0x08, 0x30, 0x06, 0x0c, 0x01, 'k', 0x01, 0x01, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_der_value(c.value, "$"), c.der);
  }
}

TEST(DerEntitlements, SortsKeysAsBytesButXmlKeepsInsertionOrder) {
  const plist::Dictionary entitlements{
      {"b", plist::Value(true)}, {"a", plist::Value(true)}, {"ab", plist::Value(true)}};
  // The result is the bare run of pairs, without a surrounding tag. Sorting goes by key bytes,
  // giving a, ab, b. Sorting the encoded pairs instead would put b (30 06) ahead of ab (30 07).
  const Bytes der = encode_der_dictionary(entitlements, "$");
  EXPECT_EQ(der, (Bytes{0x30, 0x06, 0x0c, 0x01, 'a',  0x01, 0x01, 0xff, 0x30, 0x07, 0x0c, 0x02, 'a',
                        'b',  0x01, 0x01, 0xff, 0x30, 0x06, 0x0c, 0x01, 'b',  0x01, 0x01, 0xff}));
  const Bytes blob = entitlements_xml_blob(entitlements);
  // Guards the header indexing and the iterator arithmetic below.
  ASSERT_GT(blob.size(), 8u);
  EXPECT_EQ(blob[0], 0xfa);
  EXPECT_EQ(blob[3], 0x71);
  // Bytes 4 to 7 hold a big-endian size that counts the header as well as the payload.
  EXPECT_EQ((std::uint32_t{blob[4]} << 24 | blob[5] << 16 | blob[6] << 8 | blob[7]), blob.size());
  const std::string xml(blob.begin() + 8, blob.end());
  EXPECT_EQ(xml, plist::write_xml(plist::Value(entitlements)));
  EXPECT_LT(xml.find("<key>b</key>"), xml.find("<key>a</key>"));
}

// Lengths above 127 use the long form, where the first octet is 0x80 plus the number of length
// octets. 200 becomes 81 c8 and 300 becomes 82 01 2c, so the second value totals 4 + 300 = 304
// bytes.
TEST(DerEntitlements, LengthOctets) {
  const Bytes short_form = der_tlv(0x04, Bytes(200));
  EXPECT_EQ(Bytes(short_form.begin(), short_form.begin() + 3), (Bytes{0x04, 0x81, 0xc8}));
  const Bytes long_form = der_tlv(0x04, Bytes(300));
  EXPECT_EQ(Bytes(long_form.begin(), long_form.begin() + 4), (Bytes{0x04, 0x82, 0x01, 0x2c}));
  EXPECT_EQ(long_form.size(), 304u);
}

TEST(DerEntitlements, RefusesUnsupportedValuesWithTheirKeyPath) {
  struct Case {
    const char* name;
    plist::Dictionary entitlements;
    std::string path;
  };
  // The real number is the fourth element, reported as [3] because path indexes count from zero.
  const plist::Array with_bad_fourth{plist::Value("a"), plist::Value("b"), plist::Value("c"),
                                     plist::Value(1.5)};
  // In the last case both values are invalid. The path must name z, which was inserted first,
  // although a comes first in the sorted output.
  const Case cases[] = {
      {"negative", {{"x", plist::Value(std::int64_t{-1})}}, "$.x"},
      {"real", {{"x", plist::Value(1.5)}}, "$.x"},
      {"data", {{"x", plist::Value(plist::Data{1})}}, "$.x"},
      {"date", {{"x", plist::Value(plist::Date{0})}}, "$.x"},
      {"in array", {{"a", plist::Value(with_bad_fourth)}}, "$.a[3]"},
      {"nested", {{"d", plist::Value(plist::Dictionary{{"e", plist::Value(plist::Uid{1})}})}}, "$.d.e"},
      {"first in stored order", {{"z", plist::Value(1.5)}, {"a", plist::Value(2.5)}}, "$.z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      der_entitlements_blob(c.entitlements);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const CodeSignError& error) {
      EXPECT_EQ(error.kind(), CodeSignError::Kind::UnsupportedEntitlement);
      EXPECT_EQ(error.display(), "unsupported entitlement value for key " + c.path);
    }
  }
}

}  // namespace
}  // namespace inkseal
