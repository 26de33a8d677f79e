/*
 * Compares the diagnostic text of one value holding all the kinds with the exact expected string,
 * then checks how parse tells the two forms apart. The second test knows which reader ran from the
 * prefix of its error message, so those prefixes are part of what it relies on.
 */
#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"

namespace platform::plist {
namespace {

TEST(Describe, ShowsEveryKindOnePerLine) {
  // Five bytes over the 20 that are shown, so the expected text ends in three dots while still
  // giving the full size of 25.
  Data long_data(25, 0xAB);
  const Value value(Dictionary{
      {"name", "say \"hi\"\n"},
      {"count", -2},
      {"ratio", 0.5},
      {"on", true},
      {"when", Date{0}},
      {"short", Data{0x01, 0xFF}},
      {"long", long_data},
      {"none", Data{}},
      {"ref", Uid{3}},
      {"list", Array{Array{}, Dictionary{}, Dictionary{{"k", 1}}}},
  });
  EXPECT_EQ(describe(value),
            "{\n"
            "  \"name\": \"say \\\"hi\\\"\\n\",\n"
            "  \"count\": -2,\n"
            "  \"ratio\": 0.5,\n"
            "  \"on\": true,\n"
            "  \"when\": 2001-01-01T00:00:00Z,\n"
            "  \"short\": <2 bytes: 01ff>,\n"
            "  \"long\": <25 bytes: abababababababababababababababababababab...>,\n"
            "  \"none\": <0 bytes>,\n"
            "  \"ref\": UID(3),\n"
            "  \"list\": [\n"
            "    [],\n"
            "    {},\n"
            "    {\n"
            "      \"k\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Parse, ChoosesTheFormByTheFirstBytes) {
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const std::vector<std::uint8_t> binary = write_binary(Value(Array{1}));
  EXPECT_EQ(parse(binary), Value(Array{1}));
  // The XML string is a temporary that the span merely points into. It lives until the end of the
  // full expression, so it has to be parsed within it.
  EXPECT_EQ(parse(bytes(write_xml(Value(Array{1})))), Value(Array{1}));
  const auto error_of = [&](std::string_view text) {
    try {
      parse(bytes(text));
    } catch (const PlistError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // The six bytes of "bplist" decide, whatever follows: the bare word is already taken as binary,
  // while five of its letters or no bytes at all count as XML.
  EXPECT_NE(error_of("bplist01").find("Invalid binary property list"), std::string::npos);
  EXPECT_NE(error_of("bplist").find("Invalid binary property list"), std::string::npos);
  EXPECT_NE(error_of("bplis").find("Invalid XML property list"), std::string::npos);
  EXPECT_NE(error_of("").find("Invalid XML property list"), std::string::npos);
}

}  // namespace
}  // namespace platform::plist
