/*
 * Checks how records of signed phones are built from a time, read from JSON text, written back and
 * kept in one file. The first tests pass plain strings and numbers and touch no disk. The
 * fixture's tests work on signing.json in a folder of their own: each add_signing_record() call
 * takes in what the calls before it left there, puts one record under its udid and writes the file
 * again, and load_signing_records() shows the result. The order of the calls within such a test
 * therefore matters.
 */
#include "src/account/signing_records.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace palomire {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kT = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class SigningRecordsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the six X's in place, so the pattern has to be a writable string, and
    // folder_ takes it only after the call.
    std::string pattern = (fs::temp_directory_path() / "signing-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path file() const { return folder_ / "signing.json"; }
  // The temporary stream is closed at the end of the statement, so the text is in the file in full
  // before the next call reads it.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path folder_;
};

TEST(SigningRecordTimes, ExpireAfterSevenDaysAndRefreshAfterFive) {
  const SigningRecord record = make_signing_record("u", "d", "a", kT);
  EXPECT_EQ(record.signed_at, kT);
  // 7 * 86400 = 604800 and 5 * 86400 = 432000 seconds, counted from the signing time that is
  // passed in and not from the clock.
  EXPECT_EQ(record.expires_at, kT + 604800);
  EXPECT_EQ(record.refresh_due_at, kT + 432000);
  EXPECT_EQ(make_signing_record("u", "d", "a", 0).expires_at, 604800u);
}

TEST(SigningRecordForms, ReadLenientlyWhereAllowedAndStrictlyOtherwise) {
  const std::string record = R"({"udid":"U","deviceName":"D","appleId":"A","signedAt":1,"expiresAt":2,"refreshDueAt":3})";
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  // Times are unsigned 64-bit: 18446744073709551615 is 2^64 - 1 and passes, while one more is
  // refused and not wrapped or rounded. A repeated name is refused both inside a record and
  // between records, so no entry is silently lost.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"one record", R"({"U":)" + record + "}", true},
      {"white space everywhere", " \n{ \"U\" :\t" + record + " }\n ", true},
      {"an extra key", R"({"U":{"udid":"U","note":"x","deviceName":"D","appleId":"A","signedAt":1,"expiresAt":2,"refreshDueAt":3}})", true},
      {"array form", R"({"U":["U","D","A",1,2,3]})", true},
      {"array form with texts for times", R"({"U":["U","D","A","1","2","3"]})", false},
      {"array of five", R"({"U":["U","D","A",1,2]})", false},
      {"missing appleId", R"({"U":{"udid":"U","deviceName":"D","signedAt":1,"expiresAt":2,"refreshDueAt":3}})", false},
      {"duplicate key", R"({"U":{"udid":"U","udid":"V","deviceName":"D","appleId":"A","signedAt":1,"expiresAt":2,"refreshDueAt":3}})", false},
      {"duplicate member", R"({"U":)" + record + R"(,"U":)" + record + "}", false},
      {"negative time", R"({"U":["U","D","A",-5,2,3]})", false},
      {"fractional time", R"({"U":["U","D","A",1.5,2,3]})", false},
      {"time beyond 64 bits", R"({"U":["U","D","A",18446744073709551616,2,3]})", false},
      {"largest time", R"({"U":["U","D","A",18446744073709551615,2,3]})", true},
      {"invalid UTF-8", "{\"U\":[\"\xff\",\"D\",\"A\",1,2,3]}", false},
      {"trailing text", "{} x", false},
      {"not an object", "[]", false},
      {"not JSON", "signing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_signing_records(c.text).has_value(), c.readable);
  }
  const auto read = parse_signing_records(R"({"key":["U","D","A",1,2,3]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("key"), (SigningRecord{"U", "D", "A", 1, 2, 3}));  // the member name stands as it is
}

TEST(SigningRecordForms, WritesTheIndentedForm) {
  EXPECT_EQ(signing_records_text({}), "{}");
  // 10 + 604800 = 604810 and 10 + 432000 = 432010. The whole text is compared, so the field order,
  // the two-space indent and the absent final newline are all fixed.
  EXPECT_EQ(signing_records_text({{"U", make_signing_record("U", "iPhone", "a@b.c", 10)}}),
            "{\n  \"U\": {\n    \"udid\": \"U\",\n    \"deviceName\": \"iPhone\",\n    \"appleId\": \"a@b.c\",\n"
            "    \"signedAt\": 10,\n    \"expiresAt\": 604810,\n    \"refreshDueAt\": 432010\n  }\n}");
  EXPECT_EQ(signing_record_json(make_signing_record("U", "D", "A", 1)).dump(),
            R"({"udid":"U","deviceName":"D","appleId":"A","signedAt":1,"expiresAt":604801,"refreshDueAt":432001})");
}

TEST_F(SigningRecordsFile, AddingReplacesThePhonesRecordAndKeepsTheOthers) {
  EXPECT_TRUE(load_signing_records(file()).empty());
  add_signing_record(file(), "U1", "first", "a@b.c", kT);
  add_signing_record(file(), "U2", "second", "a@b.c", kT + 1);
  add_signing_record(file(), "U1", "renamed", "x@y.z", kT + 2);
  const SigningRecords records = load_signing_records(file());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("U1"), make_signing_record("U1", "renamed", "x@y.z", kT + 2));
  EXPECT_EQ(records.at("U2"), make_signing_record("U2", "second", "a@b.c", kT + 1));
  EXPECT_EQ(names(), std::vector<std::string>{"signing.json"});  // no temporary file is left

  // An extra key is read and gone after the next write.
  write(R"({"U":{"udid":"U","deviceName":"D","appleId":"A","signedAt":1,"expiresAt":2,"refreshDueAt":3,"note":"n"}})");
  add_signing_record(file(), "V", "d", "a", kT);
  EXPECT_EQ(read(file()).find("note"), std::string::npos);
  // write() replaced the file that held U1 and U2, so the two records are U, carried over, and V.
  EXPECT_EQ(load_signing_records(file()).size(), 2u);
}

// A file that cannot be read is kept aside, not replaced by a file with one record.
TEST_F(SigningRecordsFile, UnreadableFileIsKeptAside) {
  write("not json");
  add_signing_record(file(), "U", "d", "a", kT);
  EXPECT_EQ(names(), (std::vector<std::string>{"signing.json", "signing.json.corrupt"}));
  EXPECT_EQ(read(folder_ / "signing.json.corrupt"), "not json");
  EXPECT_EQ(load_signing_records(file()).size(), 1u);
  // The name signing.json.corrupt is taken by now, so the second unreadable file must get a number
  // instead of overwriting the first.
  write("{broken");
  add_signing_record(file(), "U", "d", "a", kT);
  EXPECT_EQ(read(folder_ / "signing.json.corrupt-1"), "{broken");
}

TEST_F(SigningRecordsFile, ConcurrentSigningsAreAllRecorded) {
  std::vector<std::thread> signings;
  // Sixteen different udids, so no add may replace another. Each add reads, changes and writes the
  // same file; unless the three steps are kept together, two threads could start from the same
  // records and one addition would be lost.
  for (int phone = 0; phone < 16; ++phone)
    signings.emplace_back([this, phone] { add_signing_record(file(), "U" + std::to_string(phone), "d", "a", kT); });
  for (std::thread& signing : signings) signing.join();
  EXPECT_EQ(load_signing_records(file()).size(), 16u);
}

}  // namespace
}  // namespace palomire
