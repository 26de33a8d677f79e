// Both forms checked against Python's plistlib: what we write it reads, what it writes we read,
// and our XML is byte for byte what it writes.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"

namespace platform::plist {
namespace {

namespace fs = std::filesystem;

// The absolute path bypasses the PATH search, so the tests need an interpreter at this very place.
const char* const kPython = "/usr/bin/python3";

fs::path script() {
  return fs::path(PALOMIRE_SOURCE_DIR) / "platform/plist/tests/plistlib_check.py";
}

// The document of corpus() in plistlib_check.py.
Value corpus(std::string_view form) {
  Data large(100000);
  // As 7 is odd, the sequence 3, 10, 17 and so on runs through all 256 byte values before it
  // repeats.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  // Ten arrays around the data push its XML text far to the right, which covers layout at a deep
  // indent.
  Value deep(Data(40, 'x'));
  for (int i = 0; i < 10; ++i) deep = Value(Array{deep});
  Array many;
  // The 300 different integers take the binary form past 256 objects, so its references no longer
  // fit in one byte.
  for (int i = 0; i < 300; ++i) many.emplace_back(i);
  // Takes seconds since 1970. Of those used below, -62135596800 is the first second of year 1 and
  // 253402300799 the last of year 9999, the ends of what XML can hold; 951825601 falls on the leap
  // day of 2000.
  const auto unix_date = [](double seconds) { return Value(Date::from_unix(seconds)); };
  // Entry order counts, because dictionaries compare in order and the XML is compared byte for
  // byte. The texts of 14 and 15 characters lie on either side of the point where a binary length
  // no longer fits in the marker's low nibble.
  Dictionary document{
      {"zero", 0},
      {"minus one", -1},
      {"most negative", std::numeric_limits<std::int64_t>::min()},
      {"most positive signed", std::numeric_limits<std::int64_t>::max()},
      {"two to the 63", std::uint64_t{1} << 63},
      {"most positive", std::numeric_limits<std::uint64_t>::max()},
      {"small numbers",
       Array{1, 255, 256, 65535, 65536, std::int64_t{4294967295}, std::int64_t{4294967296}, -255, -256}},
      {"empty text", ""},
      {"non-ascii", "Gr\u00fc\u00dfe, \u4e16\u754c \U0001f389"},
      {"escapes", "a & b < c > d \"q\" 'a' ]]> \t tab\nline"},
      {"fourteen chars", "abcdefghijklmn"},
      {"fifteen chars!!", "abcdefghijklmno"},
      {"empty data", Data{}},
      {"small data", Data{0x00, 0x01, 0x02, 0xff}},
      {"fifteen bytes", Data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e'}},
      {"large data", large},
      {"deep data", deep},
      {"reals",
       Array{0.0, -0.0, 0.1, 1e300, -2.5, 1e-05, 123456789.125, 1e16, 1e15, 5e-324, 1.7976931348623157e308}},
      {"infinities",
       Array{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}},
      {"dates", Array{Value(Date{0}), unix_date(0), unix_date(1798384993), unix_date(-62135596800.0),
                      unix_date(253402300799.0), unix_date(951825601)}},
      {"true", true},
      {"false", false},
      {"empty array", Array{}},
      {"empty dict", Dictionary{}},
      {"nested",
       Dictionary{
           {"level1", Array{Dictionary{{"level2", Array{Array{1, 2}, Array{Dictionary{{"deep", "x"}}}}}}}}}},
      {"unordered keys", Dictionary{{"b", 1}, {"a", 2}, {"c", 3}}},
      {"many", many},
  };
  if (form == "binary") {
    // UIDs are left out of the XML corpus, where they would turn into dictionaries. Both additions
    // go at the end, so the script must add them in this order too.
    document.insert_or_assign("uids",
                              Array{Uid{0}, Uid{255}, Uid{256}, Uid{65536}, Uid{std::uint64_t{1} << 32},
                                    Uid{std::numeric_limits<std::uint64_t>::max()}});
    document.insert_or_assign("shared text", Array{"same", "same", "same"});
  }
  return Value(std::move(document));
}

// Gives each test its own temporary folder for the documents and the script's log, and removes it
// afterwards.
class Plistlib : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real folder name.
    std::string pattern = (fs::temp_directory_path() / "plist-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the script; returns its exit status and leaves its output in `output_`.
  int run(const std::string& arguments) {
    const fs::path log = folder_ / "script.log";
    // The shell splits this line, so paths are in single quotes and callers must quote those in
    // `arguments` themselves. The error stream is redirected after the output, so both end up in
    // the log.
    const std::string command =
        std::string(kPython) + " '" + script().string() + "' " + arguments + " > '" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    output_ = read_text(log);
    // std::system returns a wait status, not the exit code. A command that did not exit normally
    // gives -1, which fails a comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string read_text(const fs::path& path) {
    // Binary mode keeps the bytes unchanged, which the comparison byte for byte depends on. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void write_file(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path folder_;
  std::string output_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST_F(Plistlib, ReadsWhatWeWrite) {
  for (const std::string form : {"xml", "binary"}) {
    SCOPED_TRACE(form);
    const fs::path file = folder_ / ("ours." + form);
    write_file(file, form == "xml" ? write_xml(corpus(form)) : as_text(write_binary(corpus(form))));
    // The message is evaluated only on failure, after run has returned, so `output_` belongs to
    // this run.
    EXPECT_EQ(run("check " + form + " '" + file.string() + "'"), 0) << output_;
  }
}

TEST_F(Plistlib, WeReadWhatItWrites) {
  for (const std::string form : {"xml", "binary"}) {
    SCOPED_TRACE(form);
    const fs::path file = folder_ / ("plistlib." + form);
    ASSERT_EQ(run("write " + form + " '" + file.string() + "'"), 0) << output_;
    const std::string bytes = read_text(file);
    const Value value = parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Compares inside EXPECT_TRUE so that a failure prints describe's text, which shortens the
    // 100000 bytes of data.
    EXPECT_TRUE(value == corpus(form)) << describe(value);
  }
}

TEST_F(Plistlib, OurXmlIsByteForByteWhatItWrites) {
  const fs::path file = folder_ / "plistlib.xml";
  ASSERT_EQ(run("write xml '" + file.string() + "'"), 0) << output_;
  const std::string theirs = read_text(file);
  const std::string ours = write_xml(corpus("xml"));
  // Stops at a difference in length and reports just the two sizes; the next check likewise avoids
  // printing both documents.
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs);
}

// A UID has no XML element: we write Apple's one-key dictionary, which plistlib reads as such.
TEST_F(Plistlib, ReadsOurUidInXmlAsItsDictionary) {
  const fs::path file = folder_ / "uid.xml";
  write_file(file, write_xml(Value(Array{Uid{7}})));
  EXPECT_EQ(run("read '" + file.string() + "'"), 0) << output_;
  // The two tabs follow from the nesting: the array has no indent, the dictionary in it one tab
  // and its entries two.
  EXPECT_NE(write_xml(Value(Array{Uid{7}})).find("<key>CF$UID</key>\n\t\t<integer>7</integer>"),
            std::string::npos);
}

}  // namespace
}  // namespace platform::plist
