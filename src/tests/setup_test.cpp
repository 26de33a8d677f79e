/*
 * Checks the start of the log pipeline and the application hook that uses it: which records reach
 * the daily file and the page, which old files remain, what an escaping exception leaves in the
 * log and how a failed start ends. The checked code runs in a child process that reports through
 * its exit code and stderr. Where the parent must see the files of its child, the case changes to
 * the "fast" style, because a "threadsafe" child works in a different folder.
 */
#include "src/lib/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/config/paths.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/tests/executor_fake.hpp"
#include "src/lib/states.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;

// The folder of the running case. The child of a "threadsafe" death test runs SetUp again and
// makes a folder of its own, which only that child can remove.
fs::path g_case_folder;

// The log pipeline is process-wide and installed once, so each case runs in a child process
// (a death test) that exits 0 when every check held and prints the first one that did not.
class SetupTest : public testing::Test {
 protected:
  // The process id keeps the folder of a "threadsafe" child apart from its parent's, and the case
  // name keeps cases apart. The style is set again for each case, so one that wants "fast" must
  // ask for it in its body.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    folder_ = fs::temp_directory_path() / ("palomire-setup-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    g_case_folder = folder_;
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Ends the child with 0 for an empty text, otherwise with 1 and the text on stderr. _Exit runs no
// destructors and no TearDown, which is why the folder has to be removed here.
[[noreturn]] void finish(const std::string& failure) {
  // A "fast" child shares the parent's folder, which the parent still reads and removes.
  if (GTEST_FLAG_GET(death_test_style) == "threadsafe") {
    // The overload with an error code does not throw, so a failed removal cannot hide the result
    // of the case.
    std::error_code ignored;
    fs::remove_all(g_case_folder, ignored);
  }
  if (failure.empty()) std::_Exit(0);
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::_Exit(1);
}

// Returns an empty text when the start succeeded. Only SetupError is turned into text; any other
// exception goes on and ends the child in another way than finish() does.
std::string error_of(const fs::path& folder) {
  try {
    start_log_pipeline(folder, [](std::string, nlohmann::ordered_json) {});
    return "";
  } catch (const SetupError& error) {
    return error.what();
  }
}

// Both starts have to happen in the same child, as the refusal depends on what the process has
// already installed.
TEST_F(SetupTest, SecondPipelineIsRefused) {
  EXPECT_EXIT(
      {
        if (!error_of(folder_).empty()) finish("first start failed");
        finish(error_of(folder_) == kSubscriberTwice ? "" : "second start was not refused");
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SetupTest, UnwritableLogFolderStopsTheStart) {
  // A plain file with this name keeps the folder from being created. The temporary stream closes
  // at the end of the statement, and a "threadsafe" child runs this line again for its own folder.
  std::ofstream(folder_ / "logs") << "a file where the folder belongs";
  EXPECT_EXIT(finish(error_of(folder_) == kNoLogFile ? "" : "log file was created"),
              testing::ExitedWithCode(0), "");
}

// Three lines are sent and the trace one is dropped everywhere, so the page gets two records: the
// debug line at index 0 and the warning, with level 4, at index 1.
TEST_F(SetupTest, DebugReachesFileAndPageTraceNeither) {
  EXPECT_EXIT(
      {
        std::vector<nlohmann::ordered_json> page;
        start_log_pipeline(folder_,
                           [&](std::string, nlohmann::ordered_json payload) { page.push_back(payload); });
        platform::log::trace("palomire_setup_lib::test", "trace line");
        platform::log::debug("palomire_setup_lib::test", "debug line");
        platform::log::warn("palomire_setup_lib::test", "warn line");
        std::string file_text;
        for (const auto& entry : fs::directory_iterator(folder_ / "logs")) {
          if (!entry.path().filename().string().starts_with("palomire-setup.") ||
              entry.path().extension() != ".log")
            finish("unexpected log file " + entry.path().string());
          // The pipeline is still running and nothing is flushed by hand, so the lines are found
          // only if they have been written out by now.
          std::ifstream in(entry.path());
          std::stringstream text;
          text << in.rdbuf();
          file_text += text.str();
        }
        if (file_text.find("trace line") != std::string::npos) finish("TRACE in the file");
        if (file_text.find("debug line") == std::string::npos) finish("DEBUG missing from the file");
        if (file_text.find('\x1b') != std::string::npos) finish("colour codes in the file");
        if (page.size() != 2) finish("page got " + std::to_string(page.size()) + " records");
        finish(page[0]["message"] == "debug line" && page[1]["level"] == 4 ? "" : "wrong page records");
      },
      testing::ExitedWithCode(0), "");
}

// The application as the shell hands it to the hook, with the main loop run by hand.
struct FakeApp {
  // Declared first because the bridge and the handle are built on it, and destroyed last for the
  // same reason.
  platform::shell::ManualExecutor executor;
  std::shared_ptr<platform::shell::Bridge> bridge = std::make_shared<platform::shell::Bridge>(
      executor, [](const std::string&) {}, platform::shell::PermissionSet{});
  // The executor is a member and not a heap object, so its shared pointer gets a deleter that does
  // nothing. It is valid only as long as this FakeApp stays in place.
  platform::shell::AppHandle app{bridge, std::make_shared<platform::shell::StateRegistry>(), nullptr,
                                 std::shared_ptr<platform::shell::Executor>(&executor, [](auto*) {})};
};

// Joins the files in whatever order the folder lists them, so callers may search for a line but
// not rely on order across files. A missing logs folder throws.
std::string log_file_text(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

TEST_F(SetupTest, EscapingExceptionsAreLoggedAsPanics) {
  // The parent reads the child's log file, so the child must be a fork that knows the folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // An exception that leaves a thread's function ends the process through std::terminate, so
  // join() never returns. The hook must therefore write the record before the process dies. The
  // empty pattern accepts any stderr text.
  EXPECT_DEATH(
      {
        start_log_pipeline(folder_, [](std::string, nlohmann::ordered_json) {});
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker broke"); }).join();
      },
      "");
  const std::string text = log_file_text(folder_);
  EXPECT_NE(text.find("panic captured"), std::string::npos) << text;
  EXPECT_NE(text.find("worker broke"), std::string::npos) << text;
  // The thread was given no name, hence the placeholder.
  EXPECT_NE(text.find("thread=<unnamed>"), std::string::npos) << text;
  // Target "panic", then the fields in their order; the location is file and line only.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(ERROR panic: panic captured thread=<unnamed> )"
                                                 R"(location=[^ :]+\.cpp:[0-9]+ message=worker broke )"
                                                 R"(backtrace=)")))
      << text;
}

TEST_F(SetupTest, StartKeepsTheTwoNewestDailyFiles) {
  // The parent looks at the folder after the child started the log.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Of the three dated files only 2020-01-03 may stay, next to the file the start creates for
  // today. notes.txt does not follow the naming pattern and must be left alone, which makes three
  // names in all.
  fs::create_directories(folder_ / "logs");
  for (const char* name : {"palomire-setup.2020-01-01.log", "palomire-setup.2020-01-02.log",
                           "palomire-setup.2020-01-03.log", "notes.txt"})
    std::ofstream(folder_ / "logs" / name) << "old\n";
  EXPECT_EXIT(finish(error_of(folder_)), testing::ExitedWithCode(0), "");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_ / "logs"))
    names.push_back(entry.path().filename().string());
  // A folder listing has no fixed order. Sorted, notes.txt comes first and the 2020 file before
  // today's.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "notes.txt");
  EXPECT_EQ(names[1], "palomire-setup.2020-01-03.log");
  EXPECT_TRUE(std::regex_match(names[2], std::regex(R"(palomire-setup\.\d{4}-\d\d-\d\d\.log)"))) << names[2];
}

// The variable is set inside the child, so the parent keeps its environment. The record reaches
// the listener only when the executor is drained, and exactly one is expected, so the set-up
// itself may send none.
TEST_F(SetupTest, HookOpensTheLogAndRegistersEmptyStates) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        FakeApp fake;
        std::vector<nlohmann::ordered_json> records;
        fake.app.listen("log-record",
                        [&](const nlohmann::ordered_json& payload) { records.push_back(payload); });
        setup_app(fake.app);
        if (fake.app.state<DeviceState>().copy() || fake.app.state<SideloaderState>().signed_in() ||
            fake.app.state<CancelState>().copy())
          finish("a state is not empty");
        platform::log::info("palomire_setup_lib::test", "after setup");
        fake.executor.drain();
        if (records.size() != 1 || records[0]["message"] != "after setup")
          finish("the record did not reach the application's events");
        const std::string text = log_file_text(folder_ / platform::config::kAppIdentifier);
        finish(text.find("after setup") != std::string::npos ? "" : "the record is not in the log file");
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SetupTest, HookStopsWithTheFailedStepsMessage) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    // Runs in the child, so a removed variable affects neither the parent nor the next entry of
    // the table.
    std::function<void(const fs::path&)> arrange;
    std::string_view message;
  };
  const Case cases[] = {
      {"no application-data folder",
       [](const fs::path&) {
         ::unsetenv("XDG_DATA_HOME");
         ::unsetenv("HOME");
       },
       kNoAppDataDir},
      {"logs is a file",
       [](const fs::path& folder) {
         ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
         fs::create_directories(folder / platform::config::kAppIdentifier);
         std::ofstream(folder / platform::config::kAppIdentifier / "logs") << "not a folder";
       },
       kNoLogFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // finish() also exits with 1 if the start goes on, so the exit code alone proves nothing. The
    // message on stderr makes the difference, and it is matched as a regular expression.
    EXPECT_EXIT(
        {
          c.arrange(folder_);
          FakeApp fake;
          setup_app(fake.app);
          finish("the start went on");
        },
        testing::ExitedWithCode(1), std::string{c.message});
  }
}

}  // namespace
}  // namespace palomire
