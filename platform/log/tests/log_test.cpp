/*
 * Tests the logging library from the outside: sinks that capture records in memory, the text
 * layout of a line, daily files on disk, and the bridge from spdlog. The installed sinks are
 * shared by the whole process, so a test that adds one takes it out again, mostly through a guard
 * object; a sink left behind would change what later tests see as enabled. Time is passed in by
 * the records, which lets the file tests cross midnight without waiting. The last test installs a
 * pipeline that it does not remove, so it has to follow the tests that expect no sink.
 */
#include "platform/log/log.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps a copy of each record it is given. The mutex guards the list, so a test may read it while
// another thread logs.
class Capture final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy taken under the lock, so the caller's snapshot stays fixed while more records
  // arrive.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a capture for one test and removes it afterwards.
struct Installed {
  // Members are built in the order they are declared, so capture exists before install_sink uses
  // it. Declaring id first would hand over a pointer not yet constructed.
  explicit Installed(Level level) : capture(std::make_shared<Capture>()), id(install_sink(capture, level)) {}
  ~Installed() { remove_sink(id); }
  std::shared_ptr<Capture> capture;
  SinkId id;
};

class TempFolder {
 public:
  TempFolder() {
    // The process id separates test programs running at once, and the counter separates folders
    // within one program.
    path_ = fs::temp_directory_path() /
            ("palomire-log-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // An earlier process may have had the same id and left its folder behind, so start from an
    // empty one.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code does not report failures by throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Returns a sorted set, because directory iteration has no fixed order to compare against.
  std::set<std::string> names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day,
                                          std::chrono::microseconds since_midnight = {}) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + since_midnight;
}

TEST(LogSinks, LevelFilterAndFieldsPerSink) {
  Installed at_debug(Level::Debug);
  Installed at_warn(Level::Warn);
  // A level counts as enabled once one sink takes it: Debug passes through the first sink although
  // the second starts at Warn.
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));

  trace("tethra::usbmuxd", "dropped {}", 1);
  debug("tethra::usbmuxd", "listing {} devices", 2);
  write(Level::Error, "panic", "panic captured", {{"thread", "<unnamed>"}, {"message", "boom"}});

  const auto seen = at_debug.capture->records();
  // ASSERT ends the test here on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Debug);
  EXPECT_EQ(seen[0].target, "tethra::usbmuxd");
  EXPECT_EQ(seen[0].message, "listing 2 devices");
  EXPECT_TRUE(seen[0].fields.empty());
  EXPECT_EQ(seen[1].target, "panic");
  ASSERT_EQ(seen[1].fields.size(), 2u);
  EXPECT_EQ(seen[1].fields[1].name, "message");
  EXPECT_EQ(seen[1].fields[1].value, "boom");

  const auto warned = at_warn.capture->records();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "panic captured");
}

TEST(LogSinks, RemovedSinksReceiveNothing) {
  auto capture = std::make_shared<Capture>();
  const SinkId id = install_sink(capture, Level::Trace);
  info("palomire_setup_lib::account", "before");
  EXPECT_TRUE(remove_sink(id));
  // The second removal returns false, so an id is good for one removal.
  EXPECT_FALSE(remove_sink(id));
  info("palomire_setup_lib::account", "after");
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0].message, "before");
  // Holds only if no other sink is installed, so it also depends on earlier tests having removed
  // theirs.
  EXPECT_FALSE(enabled(Level::Error));
}

// A sink that logs while it handles a record; its own record must not come back to it.
class Echo final : public Sink {
 public:
  // Logs back through both routes at a level this sink takes. If the direct call were delivered
  // here again, write would call itself without end.
  void write(const Record& record) override {
    ++calls;
    platform::log::error("echo", "echo of {}", record.message);
    spdlog::error("echo through spdlog");
  }
  int calls = 0;
};

TEST(LogSinks, RecordsWrittenInsideASinkAreDropped) {
  auto echo = std::make_shared<Echo>();
  const SinkId id = install_sink(echo, Level::Trace);
  // A second sink shows that the nested record reaches no sink at all, rather than just skipping
  // the one that wrote it.
  Installed capture(Level::Trace);
  info("target", "once");
  remove_sink(id);
  EXPECT_EQ(echo->calls, 1);
  ASSERT_EQ(capture.capture->records().size(), 1u);
  EXPECT_EQ(capture.capture->records()[0].message, "once");
}

// Counts how often it is formatted.
struct Costly {
  // Points at the test's own counter, so copies of the argument still count in one place.
  int* formatted;
};

}  // namespace
}  // namespace platform::log

// A specialization has to be declared in a namespace enclosing the template, so platform::log is
// closed above and reopened below. The base class supplies parsing of the format spec.
template <>
struct fmt::formatter<platform::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const platform::log::Costly& costly, fmt::format_context& context) const {
    ++*costly.formatted;
    return fmt::formatter<std::string_view>::format("costly", context);
  }
};

namespace platform::log {
namespace {

// Nothing is formatted, and a lazy argument is not even built, unless some sink takes the level.
TEST(LogSinks, FormatsOnlyWhatSomeSinkTakes) {
  int formatted = 0;
  int built = 0;
  const auto lazy_text = [&] {
    ++built;
    return std::string("built");
  };
  trace("target", "{} {}", Costly{&formatted}, lazy(lazy_text));
  debug("target", "{} {}", Costly{&formatted}, lazy(lazy_text));
  {
    Installed info_sink(Level::Info);
    debug("target", "{} {}", Costly{&formatted}, lazy(lazy_text));
    // These zeros cover three calls: two made with no sink installed and one Debug call below the
    // Info sink.
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(built, 0);
    info("target", "{} {}", Costly{&formatted}, lazy(lazy_text));
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(built, 1);
    ASSERT_EQ(info_sink.capture->records().size(), 1u);
    EXPECT_EQ(info_sink.capture->records()[0].message, "costly built");
  }
  {
    Installed trace_sink(Level::Trace);
    trace("target", "{} {}", Costly{&formatted}, lazy(lazy_text));
    EXPECT_EQ(formatted, 2);
    ASSERT_EQ(trace_sink.capture->records().size(), 1u);
    EXPECT_EQ(trace_sink.capture->records()[0].message, "costly built");
  }
  // Both sinks are gone with their scopes, so even an error leaves the count at 2.
  error("target", "{}", Costly{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_FALSE(enabled(Level::Error, "target"));
}

TEST(LogFile, LineLayout) {
  const Record record{Level::Info,
                      "palomire_setup_lib::sideload",
                      "Progress",
                      {{"percent", "42"}, {"done", "false"}},
                      utc(2026, 1, 2, 3h + 4min + 5s + 678901us)};
  // The level is right-aligned to five columns, hence two spaces before INFO and one before ERROR.
  EXPECT_EQ(format_line(record),
            "2026-01-02T03:04:05.678901Z  INFO palomire_setup_lib::sideload: Progress percent=42 done=false");
  const Record bare{Level::Error, "panic", "", {{"a", "1"}}, utc(2026, 12, 31, 23h + 59min + 59s + 999999us)};
  // An empty message adds no space of its own: the first field follows directly after the target's
  // colon.
  EXPECT_EQ(format_line(bare), "2026-12-31T23:59:59.999999Z ERROR panic: a=1");
}

TEST(LogFile, DailyFilesByUtcDateKeepTheNewestTwo) {
  TempFolder folder;
  std::ofstream(folder.path() / "palomire-setup.2026-03-01.log") << "old\n";
  std::ofstream(folder.path() / "palomire-setup.2026-03-02.log") << "older day two\n";
  std::ofstream(folder.path() / "notes.txt") << "not a log\n";
  std::ofstream(folder.path() / "palomire-setup.latest.log") << "no date\n";

  const auto sink = open_daily_file(folder.path(), "palomire-setup", "log", 2, utc(2026, 3, 3, 1h));
  // The limit of 2 includes the file just opened for 3 March, so 1 March goes. Names without a
  // date in the expected place are neither counted nor deleted.
  EXPECT_EQ(folder.names(),
            (std::set<std::string>{"notes.txt", "palomire-setup.2026-03-02.log",
                                   "palomire-setup.2026-03-03.log", "palomire-setup.latest.log"}));

  sink->write({Level::Debug, "t", "day three", {}, utc(2026, 3, 3, 2h)});
  // The record's own time drives the change of file: midnight belongs to the new day, and opening
  // it pushes out 2 March.
  sink->write({Level::Info, "t", "day four", {}, utc(2026, 3, 4, 0us)});
  // A record older than the open file does not switch back; it is appended to the 4 March file
  // with its own timestamp.
  sink->write({Level::Info, "t", "late record of day three", {}, utc(2026, 3, 3, 23h)});
  EXPECT_EQ(folder.names(),
            (std::set<std::string>{"notes.txt", "palomire-setup.2026-03-03.log",
                                   "palomire-setup.2026-03-04.log", "palomire-setup.latest.log"}));

  EXPECT_EQ(read_file(folder.path() / "palomire-setup.2026-03-03.log"),
            "2026-03-03T02:00:00.000000Z DEBUG t: day three\n");
  const std::string day_four = read_file(folder.path() / "palomire-setup.2026-03-04.log");
  EXPECT_EQ(day_four,
            "2026-03-04T00:00:00.000000Z  INFO t: day four\n"
            "2026-03-03T23:00:00.000000Z  INFO t: late record of day three\n");
  // No escape byte means no terminal colour codes in the file.
  EXPECT_EQ(day_four.find('\x1b'), std::string::npos);
}

TEST(LogFile, UnopenableFolderThrows) {
  TempFolder folder;
  // Only the outer temporary folder exists; the missing folders below it are not created on
  // demand.
  EXPECT_THROW(open_daily_file(folder.path() / "missing" / "logs", "palomire-setup", "log", 2),
               std::system_error);
}

// Installs the process-wide pipeline, so it runs last in this file.
TEST(LogSubscriber, InstalledOnceAndBridgesSpdlog) {
  auto capture = std::make_shared<Capture>();
  install_subscriber({{capture, Level::Debug}});
  EXPECT_THROW(install_subscriber({{std::make_shared<Capture>(), Level::Trace}}), SubscriberAlreadyInstalled);

  spdlog::info("from a library that logs through spdlog");
  spdlog::trace("below the filter");
  debug("palomire_setup_lib::device", "ours");
  const auto seen = capture->records();
  // The spdlog trace is below Debug, leaving one bridged record, which gets the fixed target
  // "log", and one direct record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "log");
  EXPECT_EQ(seen[0].level, Level::Info);
  EXPECT_EQ(seen[0].message, "from a library that logs through spdlog");
  EXPECT_EQ(seen[1].target, "palomire_setup_lib::device");
}

}  // namespace
}  // namespace platform::log
