/*
 * Runs a file-backed key-value store against a real temporary folder and checks both what it
 * returns and what it leaves on disk. Each test gets a fresh root with a "store" folder in it; the
 * space beside that folder holds files the store must not touch. Failures are caught as reports
 * and compared by their root line and, for I/O errors, by their single cause. Together the tests
 * fix the rules of the store: owner-only files, whole replacement of old values, absence as no
 * value, and refusal of keys that are not plain relative paths.
 */
#include "corvane/util/fs_storage.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <algorithm>
#include <system_error>
#include <thread>
#include <typeindex>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/report/report.hpp"

namespace fs = std::filesystem;

namespace {

using platform::report::Report;

// Each char is converted to an unsigned byte, so "\xFF" becomes 255 even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Reads the file directly, without the storage class, so that its writes are checked
// independently. A file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The report an action throws; an empty optional when it throws none.
std::optional<Report> report_of(const std::function<void()>& action) {
  // Catches Report alone; an exception of another type goes through and fails the test.
  try {
    action();
  } catch (const Report& report) {
    return report;
  }
  return std::nullopt;
}

// Root text, and whether the only cause is the I/O error.
void expect_io_failure(const std::optional<Report>& report, std::string_view line) {
  // The asserts here leave just this helper, not the calling test, but they keep the lines below
  // from reading an empty optional or a missing child.
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->root().context->text(), line);
  ASSERT_EQ(report->root().children.size(), 1u);
  // The type must match exactly: std::filesystem::filesystem_error derives from std::system_error
  // but would fail this check.
  EXPECT_EQ(report->root().children[0]->context->type(), std::type_index(typeid(std::system_error)));
}

class FsStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the string itself, so root_ is taken from it after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "fs-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "store");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FsStorageTest, KeyWithSlashIsAFileInASubfolder) {
  corvane::FsStorage storage(root_ / "store");
  storage.store("0a1b2c/key", "text value");
  EXPECT_TRUE(fs::is_directory(root_ / "store" / "0a1b2c"));
  EXPECT_EQ(file_text(root_ / "store" / "0a1b2c" / "key"), "text value");
  EXPECT_EQ(storage.retrieve("0a1b2c/key"), "text value");

  // Holds a zero byte and an invalid UTF-8 pair, so text handling or a stop at the zero would show
  // up as a difference.
  const std::vector<std::uint8_t> binary{0, 0xC3, 0x28, '\n'};
  storage.store_data("0a1b2c/key", binary);
  EXPECT_EQ(storage.retrieve_data("0a1b2c/key"), binary);
  // One byte over four: nothing of the longer value may remain behind it.
  storage.store("0a1b2c/key", "x");
  EXPECT_EQ(file_text(root_ / "store" / "0a1b2c" / "key"), "x");
}

TEST_F(FsStorageTest, OnlyTheOwnerMayReadAValue) {
  corvane::FsStorage storage(root_ / "store");
  storage.store("anisette_state", "secret");
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "store" / "anisette_state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(FsStorageTest, MissingFileIsNoValue) {
  corvane::FsStorage storage(root_ / "store");
  EXPECT_EQ(storage.retrieve("absent"), std::nullopt);
  // A missing parent folder also means no value, not a read error.
  EXPECT_EQ(storage.retrieve_data("deeper/absent"), std::nullopt);
  // Removing what is not there is no failure, so callers need not check first.
  EXPECT_NO_THROW(storage.remove("absent"));
}

TEST_F(FsStorageTest, RemovedValueNeverReadsBack) {
  corvane::FsStorage storage(root_ / "store");
  storage.store_data("d1/key", bytes_of("private key"));
  storage.remove("d1/key");
  EXPECT_FALSE(fs::exists(root_ / "store" / "d1" / "key"));
  EXPECT_EQ(storage.retrieve("d1/key"), std::nullopt);
  EXPECT_EQ(storage.retrieve_data("d1/key"), std::nullopt);
}

TEST_F(FsStorageTest, InvalidUtf8ReadsAsReplacementText) {
  // The literals are split because a hex escape takes in every hex digit that follows: the "a" of
  // "and" and the "e" of "end" would become part of it. The temporary stream closes the file at
  // the end of the statement, before the store reads it.
  std::ofstream(root_ / "store" / "raw", std::ios::binary) << "ok\xFF"
                                                              "and\xE2\x82"
                                                              "end";
  corvane::FsStorage storage(root_ / "store");
  // The stray byte FF becomes one U+FFFD. E2 82 is the start of a three-byte character that is cut
  // off, and the two bytes together also become one replacement, not two.
  EXPECT_EQ(storage.retrieve("raw"),
            "ok\xEF\xBF\xBD"
            "and\xEF\xBF\xBD"
            "end");
  EXPECT_EQ(storage.retrieve_data("raw"), bytes_of("ok\xFF"
                                                   "and\xE2\x82"
                                                   "end"));
}

// A new value goes to a new file that replaces the old one whole: the old file is never cut
// short (a second name of it keeps the old bytes), and nothing is left beside the value.
TEST_F(FsStorageTest, NewValueReplacesTheOldFileWhole) {
  corvane::FsStorage storage(root_ / "store");
  storage.store("dir/key", "old value");
  // Both names refer to the same file. Writing in place would change what "old" reads; putting a
  // new file under the key leaves it alone.
  fs::create_hard_link(root_ / "store/dir/key", root_ / "old");
  storage.store("dir/key", "new");
  EXPECT_EQ(file_text(root_ / "old"), "old value");
  EXPECT_EQ(storage.retrieve("dir/key"), "new");
  std::vector<std::string> names;
  // The folder is listed after the second store, so a temporary file left beside the value would
  // appear as a second name.
  for (const auto& entry : fs::directory_iterator(root_ / "store/dir")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"key"});
  EXPECT_EQ(fs::status(root_ / "store/dir/key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsStorageTest, ConcurrentWritersLeaveOneWholeValue) {
  corvane::FsStorage storage(root_ / "store");
  std::vector<std::string> values;
  // Each value is 4096 copies of one letter, from a to h, so a mix of two writes or a shortened
  // one equals none of them.
  for (int i = 0; i < 8; ++i) values.push_back(std::string(4096, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  // The threads refer to strings inside the vector, which must not change until they are joined.
  for (const std::string& value : values)
    writers.emplace_back([&storage, &value] {
      for (int round = 0; round < 20; ++round) storage.store("key", value);
    });
  for (std::thread& writer : writers) writer.join();
  const auto stored = storage.retrieve("key");
  ASSERT_TRUE(stored);
  EXPECT_NE(std::find(values.begin(), values.end(), *stored), values.end());
}

TEST_F(FsStorageTest, IoFailuresCarryTheirContextLine) {
  // The storage root is a regular file here, so the failure comes from creating the folder, before
  // any value is written.
  std::ofstream(root_ / "file") << "x";
  corvane::FsStorage below_a_file(root_ / "file");
  expect_io_failure(report_of([&] { below_a_file.store("k", "v"); }),
                    corvane::kFailedToCreateStorageDirectory);

  corvane::FsStorage storage(root_ / "store");
  storage.store("folder/key", "v");
  // The key "folder" names a folder, which can be neither read nor written as a file.
  expect_io_failure(report_of([&] { storage.store("folder", "v"); }), corvane::kFailedToWriteDataToFile);
  expect_io_failure(report_of([&] { storage.retrieve("folder"); }), corvane::kFailedToReadDataFromFile);
  expect_io_failure(report_of([&] { storage.retrieve_data("folder"); }), corvane::kFailedToReadDataFromFile);
  // A folder under the key is an I/O failure, unlike an absent key, which remove accepts.
  expect_io_failure(report_of([&] { storage.remove("folder"); }), corvane::kFailedToRemoveDataFile);
}

TEST_F(FsStorageTest, KeysThatCouldLeaveTheFolderAreRefused) {
  std::ofstream(root_ / "outside") << "keep";
  corvane::FsStorage storage(root_ / "store");
  // The keys are empty, absolute, or have an empty, "." or ".." part, a backslash or a zero byte.
  // The last one needs its length of 3, as the string would otherwise end at the zero and become
  // the valid key "a".
  const std::string keys[] = {"",    "/abs", "../outside", "a/../../outside", "a//b", "./a",
                              "a/.", "a/",   "..",         "a\\..\\b",        "a\\b", std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Reading and removing are checked as well as writing, so no operation may skip the key check.
    const std::function<void()> operations[] = {
        [&] { storage.store(key, "overwritten"); }, [&] { storage.retrieve(key); },
        [&] { storage.store_data(key, bytes_of("overwritten")); }, [&] { storage.retrieve_data(key); },
        [&] { storage.remove(key); }};
    for (const auto& operation : operations) {
      const auto report = report_of(operation);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->root().context->text(), corvane::kInvalidStorageKey);
    }
  }
  EXPECT_EQ(file_text(root_ / "outside"), "keep");
  // The folder must stay empty, so a key such as "a/../../outside" has to be refused before its
  // folder "a" is created.
  EXPECT_TRUE(fs::is_empty(root_ / "store"));
}

}  // namespace
