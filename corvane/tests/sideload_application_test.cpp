/*
 * Checks how an application archive or app folder becomes a private working copy, and how
 * identifiers in the loaded bundles are recognised and rewritten. The extraction tests share a
 * fixture that puts inputs under "in" or "mine" and expects work folders directly in the temporary
 * folder. They cover finding the single app, refusing entries and links that leave the work
 * folder, and leaving the user's own folder untouched. The identifier tests mostly build bundles
 * in memory, and the last one writes the changed plist to disk and reads it back.
 */
#include "corvane/sideload/application.hpp"

#include <gtest/gtest.h>

#include "corvane/tests/failure.hpp"
#include "corvane/tests/sideload_support.hpp"
#include "platform/report/report.hpp"

namespace corvane::sideload {
namespace {

using namespace testing;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

// The whole report text, for checks on context lines.
std::string report_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const platform::report::Report& report) {
    return report.text();
  }
  // Gives a word without any of the phrases the callers look for, so an unexpected success makes
  // their checks fail.
  return "succeeded";
}

// The order of the members matters. The override takes the path of dir, so dir must be built
// first, and since members are destroyed in reverse the override ends while the folder still
// exists.
class SideloadApplication : public ::testing::Test {
 protected:
  TempDir dir;
  TempDirOverride temp{dir.path()};
  // Inputs go into a subfolder so that they cannot collide with work folders. Using a name again
  // puts a new archive in place of the old one, which the test of repeated extraction relies on.
  fs::path package(const std::string& name, const std::vector<ZipEntry>& entries) {
    const fs::path path = dir.path() / "in" / name;
    fs::create_directories(path.parent_path());
    write_zip(path, entries);
    return path;
  }
};

TEST_F(SideloadApplication, ExtractsThePayloadAppAndClearsAnEarlierExtraction) {
  const auto first = package("X.ipa", {{"Payload/App.app/Info.plist", xml_info("com.example.app")},
                                       {"Payload/App.app/old.txt", "old"}});
  // Leaves old.txt in the work folder. The second archive has the same name but lacks that file,
  // so it can be missing afterwards only if the folder was cleared and not merely written over.
  extract_application(first);
  package("X.ipa", {{"Payload/App.app/Info.plist", xml_info("com.example.app", "Second")},
                    {"Payload/Other.app", "a file, not a folder"}});
  const Application app = extract_application(first);
  EXPECT_EQ(app.work_folder, dir.path() / "X.ipa_extracted");
  // Payload/Other.app is a plain file, so it does not count as a second app and the choice stays
  // unambiguous.
  EXPECT_EQ(app.main_bundle.path, dir.path() / "X.ipa_extracted/Payload/App.app");
  EXPECT_FALSE(fs::exists(app.main_bundle.path / "old.txt"));
  EXPECT_EQ(main_app_name(app), "Second");
  EXPECT_EQ(main_bundle_identifier(app), "com.example.app");
}

TEST_F(SideloadApplication, ReportsMissingOrAmbiguousApps) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // An empty error marks the case whose message has no fixed order and is compared separately
  // below. The last case shows that the .app ending is matched by exact letter case.
  const std::vector<Case> cases = {
      {"no payload", {{"a", "1"}, {"b", "2"}}, ""},
      {"two apps",
       {{"Payload/App.app/Info.plist", xml_info("a")}, {"Payload/Second.app/Info.plist", xml_info("b")}},
       "Invalid bundle: Multiple .app directories found in Payload"},
      {"upper-case extension",
       {{"Payload/App.APP/Info.plist", xml_info("a")}},
       "Invalid bundle: No .app directory found in Payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = package("P.ipa", c.entries);
    const std::string error = failure([&] { extract_application(path); });
    if (c.error.empty()) {
      // The message lists the entries in the order the directory is read, which the file system
      // does not promise, so both orders are accepted.
      EXPECT_TRUE(
          error == "Invalid bundle: No Payload directory found in the application archive, instead: a\nb\n" ||
          error == "Invalid bundle: No Payload directory found in the application archive, instead: b\na\n")
          << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(failure([&] { extract_application(dir.path() / "missing.ipa"); }),
            "Invalid bundle: Application path does not exist");
  write_text(dir.path() / "in/not-a-zip.ipa", "plain text");
  // Here the phrase is looked for in the whole report, because it is a context line and need not
  // be the message that failure gives.
  EXPECT_NE(report_text([&] {
              extract_application(dir.path() / "in/not-a-zip.ipa");
            }).find("Failed to open application archive"),
            std::string::npos);
}

TEST_F(SideloadApplication, RefusesEntriesAndLinksThatLeaveTheFolder) {
  // Lies beside the work folder. From Payload, "../../outside" climbs to the work folder, then to
  // the temporary folder, and lands here.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  const std::string app = "Payload/App.app/";
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
  };
  // Each case also has a valid Info.plist, so a missing app cannot be the cause of the failure.
  // Comparing path text is not enough for some of them. In "write through a link",
  // Payload/App.app/dir/../../.. reads as the work folder itself, but dir points to App.app, so
  // three steps up from there reach the temporary folder. The link "here/../../.." escapes the
  // same way. In the last case the link itself already leads out, and a later entry would write
  // through it.
  const std::vector<Case> cases = {
      {"parent component", {{app + "Info.plist", xml_info("a")}, {"Payload/../../outside/evil", "x"}}},
      {"backslash parent", {{app + "Info.plist", xml_info("a")}, {"Payload\\..\\..\\outside\\evil", "x"}}},
      {"absolute name", {{app + "Info.plist", xml_info("a")}, {"/tmp/evil", "x"}}},
      {"absolute link", {{app + "Info.plist", xml_info("a")}, {app + "link", outside.string(), true}}},
      {"link up and out", {{app + "Info.plist", xml_info("a")}, {app + "link", "../../../outside", true}}},
      {"write through a link",
       {{app + "Info.plist", xml_info("a")},
        {app + "dir", ".", true},
        {app + "dir/../../../outside/evil", "x"}}},
      {"link that climbs through another link",
       {{app + "Info.plist", xml_info("a")},
        {app + "here", ".", true},
        {app + "here2", "here/../../../..", true}}},
      {"link whose target climbs through an earlier link",
       {{app + "Info.plist", xml_info("a")},
        {app + "here", ".", true},
        {app + "esc", "here/../../..", true}}},
      {"later entry through a link",
       {{app + "Info.plist", xml_info("a")},
        {"Payload/jump", "../..", true},
        {"Payload/jump/outside/evil", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = package("Evil.ipa", c.entries);
    EXPECT_NE(report_text([&] { extract_application(path); }).find("Failed to extract application archive"),
              std::string::npos);
    // Checked besides the message, because a refusal that came after the write would still have
    // left the file behind.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST_F(SideloadApplication, KeepsLinksInsideTheBundle) {
  const std::string app = "Payload/App.app/";
  // Links are judged by where they lead and not refused as such. Current points to its sibling A
  // and Loop to its own folder, and both stay inside the app.
  const auto path = package("Links.ipa", {{app + "Info.plist", xml_info("com.example.app")},
                                          {app + "Versions/A/data", "d"},
                                          {app + "Versions/Current", "A", true},
                                          {app + "Loop", ".", true}});
  const Application extracted = extract_application(path);
  EXPECT_TRUE(fs::is_symlink(extracted.main_bundle.path / "Versions/Current"));
  // Reading through the link proves that it still resolves after extraction; the single byte is
  // the "d" packed above.
  EXPECT_EQ(read_bytes(extracted.main_bundle.path / "Versions/Current/data").size(), 1u);
}

TEST_F(SideloadApplication, CopiesAGivenAppFolderAndNeverTouchesIt) {
  const fs::path user = dir.path() / "mine" / "Mine.app";
  make_bundle(user, "com.example.mine");
  write_text(user / "data.txt", "keep me");
  const auto before = read_bytes(user / "Info.plist");
  // With a trailing slash the last path component is empty, so the folder name must be taken
  // without it for the work folder to be called Mine.app_extracted.
  Application app = extract_application(user.string() + "/");
  EXPECT_NE(app.main_bundle.path, user);
  EXPECT_EQ(app.main_bundle.path, dir.path() / "Mine.app_extracted/Mine.app");
  // The change is made and written through the loaded bundle. If its path still led to the user's
  // folder, the byte comparison below would differ.
  set_bundle_identifier(app.main_bundle, "com.example.mine.TEAM");
  write_info_plist(app.main_bundle);
  EXPECT_EQ(read_bytes(user / "Info.plist"), before);
  EXPECT_EQ(read_bytes(app.main_bundle.path / "data.txt").size(), 7u);
  // Removing the whole work folder must not reach the original, as it could if the data had been
  // moved there.
  fs::remove_all(app.work_folder);
  EXPECT_TRUE(fs::exists(user / "data.txt"));
}

TEST_F(SideloadApplication, RefusesACopiedLinkThatLeadsOut) {
  const fs::path user = dir.path() / "mine" / "Mine.app";
  make_bundle(user, "com.example.mine");
  fs::create_directory_symlink("/etc", user / "etc");
  // Copying a folder applies the same limit on links as unpacking an archive.
  EXPECT_NE(report_text([&] { extract_application(user); }).find("leads outside"), std::string::npos);
}

TEST(SideloadIdentifiers, DetectsSpecialApps) {
  const auto bundle = [](std::string id, std::vector<std::string> frameworks = {}) {
    Bundle main{{{"CFBundleIdentifier", id}}, "/x", {}, {}, {}};
    for (auto& f : frameworks)
      main.frameworks.push_back(Bundle{{{"CFBundleIdentifier", f}}, "/x/f", {}, {}, {}});
    return main;
  };
  // The main identifier is looked at before the frameworks: SideStore that carries its own
  // framework is still SideStore, not the combined kind.
  EXPECT_EQ(detect_special_app(bundle("com.SideStore.SideStore", {"com.SideStore.SideStore"})),
            SpecialApp::SideStore);
  EXPECT_EQ(detect_special_app(bundle("com.kdt.livecontainer")), SpecialApp::LiveContainer);
  EXPECT_EQ(detect_special_app(bundle("com.kdt.livecontainer", {"com.SideStore.SideStore"})),
            SpecialApp::SideStoreLiveContainer);
  // The framework decides even when the main identifier is unknown, and it need not be the first
  // in the list.
  EXPECT_EQ(detect_special_app(bundle("anything", {"other", "com.SideStore.SideStore"})),
            SpecialApp::SideStoreLiveContainer);
  EXPECT_EQ(detect_special_app(bundle("com.rileytestut.AltStore")), SpecialApp::AltStore);
  EXPECT_EQ(detect_special_app(bundle("app.stik.store")), SpecialApp::StikStore);
  // Identifiers are compared with exact letter case, so the lower-case spelling is not recognised.
  EXPECT_EQ(detect_special_app(bundle("com.sidestore.sidestore")), std::nullopt);
}

TEST(SideloadIdentifiers, RewritesExtensionsUnderTheNewMainIdentifier) {
  // The task list mixes a string holding the identifier twice, a number and an unrelated string,
  // to show which entries are rewritten and which are left as they are.
  Bundle main{
      {{"CFBundleIdentifier", "com.foo"},
       {"BGTaskSchedulerPermittedIdentifiers", Array{Value("com.foo.a com.foo"), Value(7), Value("other")}}},
      "/x",
      {},
      {},
      {}};
  main.app_extensions.push_back(Bundle{{{"CFBundleIdentifier", "com.foobar.widget"}}, "/x/1", {}, {}, {}});
  main.app_extensions.push_back(Bundle{{{"CFBundleName", "NoId"}}, "/x/2", {}, {}, {}});
  main.frameworks.push_back(Bundle{{{"CFBundleIdentifier", "com.foo.framework"}}, "/x/3", {}, {}, {}});
  rewrite_bundle_ids(main, "com.foo", "com.foo.TEAM");
  EXPECT_EQ(bundle_identifier(main), "com.foo.TEAM");
  // The identifier is replaced in place, so it keeps its position as the first key.
  EXPECT_EQ(main.info_plist.begin()->first, "CFBundleIdentifier");
  // The old identifier is replaced as a plain prefix with no regard for dots: "com.foobar.widget"
  // minus "com.foo" leaves "bar.widget", which is joined straight to "com.foo.TEAM".
  EXPECT_EQ(bundle_identifier(main.app_extensions[0]), "com.foo.TEAMbar.widget");
  // An extension without an identifier is skipped and not treated as an error, and frameworks keep
  // the identifiers they had.
  EXPECT_EQ(bundle_identifier(main.app_extensions[1]), std::nullopt);
  EXPECT_EQ(bundle_identifier(main.frameworks[0]), "com.foo.framework");
  const Array& tasks = *main.info_plist.find("BGTaskSchedulerPermittedIdentifiers")->as_array();
  EXPECT_EQ(*tasks[0].as_string(), "com.foo.TEAM.a com.foo.TEAM");
  EXPECT_EQ(tasks[1], Value(7));
  EXPECT_EQ(*tasks[2].as_string(), "other");

  Bundle outside{{{"CFBundleIdentifier", "com.foo"}}, "/x", {}, {}, {}};
  // An extension with exactly the main identifier is refused: sharing the prefix is not enough,
  // something must follow it.
  outside.app_extensions.push_back(Bundle{{{"CFBundleIdentifier", "com.foo"}}, "/x/1", {}, {}, {}});
  EXPECT_EQ(failure([&] { rewrite_bundle_ids(outside, "com.foo", "n"); }),
            "Invalid bundle: Extension Unknown is not part of the main app bundle identifier: com.foo");
}

TEST(SideloadIdentifiers, WritesInfoPlistAsBinary) {
  TempDir dir;
  const fs::path app = dir.path() / "App.app";
  make_bundle(app, "com.example.app");
  Bundle bundle = load_bundle(app);
  set_bundle_identifier(bundle, "com.example.app.T");
  write_info_plist(bundle);
  const auto bytes = read_bytes(app / "Info.plist");
  // A binary plist starts with these eight bytes. Reading the file again then shows that the new
  // identifier reached the disk.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
  EXPECT_EQ(*read_plist(app / "Info.plist").find("CFBundleIdentifier")->as_string(), "com.example.app.T");
}

}  // namespace
}  // namespace corvane::sideload
