// The daily log file and its line layout.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace platform::log {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// There is no default case, so compilers can warn when Level gains a value; the last return covers
// a value outside the enumerators.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

// system_clock counts in UTC, and floor rounds down even before 1970, so a time never lands in the
// following day.
std::chrono::sys_days utc_day(system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

// Zero padding gives every date the same width, which is_date() and the text sort in prune() rely
// on.
std::string date_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// True for "YYYY-MM-DD" made of digits.
bool is_date(std::string_view text) {
  // The size test has to come first, because positions 4 and 7 are read right after it.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (index == 4 || index == 7) continue;
    if (text[index] < '0' || text[index] > '9') return false;
  }
  return true;
}

// Once constructed, `file_` is never null: the constructor throws when the first open fails, and
// open() replaces the file only after the new one is there. write() therefore uses it without a
// check.
class DailyFile final : public Sink {
 public:
  DailyFile(fs::path folder, std::string prefix, std::string suffix, std::size_t keep,
            system_clock::time_point now)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), keep_(keep) {
    if (!open(utc_day(now))) {
      // Saved at once, because building the path for the message may change errno.
      const int error = errno;
      throw std::system_error(error, std::generic_category(),
                              "cannot open log file " + path_for(utc_day(now)).string());
    }
  }
  ~DailyFile() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  void write(const Record& record) override {
    // Formatted before the lock is taken, so threads wait for each other only during the file
    // access.
    const std::string line = format_line(record) + "\n";
    std::lock_guard lock(mutex_);
    // Records from several threads may arrive slightly out of order; only a later day starts a file.
    const auto day = utc_day(record.time);
    // With day_ at 2026-01-02, a late record from 23:59:59 on 01-01 still goes into the 01-02
    // file. After a failed open day_ is unchanged, so the next record of the new day tries again.
    if (day > day_) open(day);  // on failure the current file goes on
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed per record, so a line has left the stdio buffer when write() returns.
    std::fflush(file_);
  }

 private:
  fs::path path_for(std::chrono::sys_days day) const {
    return folder_ / fmt::format("{}.{}.{}", prefix_, date_text(day), suffix_);
  }

  // Append mode continues the day's file after a restart. write() calls this with mutex_ held.
  // Pruning comes last, so the new file counts towards keep_.
  bool open(std::chrono::sys_days day) {
    std::FILE* file = std::fopen(path_for(day).c_str(), "ab");
    if (file == nullptr) return false;
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
    day_ = day;
    prune();
    return true;
  }

  // Deletes the oldest files of this log so that at most keep_ remain; other files are left alone.
  void prune() const {
    if (keep_ == 0) return;
    std::vector<std::string> names;
    std::error_code error;
    // If the folder cannot be read, the error_code overload yields an empty range and nothing is
    // deleted.
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
      const std::string name = entry.path().filename().string();
      const std::string head = prefix_ + ".";
      const std::string tail = "." + suffix_;
      // The exact length guarantees ten characters between head and tail. With prefix "app" and
      // suffix "log" it is 4 + 10 + 4 = 18, as in "app.2026-01-02.log".
      if (name.size() != head.size() + 10 + tail.size()) continue;
      if (!name.starts_with(head) || !name.ends_with(tail)) continue;
      if (!is_date(std::string_view(name).substr(head.size(), 10))) continue;
      names.push_back(name);
    }
    if (names.size() <= keep_) return;
    std::sort(names.begin(), names.end());  // the date sorts as text
    // Adding keep_ instead of subtracting it avoids unsigned wrap-around. With five names and
    // keep_ 3, indexes 0 and 1 go, the two oldest. A file that cannot be removed is skipped.
    for (std::size_t index = 0; index + keep_ < names.size(); ++index)
      fs::remove(folder_ / names[index], error);
  }

  const fs::path folder_;
  const std::string prefix_;
  const std::string suffix_;
  const std::size_t keep_;
  // Guards file_ and day_, which change together in open().
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::chrono::sys_days day_{};
};

}  // namespace

std::string format_line(const Record& record) {
  const auto day = utc_day(record.time);
  // Time since UTC midnight, cut to microseconds, which makes the subseconds below a six-digit
  // number.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(record.time - day);
  const std::chrono::hh_mm_ss clock{micros};
  std::string line = fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}:", date_text(day),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                                 clock.subseconds().count(), level_text(record.level), record.target);
  // Without a message the line goes from "target:" straight to the fields.
  if (!record.message.empty()) line += " " + record.message;
  for (const Field& field : record.fields) line += fmt::format(" {}={}", field.name, field.value);
  return line;
}

std::shared_ptr<Sink> open_daily_file(const std::filesystem::path& folder, std::string prefix,
                                      std::string suffix, std::size_t keep,
                                      std::chrono::system_clock::time_point now) {
  return std::make_shared<DailyFile>(folder, std::move(prefix), std::move(suffix), keep, now);
}

}  // namespace platform::log
