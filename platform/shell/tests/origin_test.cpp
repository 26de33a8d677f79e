#include <gtest/gtest.h>

#include "platform/shell/application.hpp"

namespace platform::shell {
namespace {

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

}  // namespace
}  // namespace platform::shell
