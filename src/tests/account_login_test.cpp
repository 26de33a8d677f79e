/*
 * Checks how the user's anisette server is put together with the built-in ones and how a list
 * entry becomes a URL. An environment variable sets the built-in list for the test that needs it,
 * so the expected lists don't depend on the defaults. The two steps treat a scheme differently,
 * which is why each has its own table.
 */
#include "src/account/login.hpp"

#include <gtest/gtest.h>

#include "corvane/anisette/remote_v3/provider.hpp"
#include "platform/credentials/tests/private_session.hpp"

namespace palomire {
namespace {

using platform::credentials::testing::ScopedEnv;
using List = std::vector<std::string>;

TEST(AnisetteServerList, UsersServerThenTheBuiltInOnesNotListedYet) {
  // The first entry has a scheme here but comes back without it, so built-in entries are bare host
  // names.
  ScopedEnv builtin("PALOMIRE_ANISETTE_SERVERS", "https://ani.one.example,ani.two.example,ani.three.example");
  EXPECT_EQ(corvane::builtin_anisette_servers(), (List{"ani.one.example", "ani.two.example", "ani.three.example"}));
  struct Case {
    std::string user;
    List list;
  };
  const Case cases[] = {
      {"ani.mine.example", {"ani.mine.example", "ani.one.example", "ani.two.example", "ani.three.example"}},
      {"ani.one.example", {"ani.one.example", "ani.two.example", "ani.three.example"}},
      {"https://https://ani.two.example", {"https://https://ani.two.example", "ani.one.example", "ani.three.example"}},
      // Only "https://" is dropped when comparing, and only in front.
      {"http://ani.one.example", {"http://ani.one.example", "ani.one.example", "ani.two.example", "ani.three.example"}},
      {"HTTPS://ani.one.example", {"HTTPS://ani.one.example", "ani.one.example", "ani.two.example", "ani.three.example"}},
      {"", {"", "ani.one.example", "ani.two.example", "ani.three.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(anisette_server_list(c.user), c.list);
  }
}

TEST(AnisetteServerList, EntriesBecomeUrls) {
  struct Case {
    std::string entry, url;
  };
  const Case cases[] = {
      {"ani.example", "https://ani.example"},   {"https://ani.example", "https://ani.example"},
      {"http://127.0.0.1:8", "http://127.0.0.1:8"}, {"http://", "http://"},
      {"http", "http"},                          {"htt", "https://htt"},
      {"", "https://"},                          {"Http://x", "https://Http://x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(corvane::anisette_server_url(c.entry), c.url);
  }
}

}  // namespace
}  // namespace palomire
