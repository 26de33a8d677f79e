#include "tethra/services/installation_proxy.hpp"

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"
#include "tethra/tests/support/socket_pair.hpp"

namespace tethra::services {
namespace {

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using tethra::testing::SocketPair;

std::vector<std::uint8_t> frame(const Dictionary& body) {
  const std::string text = platform::plist::write_xml(body);
  std::vector<std::uint8_t> bytes;
  put_be32(bytes, static_cast<std::uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

Dictionary sent(SocketPair& pair) {
  const auto length = pair.peer_read_exact(4);
  const auto body = pair.peer_read_exact(load_be32(std::span(length).first<4>()));
  return *platform::plist::parse(body).as_dictionary();
}

TEST(InstallationProxyLookup, SendsTheOptionsGivenAndReadsTheResult) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> type;
    std::optional<std::vector<std::string>> ids;
    Dictionary options;
    Dictionary apps;
  };
  const Dictionary one{{"CFBundleDisplayName", "One"}};
  const Case cases[] = {
      {"nothing given, no app", std::nullopt, std::nullopt, Dictionary{{"ApplicationType", "Any"}}, {}},
      {"type and identifiers", "User", std::vector<std::string>{"com.example.one", "com.example.two"},
       Dictionary{{"ApplicationType", "User"},
                  {"BundleIDs", Array{Value("com.example.one"), Value("com.example.two")}}},
       Dictionary{{"com.example.one", one}, {"com.example.two", Dictionary{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    InstallationProxyClient client{{"Palomire", std::nullopt, pair.take_stream()}};
    pair.peer_write(frame(Dictionary{{"LookupResult", c.apps}, {"Status", "Complete"}}));
    const auto result = installation_proxy_lookup(client, c.type, c.ids);
    EXPECT_EQ(sent(pair), (Dictionary{{"Command", "Lookup"}, {"ClientOptions", c.options}}));
    ASSERT_EQ(result.size(), c.apps.size());
    for (const auto& [bundle_id, attributes] : c.apps) EXPECT_EQ(result.at(bundle_id), attributes);
  }
}

TEST(InstallationProxyLookup, RefusesRepliesWithoutAResultDictionary) {
  const TethraError missing = TethraError::unexpected_response("missing LookupResult dictionary in response");
  struct Case {
    std::string_view name;
    Dictionary reply;
    TethraError expected;
  };
  const Case cases[] = {
      {"no result", Dictionary{{"Status", "Complete"}}, missing},
      {"result is an array", Dictionary{{"LookupResult", Array{}}}, missing},
      {"result is a string", Dictionary{{"LookupResult", "apps"}}, missing},
      {"error beside a result", Dictionary{{"Error", "DeviceLocked"}, {"LookupResult", Dictionary{}}},
       TethraError::device_locked()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    InstallationProxyClient client{{"Palomire", std::nullopt, pair.take_stream()}};
    pair.peer_write(frame(c.reply));
    try {
      installation_proxy_lookup(client, "User", std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error, c.expected);
    }
  }
}

TEST(InstallationProxyInstall, SendsTheRequestAndFollowsTheRepliesToComplete) {
  struct Case {
    std::string_view name;
    std::vector<Dictionary> replies;
    std::vector<std::uint64_t> percents;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"complete at once", {Dictionary{{"Status", "Complete"}}}, {}, std::nullopt},
      {"progress, other statuses, then complete",
       {Dictionary{{"PercentComplete", 0}, {"Status", "CreatingStagingDirectory"}},
        Dictionary{{"PercentComplete", -5}}, Dictionary{{"PercentComplete", 40.5}}, Dictionary{{"Status", "Other"}},
        Dictionary{{"PercentComplete", 100}, {"Status", "Complete"}}},
       {0, 100},
       std::nullopt},
      {"an error description wins over Complete",
       {Dictionary{{"PercentComplete", 10}}, Dictionary{{"ErrorDescription", "bad signature"}, {"Status", "Complete"}}},
       {10},
       "installation proxy operation failed: bad signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    InstallationProxyClient client{{"Palomire", std::nullopt, pair.take_stream()}};
    for (const Dictionary& reply : c.replies) pair.peer_write(frame(reply));
    std::vector<std::uint64_t> percents;
    const auto run = [&] {
      installation_proxy_install(client, "PublicStaging/App.app", [&](std::uint64_t p) { percents.push_back(p); });
    };
    if (c.error) {
      try {
        run();
        ADD_FAILURE() << "installed";
      } catch (const TethraError& error) {
        EXPECT_EQ(std::string(error.what()), *c.error);
      }
    } else {
      run();
    }
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(sent(pair), (Dictionary{{"Command", "Install"},
                                      {"ClientOptions", Dictionary{{"PackageType", "Developer"}}},
                                      {"PackagePath", "PublicStaging/App.app"}}));
  }
}

TEST(InstallationProxyInstall, AClosedConnectionEndsTheWait) {
  SocketPair pair;
  InstallationProxyClient client{{"Palomire", std::nullopt, pair.take_stream()}};
  pair.peer_write(frame(Dictionary{{"PercentComplete", 5}}));
  pair.peer_close_write();
  EXPECT_THROW(installation_proxy_install(client, "PublicStaging/App.app", [](std::uint64_t) {}), TethraError);
}

}  // namespace
}  // namespace tethra::services
