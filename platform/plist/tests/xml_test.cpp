/*
 * Checks the XML form of property lists in both directions: exact writer output, values read back,
 * and the wording of errors. The document helper wraps a body in the fixed header and closing tag,
 * so the same text serves as expected writer output and as reader input. Table tests run a lambda
 * under error_of and compare the message it returns, with SCOPED_TRACE naming the case that
 * failed. The later tests generate their input: arrays nested exactly to the limit, nesting far
 * beyond it, and a valid document cut at each shorter length.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "platform/plist/tests/error_of.hpp"

namespace platform::plist {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Adds no line break after the body. Bodies compared with writer output must therefore end in
// their own newline, while reader tests may leave it out.
std::string document(std::string_view body) {
  return std::string(kHead) + std::string(body) + "</plist>\n";
}

TEST(XmlWriter, WritesTheStandardLayout) {
  // The keys are deliberately out of alphabetical order, and the expected text lists them in the
  // same order, so a writer that sorted them would fail. The value for "Big" is 2^64-1, which fits
  // only an unsigned 64-bit integer.
  const Value value(Dictionary{
      {"Name", "a & b <c>"},
      {"Count", -3},
      {"Big", std::numeric_limits<std::uint64_t>::max()},
      {"Ratio", 0.1},
      {"Yes", true},
      {"No", false},
      {"When", Date::from_unix(1798384993)},
      {"Bytes", Data{0, 1, 2, 3}},
      {"Empty", Data{}},
      {"List", Array{Array{}, Dictionary{}, Dictionary{{"k", "v"}}}},
  });
  // Base64 text stands on its own line at the indent of its data tag, not one level deeper. Empty
  // data still gets an opening and a closing tag on separate lines, whereas an empty array or
  // dictionary shrinks to a single self-closing tag.
  EXPECT_EQ(write_xml(value), document("<dict>\n"
                                       "\t<key>Name</key>\n"
                                       "\t<string>a &amp; b &lt;c&gt;</string>\n"
                                       "\t<key>Count</key>\n"
                                       "\t<integer>-3</integer>\n"
                                       "\t<key>Big</key>\n"
                                       "\t<integer>18446744073709551615</integer>\n"
                                       "\t<key>Ratio</key>\n"
                                       "\t<real>0.1</real>\n"
                                       "\t<key>Yes</key>\n"
                                       "\t<true/>\n"
                                       "\t<key>No</key>\n"
                                       "\t<false/>\n"
                                       "\t<key>When</key>\n"
                                       "\t<date>2026-12-27T15:23:13Z</date>\n"
                                       "\t<key>Bytes</key>\n"
                                       "\t<data>\n"
                                       "\tAAECAw==\n"
                                       "\t</data>\n"
                                       "\t<key>Empty</key>\n"
                                       "\t<data>\n"
                                       "\t</data>\n"
                                       "\t<key>List</key>\n"
                                       "\t<array>\n"
                                       "\t\t<array/>\n"
                                       "\t\t<dict/>\n"
                                       "\t\t<dict>\n"
                                       "\t\t\t<key>k</key>\n"
                                       "\t\t\t<string>v</string>\n"
                                       "\t\t</dict>\n"
                                       "\t</array>\n"
                                       "</dict>\n"));
}

TEST(XmlWriter, RoundTripsTextXmlWouldChange) {
  // An XML parser turns a literal CR LF pair, or a lone CR, into one LF. A carriage return
  // survives only as a character reference, while the line feed after it can stay literal. The
  // padded and empty strings check that the reader neither trims string content nor drops it.
  const Value value(Array{"line\r\nbreak\rend", "tab\there", "  padded  ", "", "\u00e9\U0001f600"});
  const std::string xml = write_xml(value);
  EXPECT_NE(xml.find("line&#13;\nbreak&#13;end"), std::string::npos);
  EXPECT_EQ(parse_xml(xml), value);
}

TEST(XmlWriter, RefusesWhatXmlCannotHold) {
  // The error field holds the complete message, since the loop below compares for equality. Any
  // change of wording in the writer has to be repeated here.
  struct Case {
    std::string_view name;
    Value value;
    std::string_view error;
  };
  // A key that cannot be written is still quoted in its own error, with the forbidden character
  // shown as U+FFFD so that the message stays printable. For a bad string the message names the
  // nearest enclosing key, even through an array: "list" rather than "outer".
  const Case cases[] = {
      {"control character", Value("bell\x07"),
       "Cannot write a string outside any dictionary as XML: it holds the control character 0x07, which XML "
       "1.0 "
       "does not allow"},
      {"control character in a key", Value(Dictionary{{"a\x01", 1}}),
       "Cannot write the key \"a\uFFFD\" as XML: it holds the control character 0x01, which XML 1.0 does not "
       "allow"},
      {"invalid UTF-8", Value(Dictionary{{"name", "\xff"}}),
       "Cannot write the string under key \"name\" as XML: it is not valid UTF-8"},
      {"U+FFFE", Value(Dictionary{{"name", "a\uFFFE"}}),
       "Cannot write the string under key \"name\" as XML: it holds U+FFFE, which XML 1.0 does not allow"},
      {"U+FFFF inside an array", Value(Dictionary{{"outer", Dictionary{{"list", Array{"ok", "\uFFFFb"}}}}}),
       "Cannot write the string under key \"list\" as XML: it holds U+FFFF, which XML 1.0 does not allow"},
      {"U+FFFF in a key", Value(Dictionary{{"k\uFFFF", 1}}),
       "Cannot write the key \"k\uFFFD\" as XML: it holds U+FFFF, which XML 1.0 does not allow"},
      {"date after 9999", Value(Date{1e12}), "Cannot write a date outside the years 1 to 9999 as XML"},
      {"date that is no number", Value(Date{std::numeric_limits<double>::quiet_NaN()}),
       "Cannot write a date outside the years 1 to 9999 as XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { write_xml(c.value); }), c.error);
  }
}

// Every character XML 1.0 refuses: the writer refuses it wherever it stands, and the binary form
// still carries it. Characters next to the refused ranges are written and read back.
TEST(XmlWriter, RefusesEveryCharacterXmlForbids) {
  std::vector<std::string> refused;
  // Yields 29 control characters, the 32 below 0x20 less tab, line feed and carriage return. The
  // count-and-character string constructor matters for c == 0, because a C string would end at the
  // NUL and come out empty.
  for (char c = 0; c < 0x20; ++c)
    if (c != '\t' && c != '\n' && c != '\r') refused.push_back(std::string(1, c));
  refused.push_back("\uFFFE");
  refused.push_back("\uFFFF");
  for (const std::string& character : refused) {
    SCOPED_TRACE(testing::PrintToString(character));
    // The character sits between two ordinary ones, so a check of only the first or last character
    // would not pass.
    const Value value(Dictionary{{"key", "x" + character + "y"}});
    const std::string error = error_of([&] { write_xml(value); });
    EXPECT_NE(error.find("the string under key \"key\""), std::string::npos) << error;
    EXPECT_NE(error.find("XML 1.0 does not allow"), std::string::npos) << error;
    // The same value must survive the binary form, which shows that the refusal belongs to XML and
    // not to Value.
    EXPECT_EQ(parse_binary(write_binary(value)), value);
  }
  // These are the edges of the permitted ranges: space just above the control characters, U+D7FF
  // and U+E000 on either side of the surrogates, U+FFFD just below U+FFFE, then the first and last
  // code points beyond U+FFFF. DEL (0x7F) is a control character that XML 1.0 does allow.
  const Value allowed(Array{"\t\n\r", " ", "\uD7FF", "\uE000", "\uFFFD", "\U00010000", "\U0010FFFF", "\x7f"});
  EXPECT_EQ(parse_xml(write_xml(allowed)), allowed);
}

// The literal character and its reference are refused alike.
TEST(XmlReader, RefusesForbiddenCharactersLiteralOrReferenced) {
  // The list holds C strings, so a literal NUL cannot appear in it; the reference to NUL is
  // covered in RefusesMalformedDocuments. The entries for U+FFFF include its decimal form, 65535.
  for (const char* text : {"\uFFFE", "&#xFFFE;", "\uFFFF", "&#xFFFF;", "&#65535;", "\x01", "&#x1;"}) {
    SCOPED_TRACE(text);
    const std::string error =
        error_of([&] { parse_xml(document(std::string("<string>") + text + "</string>")); });
    EXPECT_NE(error.find("Invalid XML property list at line 4, column 9"), std::string::npos) << error;
  }
}

TEST(XmlReader, ReadsEveryKindAndTheSyntaxAroundIt) {
  // The input starts with a UTF-8 byte order mark, which the reader has to skip. The first string
  // is broken up by a comment, a CDATA section and references, and all the pieces must join into
  // one value; the zero-padded reference 65 gives the final "A".
  const std::string xml =
      "\xEF\xBB\xBF" +
      document(
          "<!-- a comment -->\n"
          "<dict>\n"
          "  <key>text</key> <string>a<!-- x -->b<![CDATA[<&>]]>&amp;&#233;&#x1F600;&#0000000065;</string>\n"
          "  <key>empty</key><string/>\n"
          "  <key>spaces</key><string>  </string>\n"
          "  <key>integers</key><array><integer>+5</integer><integer> 0x1F </integer>"
          "<integer>-0</integer><integer>-9223372036854775808</integer></array>\n"
          "  <key>reals</key><array><real>1E3</real><real>.5</real><real>+infinity</real>"
          "<real>-Infinity</real></array>\n"
          "  <key>date</key><date>2000-02-29T23:59:59Z</date>\n"
          "  <key>data</key><data>\n\tAAEC\n\tAw==\n</data>\n"
          "  <key>empty data</key><data/>\n"
          "  <key>flags</key><array><true/><false/></array>\n"
          "  <key>uid</key><dict><key>CF$UID</key><integer>9</integer></dict>\n"
          "  <key>not a uid</key><dict><key>CF$UID</key><string>9</string></dict>\n"
          "</dict>\n");
  // A dictionary whose one key is CF$UID becomes a Uid only when the value is an integer. With the
  // string "9" it stays an ordinary dictionary.
  const Value expected(Dictionary{
      {"text", "ab<&>&\u00e9\U0001f600A"},
      {"empty", ""},
      {"spaces", "  "},
      {"integers", Array{5, 31, 0, std::numeric_limits<std::int64_t>::min()}},
      {"reals",
       Array{1000.0, 0.5, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}},
      {"date", Date::from_unix(951868799)},
      {"data", Data{0, 1, 2, 3}},
      {"empty data", Data{}},
      {"flags", Array{true, false}},
      {"uid", Uid{9}},
      {"not a uid", Dictionary{{"CF$UID", "9"}}},
  });
  // Uses parse on raw bytes instead of parse_xml, so the XML form has to be recognised from the
  // content, even behind the byte order mark.
  const Value value = parse(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
  EXPECT_EQ(value, expected) << describe(value);
  // NaN never equals itself, so it cannot be part of the expected value above and needs its own
  // check.
  EXPECT_TRUE(std::isnan(*parse_xml(document("<real>nan</real>\n")).get_if<double>()));
}

TEST(XmlReader, RefusesMalformedDocuments) {
  // Here error is only a fragment that must occur somewhere in the message, unlike the writer's
  // table, which holds whole messages. Some fragments include the position as well.
  struct Case {
    std::string_view name;
    std::string xml;
    std::string_view error;
  };
  // One level more than the 512 that the expected error names, and properly closed, so depth is
  // the only thing wrong with it.
  std::string too_deep;
  for (int i = 0; i < 513; ++i) too_deep += "<array>";
  for (int i = 0; i < 513; ++i) too_deep += "</array>";
  const Case cases[] = {
      {"duplicate key", document("<dict>\n\t<key>a</key>\n\t<true/>\n\t<key>a</key>\n\t<false/>\n</dict>\n"),
       "at line 7, column 2: duplicate key 'a'"},
      {"key without value at the end", document("<dict><key>a</key></dict>"), "key 'a' without a value"},
      {"key followed by key", document("<dict><key>a</key><key>b</key><true/></dict>"),
       "key 'a' without a value"},
      {"value without key", document("<dict><true/></dict>"), "<true> without a key"},
      {"key outside a dictionary", document("<array><key>a</key></array>"), "<key> outside a dictionary"},
      {"unknown element", document("<dict><key>a</key><null/></dict>"), "unknown element <null>"},
      {"malformed integer", document("<integer>12a</integer>"), "malformed integer '12a'"},
      {"empty integer", document("<integer/>"), "malformed integer ''"},
      {"bare hex prefix", document("<integer>0x</integer>"), "malformed integer '0x'"},
      {"integer above 2^64-1", document("<integer>18446744073709551616</integer>"),
       "integer outside -2^63 to 2^64-1"},
      {"integer below -2^63", document("<integer>-9223372036854775809</integer>"),
       "integer outside -2^63 to 2^64-1"},
      {"malformed real", document("<real>1.2.3</real>"), "malformed real '1.2.3'"},
      {"real word", document("<real>one</real>"), "malformed real 'one'"},
      {"real out of range", document("<real>1e400</real>"), "malformed real '1e400'"},
      {"month 13", document("<date>2026-13-01T00:00:00Z</date>"), "malformed date"},
      {"February 30", document("<date>2026-02-30T00:00:00Z</date>"), "malformed date"},
      {"February 29 of a common year", document("<date>1900-02-29T00:00:00Z</date>"), "malformed date"},
      {"date without zone", document("<date>2026-01-01T00:00:00</date>"), "malformed date"},
      {"date with space", document("<date>2026-01-01 00:00:00Z</date>"), "malformed date"},
      {"base64 without padding", document("<data>AAA</data>"), "malformed Base64 in <data>"},
      {"base64 with too much padding", document("<data>A===</data>"), "malformed Base64 in <data>"},
      {"base64 padding inside", document("<data>AA=A</data>"), "malformed Base64 in <data>"},
      {"base64 foreign character", document("<data>AA*A</data>"), "malformed Base64 in <data>"},
      {"text in a dictionary", document("<dict>junk<key>a</key><true/></dict>"), "text outside elements"},
      {"text in an array", document("<array><true/>junk</array>"), "text outside elements"},
      {"text beside the value", document("junk<true/>"), "text outside elements"},
      {"text after the root", document("<true/>") + "junk", "text outside elements"},
      {"CDATA in a dictionary", document("<dict><![CDATA[x]]></dict>"), "text outside elements"},
      {"element inside a string", document("<string>a<b/>c</string>"), "element <b> inside <string>"},
      {"content in true", document("<true>yes</true>"), "<true/> with content"},
      {"two values", document("<true/><false/>"), "<plist> holds more than one value"},
      {"no value", document(""), "<plist> holds no value"},
      {"other root", "<dict/>", "root element is <dict>, not <plist>"},
      {"two roots", document("<true/>") + "<plist/>", "second root element"},
      {"unclosed element", std::string(kHead) + "<dict>", "Start-end tags mismatch"},
      {"mismatched end tag", document("<dict></array>"), "at line 4, column 9: Start-end tags mismatch"},
      {"unknown entity", document("<string>&nbsp;</string>"), "unknown entity '&nbsp;'"},
      {"bare ampersand", document("<string>a & b</string>"), "'&' that starts no reference"},
      {"reference to NUL", document("<string>&#0;</string>"),
       "character reference to a character XML does not allow"},
      {"reference to a surrogate", document("<string>&#xD800;</string>"),
       "character reference to a character XML does not allow"},
      {"reference past the Unicode range", document("<string>&#99999999999999;</string>"),
       "character reference to a character XML does not allow"},
      {"malformed reference", document("<string>&#12a;</string>"), "malformed character reference '&#12a;'"},
      {"invalid UTF-8", document("<string>\xC3\x28</string>"),
       "at line 4, column 9: text is not valid UTF-8"},
      {"control character", document("<string>\x01</string>"), "control character 0x01"},
      {"nested deeper than the limit", document(too_deep), "containers nested deeper than 512 levels"},
      {"empty input", "", "no root element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { parse_xml(c.xml); });
    // Checks the prefix shared by all reader errors first, then the fragment for this case, so a
    // failure shows which part changed.
    EXPECT_NE(error.find("Invalid XML property list"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(XmlReader, AcceptsNestingUpToTheLimit) {
  std::string xml;
  for (std::size_t i = 0; i < kMaxDepth; ++i) xml += "<array>";
  for (std::size_t i = 0; i < kMaxDepth; ++i) xml += "</array>";
  const Value value = parse_xml(document(xml));
  // Walks down the first element of each array. The innermost array is empty and is counted before
  // the break, so the count comes to kMaxDepth exactly.
  std::size_t depth = 0;
  const Value* level = &value;
  while (const Array* items = level->as_array()) {
    ++depth;
    if (items->empty()) break;
    level = &items->front();
  }
  EXPECT_EQ(depth, kMaxDepth);
}

// Hostile nesting far past the limit is refused without exhausting the stack.
TEST(XmlReader, RefusesVeryDeepNesting) {
  std::string xml;
  for (int i = 0; i < 200000; ++i) xml += "<dict><key>k</key>";
  // The dictionaries are still open here, so the text is not well-formed either. Only the common
  // prefix is checked, because either fault may be reported first.
  EXPECT_NE(error_of([&] { parse_xml(document(xml)); }).find("Invalid XML property list"), std::string::npos);
  // With the tags closed the text is well-formed XML, and the depth limit has to be the reason
  // given.
  for (int i = 0; i < 200000; ++i) xml += "</dict>";
  EXPECT_NE(error_of([&] { parse_xml(document(xml)); }).find("nested deeper than 512"), std::string::npos);
}

TEST(XmlReader, RefusesEveryTruncation) {
  const std::string xml = write_xml(Value(Dictionary{{"a", Array{1, "two", Data{3}}}, {"b", Dictionary{}}}));
  // The offset just past the closing plist tag. The newline after it is not needed, so a cut there
  // would leave a valid document and must stay out of the loop.
  const std::size_t complete = xml.rfind("</plist>") + std::string_view("</plist>").size();
  // Starts at 0, the empty input, and stops one character short of the complete document, so the
  // last cut lacks only the final ">".
  for (std::size_t cut = 0; cut < complete; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_NE(error_of([&] { parse_xml(std::string_view(xml).substr(0, cut)); }), "no error");
  }
  // Shows that the bound is exact: with one more character than the longest refused prefix the
  // document parses to the same value.
  EXPECT_EQ(parse_xml(xml.substr(0, complete)), parse_xml(xml));
}

}  // namespace
}  // namespace platform::plist
