// App IDs with their weekly quota and features, the memory-limit capability, and app groups.
#include "corvane/tests/dev_sim/fixture.hpp"

namespace corvane::devsim {
namespace {

using platform::plist::Dictionary;

TEST_F(DevServices, AppIdsCountAgainstTheWeeklyQuota) {
  // A quota of two lets the third add below fail while the first two succeed.
  start({{"app_id_quota", 2}});
  DeveloperSession developer = session();
  const ListAppIdsResponse empty = developer.list_app_ids(kTeam);
  EXPECT_TRUE(empty.app_ids.empty());
  EXPECT_EQ(empty.max_quantity, 2U);
  EXPECT_EQ(empty.available_quantity, 2);

  // The name is reduced before it is sent: "My App 2!" loses its spaces and the exclamation mark
  // and becomes "MyApp2". The request body is checked as well as the result, which shows that the
  // client does this and not the service.
  const AppId first = developer.add_app_id(kTeam, "My App 2!", "com.example.first");
  EXPECT_EQ(first.name, "MyApp2");
  EXPECT_EQ(first.identifier, "com.example.first");
  EXPECT_TRUE(first.expiration_date);
  EXPECT_EQ(*body_of(requests_for("addAppId").at(0)).find("name")->as_string(), "MyApp2");
  // Nothing of "!!!" survives the reduction, so the fixed name "App" is sent instead of an empty
  // one.
  developer.add_app_id(kTeam, "!!!", "com.example.second");
  EXPECT_EQ(*body_of(requests_for("addAppId").at(1)).find("name")->as_string(), "App");

  // The outer line of the chain names the failed operation, while the service's code 9401 stays
  // reachable through the SideloadError inside the report.
  const platform::report::Report full =
      failure_of([&] { developer.add_app_id(kTeam, "Third", "com.example.third"); });
  EXPECT_EQ(chain(full).at(0), "Failed to add developer app ID");
  EXPECT_EQ(full.find<SideloadError>()->code(), 9401);

  developer.delete_app_id(kTeam, first.app_id_id);
  const ListAppIdsResponse after = developer.list_app_ids(kTeam);
  ASSERT_EQ(after.app_ids.size(), 1U);
  EXPECT_EQ(after.app_ids[0].identifier, "com.example.second");
  EXPECT_EQ(after.available_quantity, 0);  // a deletion gives nothing back this week
  // The vectors are compared in order, so this fixes the sequence of the keys too: four common
  // ones, then teamId, then the action's own.
  EXPECT_EQ(keys_of(body_of(requests_for("deleteAppId").at(0))),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId",
                                      "appIdId"}));

  // The first deletion already removed this ID, so repeating it is an error from the service and
  // not a silent success.
  const platform::report::Report unknown =
      failure_of([&] { developer.delete_app_id(kTeam, first.app_id_id); });
  EXPECT_EQ(chain(unknown).at(0), "Failed to delete developer app ID");
  EXPECT_EQ(unknown.find<SideloadError>()->kind(), SideloadError::Kind::DeveloperError);
  expect_clean_envelopes();
}

TEST_F(DevServices, FeaturesGoToTheTopLevelOfTheUpdate) {
  start();
  DeveloperSession developer = session();
  const AppId app_id = developer.add_app_id(kTeam, "App", "com.example.app");
  EXPECT_EQ(*app_id.features.find(kAppGroupsFeature)->as_bool(), false);

  // An update without features is still sent as a request; its body ends at appIdId, as the first
  // key list below shows.
  developer.update_app_id(kTeam, app_id, Dictionary{});
  const AppId updated =
      developer.update_app_id(kTeam, app_id, Dictionary{{std::string(kAppGroupsFeature), true}});
  EXPECT_EQ(*updated.features.find(kAppGroupsFeature)->as_bool(), true);
  const std::vector<json> updates = requests_for("updateAppId");
  ASSERT_EQ(updates.size(), 2U);
  EXPECT_EQ(keys_of(body_of(updates[0])),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId",
                                      "appIdId"}));
  // The feature is a key of the body itself, placed after appIdId, and not nested in a features
  // dictionary.
  const Dictionary body = body_of(updates[1]);
  EXPECT_EQ(keys_of(body).back(), kAppGroupsFeature);
  EXPECT_EQ(*body.find(kAppGroupsFeature)->as_bool(), true);
  EXPECT_EQ(*body.find("appIdId")->as_string(), app_id.app_id_id);
}

TEST_F(DevServices, UnreadableAppIdListsNameTheField) {
  const std::pair<json, std::string> cases[] = {
      {{{"resultCode", 0}, {"maxQuantity", 10}},
       "Failed to deserialize app id response: missing field `appIds`"},
      {{{"resultCode", 0}, {"appIds", json::array()}, {"maxQuantity", "10"}},
       "Failed to deserialize app id response: invalid type: string, expected an unsigned 64-bit integer at "
       "maxQuantity"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(error);
    // Each case starts the service again with its own canned reply, so the session is created
    // after the start and inside the loop.
    start({{"canned", {{"listAppIds", {{"reply", reply}}}}}});
    DeveloperSession developer = session();
    const platform::report::Report report = failure_of([&] { developer.list_app_ids(kTeam); });
    // The chain has exactly one line: these parse errors carry no outer "Failed to list" context,
    // unlike the failures of the app group list.
    EXPECT_EQ(chain(report), (std::vector<std::string>{error}));
    EXPECT_EQ(report.root().attachments.size() > 0, true);
  }
}

TEST_F(DevServices, TheMemoryLimitIsOneJsonPatch) {
  start();
  DeveloperSession developer = session();
  const AppId app_id = developer.add_app_id(kTeam, "App", "com.example.app");
  // Just the name is changed in this copy. It keeps the real app_id_id, so the path below still
  // matches, and the quotes in the name test the escaping in the JSON body.
  AppId quoted = app_id;
  quoted.name = "Say \"hi\"";
  developer.add_increased_memory_limit(kTeam, quoted);
  const std::vector<json> patches = requests_for("bundleIds");
  ASSERT_EQ(patches.size(), 1U);
  EXPECT_EQ(patches[0]["method"], "PATCH");
  EXPECT_EQ(patches[0]["path"], "/services/v1/bundleIds/" + app_id.app_id_id);
  EXPECT_EQ(patches[0]["headers"]["Content-Type"], "application/vnd.api+json");
  EXPECT_EQ(patches[0]["headers"]["Accept"], "application/vnd.api+json");
  EXPECT_EQ(patches[0]["headers"]["X-Apple-GS-Token"], kToken);
  // The body is compared as text, so the order of the keys and the absence of whitespace count as
  // well as the values. The team ID appears twice, as teamId and as seedId.
  const std::string expected =
      R"({"data":{"relationships":{"bundleIdCapabilities":{"data":[{"relationships":{"capability":{"data":)"
      R"({"id":"INCREASED_MEMORY_LIMIT","type":"capabilities"}}},"type":"bundleIdCapabilities","attributes":)"
      R"({"settings":[],"enabled":true}}]}},"id":")" +
      app_id.app_id_id +
      R"(","attributes":{"hasExclusiveManagedCapabilities":false,"teamId":"TEAM123456","bundleType":"bundle",)"
      R"("identifier":"com.example.app","seedId":"TEAM123456","name":"Say \"hi\""},"type":"bundleIds"}})";
  EXPECT_EQ(patches[0]["body"], expected);
  expect_clean_envelopes();

  // An id from the service stays one path segment.
  AppId odd = app_id;
  odd.app_id_id = "../../QH65B2/listTeams.action?x";
  // The call fails, yet its request was recorded, so the path can still be checked. Each slash
  // becomes %2F and the question mark %3F, while the dots stay as they are.
  EXPECT_EQ(failure_chain([&] { developer.add_increased_memory_limit(kTeam, odd); }).at(0),
            "Failed to add increased memory entitlement");
  EXPECT_EQ(record().back()["path"], "/services/v1/bundleIds/..%2F..%2FQH65B2%2FlistTeams.action%3Fx");

  // With a 409 reply the chain has two lines: the operation, then a line that contains the HTTP
  // status.
  start({{"patch_status", 409}});
  DeveloperSession refused = session();
  const AppId other = refused.add_app_id(kTeam, "App", "com.example.app");
  const std::vector<std::string> lines =
      failure_chain([&] { refused.add_increased_memory_limit(kTeam, other); });
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "Failed to add increased memory entitlement");
  EXPECT_NE(lines[1].find("409"), std::string::npos);
}

TEST_F(DevServices, GroupsAreFoundByExactIdentifierOrAdded) {
  start();
  DeveloperSession developer = session();
  // No such group exists yet, so one is added. Its name is reduced like that of an app ID:
  // "Group-1 test" loses the hyphen and the space.
  const AppGroup group = developer.ensure_application_group(kTeam, "Group-1 test", "group.com.example.app");
  EXPECT_TRUE(sink_->has("Adding application group", kAppGroupsTarget));
  EXPECT_EQ(group.identifier, "group.com.example.app");
  EXPECT_EQ(group.name, "Group1test");
  EXPECT_EQ(*body_of(requests_for("addApplicationGroup").at(0)).find("name")->as_string(), "Group1test");

  // The identifier alone decides the match. The new name is ignored, the existing group comes back
  // unchanged and no second add request is sent.
  EXPECT_EQ(developer.ensure_application_group(kTeam, "Other name", "group.com.example.app"), group);
  EXPECT_EQ(requests_for("addApplicationGroup").size(), 1U);
  // Matching is case-sensitive: "APP" differs from "app", so a second group is added. The empty
  // name is sent as "App".
  developer.ensure_application_group(kTeam, "", "group.com.example.APP");
  ASSERT_EQ(requests_for("addApplicationGroup").size(), 2U);
  EXPECT_EQ(*body_of(requests_for("addApplicationGroup").at(1)).find("name")->as_string(), "App");
  EXPECT_EQ(developer.list_application_groups(kTeam).size(), 2U);

  const AppId app_id = developer.add_app_id(kTeam, "App", "com.example.app");
  // The service refuses a group for an app ID without the App Groups feature.
  const platform::report::Report refused =
      failure_of([&] { developer.assign_application_group_to_app_id(kTeam, group, app_id); });
  EXPECT_EQ(chain(refused).at(0), "Failed to assign developer app group");
  EXPECT_EQ(refused.find<SideloadError>()->kind(), SideloadError::Kind::DeveloperError);

  // Once the feature is on, the same assignment goes through. The request refers to the group by
  // its application_group value, not by its identifier.
  const AppId enabled =
      developer.update_app_id(kTeam, app_id, Dictionary{{std::string(kAppGroupsFeature), true}});
  developer.assign_application_group_to_app_id(kTeam, group, enabled);
  const Dictionary body = body_of(requests_for("assignApplicationGroupToAppId").back());
  EXPECT_EQ(*body.find("applicationGroups")->as_string(), group.application_group);
  EXPECT_EQ(*body.find("appIdId")->as_string(), app_id.app_id_id);
  expect_clean_envelopes();
}

TEST_F(DevServices, TheFirstOfTwoEqualGroupsIsReturnedAndBrokenListsFail) {
  // Both entries share an identifier but differ in applicationGroup, so the result shows which one
  // was picked. The first also has no name, which must be read as an empty optional and not as an
  // error.
  start({{"groups",
          json::array({{{"identifier", "group.x"}, {"applicationGroup", "G1"}},
                       {{"identifier", "group.x"}, {"applicationGroup", "G2"}, {"name", "Second"}}})}});
  DeveloperSession developer = session();
  EXPECT_EQ(developer.ensure_application_group(kTeam, "X", "group.x"),
            (AppGroup{std::nullopt, "group.x", "G1"}));
  EXPECT_TRUE(requests_for("addApplicationGroup").empty());

  // Unlike the name, applicationGroup is required. The entry matches the wanted identifier, but
  // the list fails to parse before any match is made, and the error gives the index of the bad
  // entry.
  start({{"groups", json::array({{{"identifier", "group.x"}}})}});
  DeveloperSession broken = session();
  EXPECT_EQ(failure_chain([&] { broken.ensure_application_group(kTeam, "X", "group.x"); }),
            (std::vector<std::string>{"Failed to list developer app groups",
                                      "Failed to extract developer request result",
                                      "Failed to deserialize plist struct for key 'applicationGroupList': "
                                      "missing field `applicationGroup` "
                                      "at [0]"}));
}

}  // namespace
}  // namespace corvane::devsim
