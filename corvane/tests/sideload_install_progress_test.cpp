/*
 * Checks how install progress is turned into log lines and percentages, and how the size of an app
 * folder is counted. The fixture installs a log sink around each test, so the values given to
 * InstallProgress come back as the lines they caused. The value tests call the static conversions
 * directly and need no sink.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "corvane/sideload/install.hpp"
#include "corvane/tests/sideload_support.hpp"
#include "platform/log/log.hpp"

namespace corvane::sideload {
namespace {

// Keeps only the progress messages, so other log lines cannot disturb the exact comparisons.
struct Lines : platform::log::Sink {
  std::vector<std::string> messages;
  void write(const platform::log::Record& record) override {
    if (record.message.starts_with("Installing: ")) messages.push_back(record.message);
  }
};

class SideloadInstallProgress : public ::testing::Test {
 protected:
  void SetUp() override { id_ = platform::log::install_sink(lines_, platform::log::Level::Info); }
  void TearDown() override { platform::log::remove_sink(id_); }
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  platform::log::SinkId id_ = 0;
};

TEST_F(SideloadInstallProgress, LogsEveryTenSinceTheLastLine) {
  InstallProgress progress;
  // A line appears once the value is at least 10 above the last logged one, counting from 0. After
  // 10, the value 19 is too close and 21 is logged; 60 is logged at once, the step back to 40 is
  // silent, and 69 is only 9 above 60.
  for (std::uint64_t value : {0, 3, 6, 9, 9, 10, 10, 13, 16, 19, 21, 24, 27, 31, 60, 40, 69})
    progress.report(value);
  EXPECT_EQ(lines_->messages, (std::vector<std::string>{"Installing: 10%", "Installing: 21%",
                                                        "Installing: 31%", "Installing: 60%"}));
}

TEST_F(SideloadInstallProgress, ContinuesFromTheUploadIntoTheInstall) {
  InstallProgress progress;
  // The finished upload counts as 70, and the install fills the remaining 30. Install percent 33
  // gives 79, still under the next step, and 34 gives 80, which is logged.
  progress.report(InstallProgress::upload_value(1.0));
  for (std::uint64_t percent = 0; percent <= 33; ++percent)
    progress.report(InstallProgress::install_value(percent));
  progress.report(InstallProgress::install_value(34));
  EXPECT_EQ(lines_->messages, (std::vector<std::string>{"Installing: 70%", "Installing: 80%"}));
}

TEST(SideloadInstallValues, ScaleAndTruncate) {
  EXPECT_EQ(InstallProgress::upload_value(0.5), 35u);
  EXPECT_EQ(InstallProgress::upload_value(0.999), 69u);
  // Negative and NaN input become 0, and a value too large for the integer type stops at its
  // maximum.
  EXPECT_EQ(InstallProgress::upload_value(-1), 0u);
  EXPECT_EQ(InstallProgress::upload_value(std::nan("")), 0u);
  EXPECT_EQ(InstallProgress::upload_value(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(InstallProgress::install_value(5), 71u);
  EXPECT_EQ(InstallProgress::install_value(33), 79u);
  EXPECT_EQ(InstallProgress::install_value(100), 100u);
}

TEST(SideloadTreeSize, CountsFilesAndNeverFollowsFolderLinks) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "a/one", "1");
  testing::write_text(dir.path() / "a/b/two", "22");
  // The link resolves to the folder "a" itself, so following it would count the files again or
  // never end. The expected 3 is one byte plus two.
  std::filesystem::create_directory_symlink("..", dir.path() / "a/b/up");
  EXPECT_EQ(app_tree_size(dir.path() / "a"), 3u);
}

}  // namespace
}  // namespace corvane::sideload
