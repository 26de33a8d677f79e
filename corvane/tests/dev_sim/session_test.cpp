// The request envelope, the reply's result code and the anisette data of a developer session.
#include <chrono>

#include "corvane/tests/dev_sim/fixture.hpp"

namespace corvane::devsim {
namespace {

using platform::plist::Dictionary;

// Used both as the simulator's own team list and inside canned replies. Only name and teamId are
// given, and list_teams still yields both entries.
const json kTwoTeams =
    json::array({{{"name", "First"}, {"teamId", "AAA111"}}, {{"name", "Second"}, {"teamId", "BBB222"}}});

// Builds a scenario for start() in which one action gets a fixed answer. For example,
// canned("listTeams", r) gives {"canned": {"listTeams": {"status": 200, "reply": r}}}, and start()
// adds the token and adsid to it.
json canned(const std::string& action, json reply, int status = 200) {
  return {{"canned", {{action, {{"status", status}, {"reply", std::move(reply)}}}}}};
}

TEST_F(DevServices, EveryRequestCarriesTheEnvelope) {
  start();
  DeveloperSession developer = session();
  EXPECT_EQ(developer.list_teams(), (std::vector<DeveloperTeam>{kTeam}));
  // The repeated call gives two requests that are otherwise alike, so that their requestId values
  // can be compared below.
  developer.list_teams();
  developer.list_devices(kTeam);
  developer.list_devices(kTeam, DevPlatform::Tvos);
  expect_clean_envelopes();

  const std::vector<json> entries = record();
  // This has to stop the test on a mismatch, since the entries are indexed right after it.
  ASSERT_EQ(entries.size(), 4U);
  // Team requests have no platform in their path. Device requests do: ios when no platform is
  // passed, tvos when asked for.
  EXPECT_EQ(entries[0]["path"], "/services/QH65B2/listTeams.action?clientId=XABBG36SBA");
  EXPECT_EQ(entries[2]["path"], "/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA");
  EXPECT_EQ(entries[3]["path"], "/services/QH65B2/tvos/listDevices.action?clientId=XABBG36SBA");
  for (const json& entry : entries) {
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["headers"]["X-Apple-GS-Token"], kToken);
    EXPECT_EQ(entry["headers"]["X-Apple-I-Identity-Id"], kAdsid);
    EXPECT_EQ(entry["headers"]["Content-Type"], "text/x-xml-plist");
    EXPECT_EQ(entry["headers"]["X-Mme-Client-Info"], kClientInfo);
  }
  const Dictionary first = body_of(entries[0]);
  const Dictionary second = body_of(entries[1]);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale"}));
  EXPECT_EQ(first.find("userLocale")->as_array()->size(), 1U);
  EXPECT_NE(*first.find("requestId")->as_string(), *second.find("requestId")->as_string());
  EXPECT_EQ(keys_of(body_of(entries[2])),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId"}));
}

TEST_F(DevServices, FreshAnisetteDataAreReusedAndOldOnesFetchedOnce) {
  start();
  DeveloperSession developer = session();
  auto now = std::chrono::system_clock::now();
  // The lambda reads the local variable by reference, so moving it moves two clocks at once: the
  // one that stamps the anisette data and, through set_clock, the one the cache judges their age
  // by. Setting clock_ after session() works because the provider reads it at each fetch.
  clock_ = [&] { return now; };
  developer.anisette().set_clock(clock_);
  developer.list_teams();
  developer.list_teams();
  EXPECT_EQ(*asked_, 1);
  // Data stamped 61 seconds ago count as old, so the third request fetches again and the fourth
  // reuses that result. The four requests therefore carry otp-1, otp-1, otp-2 and otp-2.
  now += std::chrono::seconds(61);
  developer.list_teams();
  developer.list_teams();
  EXPECT_EQ(*asked_, 2);
  const std::vector<json> entries = record();
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[1]["headers"]["X-Apple-I-MD"], "otp-1");
  EXPECT_EQ(entries[3]["headers"]["X-Apple-I-MD"], "otp-2");
}

TEST_F(DevServices, ANonZeroResultCodeFailsEvenWithAReadableResult) {
  struct Case {
    std::string name;
    json reply;
    std::string error;
    std::string logged;
  };
  // The message is userString, else resultString, else a fixed text, and the log line adds
  // resultString in brackets. In the last case userString is a number, so it is passed over as if
  // absent and "B" is used. The first two replies also hold readable teams, which must not turn
  // the failure into a success.
  const Case cases[] = {
      {"both texts",
       {{"resultCode", 35}, {"userString", "A"}, {"resultString", "B"}, {"teams", kTwoTeams}},
       "Developer error 35: A",
       "Developer request returned error code 35: A (B)"},
      {"only resultString",
       {{"resultCode", 35}, {"resultString", "B"}, {"teams", kTwoTeams}},
       "Developer error 35: B",
       "Developer request returned error code 35: B (B)"},
      {"no texts",
       {{"resultCode", 35}},
       "Developer error 35: No error message given.",
       "Developer request returned error code 35: No error message given. (No error message given.)"},
      {"texts of another kind",
       {{"resultCode", -7}, {"userString", 1}, {"resultString", "B"}},
       "Developer error -7: B",
       "Developer request returned error code -7: B (B)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is replaced for each case but the sink keeps its lines, so the expected log lines
    // must differ between cases for the check below to mean anything.
    start(canned("listTeams", c.reply));
    DeveloperSession developer = session();
    const platform::report::Report report = failure_of([&] { developer.list_teams(); });
    // list_teams adds its own context line above the service's error, while
    // developer_request_reply, called directly further down, gives the error alone.
    EXPECT_EQ(chain(report), (std::vector<std::string>{"Failed to list developer teams", c.error}));
    const SideloadError* error = report.find<SideloadError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), SideloadError::Kind::DeveloperError);
    EXPECT_TRUE(sink_->has(c.logged, kDeveloperSessionTarget));
    // The whole reply carries the same error.
    EXPECT_EQ(
        failure_chain([&] { developer.developer_request_reply(developer_action_url("listTeams"), {}); }),
        (std::vector<std::string>{c.error}));
  }
}

TEST_F(DevServices, AMissingResultCodeIsSuccess) {
  // Null stands for leaving the key out. The string "0" is present but is not an integer, and it
  // is treated the same way: logged as missing and taken as success.
  for (const json& code : {json(nullptr), json("0")}) {
    SCOPED_TRACE(code.dump());
    json reply = {{"teams", kTwoTeams}};
    if (!code.is_null()) reply["resultCode"] = code;
    start(canned("listTeams", reply));
    DeveloperSession developer = session();
    EXPECT_EQ(developer.list_teams().size(), 2U);
    EXPECT_TRUE(sink_->has("No resultCode in developer request response", kDeveloperSessionTarget));
  }
}

TEST_F(DevServices, TransportAndReplyFailuresNameTheirStep) {
  {
    // The result code is fine but the teams key is absent, so the failure comes from the step that
    // extracts the result.
    start(canned("listTeams", {{"resultCode", 0}}));
    DeveloperSession developer = session();
    const platform::report::Report report = failure_of([&] { developer.list_teams(); });
    EXPECT_EQ(chain(report), (std::vector<std::string>{"Failed to list developer teams",
                                                       "Failed to extract developer request result",
                                                       "Plist missing dictionary for key 'teams'"}));
  }
  {
    // The body would be a good reply, yet status 500 fails the request step before the body
    // counts.
    start(canned("listTeams", {{"resultCode", 0}, {"teams", kTwoTeams}}, 500));
    DeveloperSession developer = session();
    const std::vector<std::string> lines = failure_chain([&] { developer.list_teams(); });
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1], "Developer request failed");
    EXPECT_NE(lines[2].find("500"), std::string::npos);
  }
  {
    // Here "body" supplies raw text in place of a plist reply. With status 200 the request step
    // passes and the parse step fails.
    start({{"canned", {{"listTeams", {{"status", 200}, {"body", "<html>maintenance</html>"}}}}}});
    DeveloperSession developer = session();
    const std::vector<std::string> lines = failure_chain([&] { developer.list_teams(); });
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1], "Failed to parse developer request plist");
    EXPECT_TRUE(lines[2].starts_with("Plist parse error: ")) << lines[2];
  }
}

TEST_F(DevServices, ATokenThatIsNoHeaderValueSendsNothing) {
  start();
  // A line break cannot be part of a header value, so the call fails while the headers are being
  // put together and the simulator records nothing.
  DeveloperSession developer = session("token\nX-Injected: 1");
  const std::vector<std::string> lines = failure_chain([&] { developer.list_teams(); });
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[1], "Failed to get anisette headers");
  EXPECT_TRUE(record().empty());
}

TEST_F(DevServices, AnExpiredSessionIsADeveloperError) {
  start();
  // start() tells the simulator to expect kToken, so this session is refused with a result code in
  // the reply, and that code can be read from the SideloadError within the report.
  DeveloperSession developer = session("another-token");
  const platform::report::Report report = failure_of([&] { developer.list_teams(); });
  const SideloadError* error = report.find<SideloadError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 1100);
}

TEST_F(DevServices, AnUnknownActionIsRefusedByTheService) {
  start();
  DeveloperSession developer = session();
  const std::vector<std::string> lines = failure_chain([&] {
    // This goes below list_teams and its like, so the chain has two lines: no "Failed to list"
    // line stands above the request failure.
    developer.send_developer_request(developer_action_url("listWidgets", std::nullopt), std::nullopt);
  });
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "Developer request failed");
  EXPECT_NE(lines[1].find("404"), std::string::npos);
  // The simulator records a request even when it answers 404.
  EXPECT_EQ(record().at(0)["action"], "listWidgets");
}

TEST_F(DevServices, TeamSelectionKeepsItsChoiceUnlessItPromptsAlways) {
  start({{"teams", kTwoTeams}});
  DeveloperSession developer = session();
  std::optional<DeveloperTeam> chosen;
  // With several teams, the choice is also written to the optional passed in, and later calls
  // return it from there without listing the teams again.
  EXPECT_EQ(select_team(developer, TeamSelection::first(), chosen).team_id, "AAA111");
  EXPECT_TRUE(
      sink_->has("Multiple developer teams found, first team as per configuration", kSideloaderTarget));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(select_team(developer, TeamSelection::first(), chosen).team_id, "AAA111");
  EXPECT_EQ(requests_for("listTeams").size(), 1U);  // the kept choice sends nothing

  std::vector<std::vector<DeveloperTeam>> asked;
  // Makes a prompt callback that notes the teams it was offered and gives a fixed answer. The
  // answer is captured by value because the callback outlives this call; the list of prompts is
  // shared by reference.
  auto answering = [&](std::optional<std::string> answer) {
    return [&asked, answer](const std::vector<DeveloperTeam>& teams) {
      asked.push_back(teams);
      return answer;
    };
  };
  std::optional<DeveloperTeam> always;
  // prompt_always returns the team but leaves the optional empty, so the next call would ask
  // again.
  EXPECT_EQ(select_team(developer, TeamSelection::prompt_always(answering("BBB222")), always).team_id,
            "BBB222");
  EXPECT_FALSE(always);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].size(), 2U);

  std::optional<DeveloperTeam> none;
  // Team IDs are compared exactly, so "aaa111" does not find "AAA111". Neither an unknown ID nor a
  // missing answer fills the optional, which lets the later prompt_once ask again and keep BBB222.
  EXPECT_EQ(
      failure_chain([&] { select_team(developer, TeamSelection::prompt_once(answering("aaa111")), none); }),
      (std::vector<std::string>{"No team found with ID aaa111"}));
  EXPECT_EQ(failure_chain(
                [&] { select_team(developer, TeamSelection::prompt_once(answering(std::nullopt)), none); }),
            (std::vector<std::string>{"No team selected"}));
  EXPECT_FALSE(none);
  EXPECT_EQ(select_team(developer, TeamSelection::prompt_once(answering("BBB222")), none).team_id, "BBB222");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->team_id, "BBB222");
}

TEST_F(DevServices, OneTeamNeedsNoPromptAndNoTeamFails) {
  start();
  DeveloperSession developer = session();
  std::optional<DeveloperTeam> chosen;
  // The callback fails the test if it is called at all: a single team is returned without asking,
  // even under prompt_always.
  const TeamSelection prompting = TeamSelection::prompt_always([](const std::vector<DeveloperTeam>&) {
    ADD_FAILURE() << "asked with one team";
    return std::optional<std::string>();
  });
  EXPECT_EQ(select_team(developer, prompting, chosen), kTeam);
  EXPECT_FALSE(chosen);
  // The single team was not kept either, so this call lists again, which makes two requests. The
  // count has to be taken before the next start(), which begins a new record.
  select_team(developer, prompting, chosen);
  EXPECT_EQ(requests_for("listTeams").size(), 2U);

  start({{"teams", json::array()}});
  DeveloperSession empty = session();
  EXPECT_EQ(failure_chain([&] { select_team(empty, TeamSelection::first(), chosen); }),
            (std::vector<std::string>{"No developer teams available"}));
  EXPECT_FALSE(chosen);
}

}  // namespace
}  // namespace corvane::devsim
