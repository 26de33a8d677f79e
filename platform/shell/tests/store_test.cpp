/*
 * Exercises JSON stores backed by files in a folder made fresh for each test. Entries are set in
 * memory and reach the disk on save. The tests cover sharing one store between callers, unreadable
 * files, saves from two threads and the file names that are accepted.
 */
#include "platform/shell/store.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side apart. The folder is
    // removed first in case an earlier run with the same id left files behind.
    folder_ = fs::temp_directory_path() / ("palomire-store-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string read(const char* name) {
    std::ifstream in(folder_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
};

TEST_F(StoreTest, SetThenSaveWritesTheFile) {
  auto store = store_in(folder_, "preferences.json");
  EXPECT_EQ(store->entries().dump(), "{}");  // no file yet
  store->set("lang", "en");
  store->set("overrideKeyring", true);
  EXPECT_FALSE(fs::exists(folder_ / "preferences.json"));
  store->save();
  EXPECT_EQ(nlohmann::json::parse(read("preferences.json")),
            nlohmann::json({{"lang", "en"}, {"overrideKeyring", true}}));
  // The program's own code sees the page's store.
  EXPECT_EQ(store_in(folder_, "preferences.json").get(), store.get());
  EXPECT_EQ(store_in(folder_, "preferences.json")->get("lang"), nlohmann::ordered_json("en"));
}

TEST_F(StoreTest, ReadsExistingAndKeepsUnreadableFiles) {
  std::ofstream(folder_ / "data.json") << R"({"ids":["a@b.c"]})";
  EXPECT_EQ(store_in(folder_, "data.json")->get("ids")->dump(), R"(["a@b.c"])");

  // The array is cut off midway, so it does not parse. The store then starts out empty, and after
  // a save the old text must still exist under the .corrupt name.
  std::ofstream(folder_ / "broken.json") << "{\"ids\": [";
  auto broken = store_in(folder_, "broken.json");
  EXPECT_EQ(broken->entries().dump(), "{}");
  broken->save();
  EXPECT_EQ(read("broken.json.corrupt"), "{\"ids\": [");
}

TEST_F(StoreTest, ConcurrentSavesLeaveTheLatestWholeFile) {
  // The page saves on the main thread while the program's code saves from a worker.
  auto store = store_in(folder_, "data.json");
  // Each thread counts up its own key and ends at 49. A lower number or a missing key in the final
  // file would mean that an older snapshot had overwritten a newer one.
  auto saver = [&](const std::string& key) {
    for (int n = 0; n < 50; ++n) {
      store->set(key, n);
      store->save();
    }
  };
  std::thread page(saver, "page");
  std::thread program(saver, "program");
  page.join();
  program.join();
  EXPECT_EQ(nlohmann::json::parse(read("data.json")), nlohmann::json({{"page", 49}, {"program", 49}}));
  EXPECT_FALSE(fs::exists(folder_ / "data.json.tmp"));
}

TEST_F(StoreTest, NamesStayInsideTheFolder) {
  // Besides parent steps and empty names, both kinds of slash are refused, although Linux allows a
  // backslash in a file name.
  for (const char* name : {"../x.json", "a/b.json", "..", ".", "", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store_in(folder_, name), std::invalid_argument);
  }
}

}  // namespace
}  // namespace platform::shell
