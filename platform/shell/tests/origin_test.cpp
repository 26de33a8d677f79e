/*
 * Checks which addresses count as the embedded page and which path is reported for the running
 * program.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/shell/application.hpp"

namespace platform::shell {
namespace {

// The host must match as a whole: localhostx and localhost.evil begin the same way but are not the
// page. The scheme is matched with its case.
TEST(PageOrigin, OnlyTheEmbeddedPageCounts) {
  struct Case {
    const char* uri;
    bool page;
  };
  const Case cases[] = {
      {"palomire://localhost/index.html", true},
      {"palomire://localhost", true},
      {"palomire://localhost/assets/index-1a.js?x", true},
      {"palomire://localhost.evil/index.html", false},
      {"palomire://localhostx/", false},
      {"palomire://elsewhere/index.html", false},
      {"https://localhost/index.html", false},
      {"PALOMIRE://localhost/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_page_uri(c.uri), c.page);
  }
}

TEST(ProgramFile, NamesTheFileNotTheProcessLink) {
  // A restart or a second update after an update must reach the new file by its name.
  const std::filesystem::path& program = program_file();
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_FALSE(program.string().starts_with("/proc/")) << program;
  // This is the name of the test binary, so renaming that binary means changing this line.
  EXPECT_EQ(program.filename(), "platform_shell_tests");
  EXPECT_TRUE(std::filesystem::equivalent(program, "/proc/self/exe"));
}

}  // namespace
}  // namespace platform::shell
