#include "inkseal/bundle.hpp"

#include <tbb/global_control.h>

#include "inkseal/macho.hpp"
#include "inkseal/tests/support.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

plist::Dictionary main_entitlements() {
  return plist::Dictionary{
      {"application-identifier", plist::Value("TEAM123456.com.example.app")},
      {"get-task-allow", plist::Value(true)},
      {"keychain-access-groups", plist::Value(plist::Array{plist::Value("TEAM123456.*")})}};
}

plist::Dictionary widget_entitlements() {
  return plist::Dictionary{{"application-identifier", plist::Value("TEAM123456.com.example.app.widget0")},
                           {"dynamic-codesigning", plist::Value(true)}};
}

struct SigningRun {
  std::unique_ptr<CmsSigner> signer = fixture_signer();
  SigningSettings settings{
      .team_id = "TEAM123456",
      .entitlements = main_entitlements(),
      .entitlements_by_bundle_id = {{"com.example.app.widget0", widget_entitlements()}},
      .signer = *signer,
      .profile = read_file(fixtures() / "main.mobileprovision"),
      .profiles_by_bundle_id = {{"com.example.app.widget0",
                                 read_file(fixtures() / "widget.mobileprovision")}},
      .cms_reserve = 16384,
  };
};

std::string verifier_expectations(const fs::path& scratch) {
  write_text(scratch / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  write_text(scratch / "widget.plist", plist::write_xml(plist::Value(widget_entitlements())));
  return " --entitlements =" + shell_quote(scratch / "main.plist") +
         " --entitlements com.example.app.widget0=" + shell_quote(scratch / "widget.plist") +
         " --profile =" + shell_quote(fixtures() / "main.mobileprovision") +
         " --profile com.example.app.widget0=" + shell_quote(fixtures() / "widget.mobileprovision");
}

std::map<std::string, Bytes> tree_contents(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) {
      files[fs::relative(entry.path(), root).string()] = {'L'};
    } else if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
  }
  return files;
}

TEST(SignBundle, SignedFixtureBundlePassesTheVerifier) {
  SigningRun run;
  const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-bundle");
  sign_bundle_at_path(app, run.settings);
  const Command checked = verify("bundle " + shell_quote(app) + verifier_expectations(app.parent_path()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("OK: 6 signed Mach-O files"), std::string::npos) << checked.output;

  EXPECT_FALSE(fs::exists(app / "SC_Info"));
  EXPECT_TRUE(fs::exists(app / "SC_Infox"));
  EXPECT_EQ(fs::read_symlink(app / "link-outside"), "/etc");
  const plist::Value seal = plist::parse(read_file(app / "_CodeSignature/CodeResources"));
  const plist::Dictionary& files = *seal.as_dictionary()->find("files")->as_dictionary();
  const plist::Dictionary& files2 = *seal.as_dictionary()->find("files2")->as_dictionary();
  for (const char* key : {"Frameworks/libcaps.DYLIB", "Frameworks/libloose.dylib", ".DS_Store", "Info.plist",
                          "PlugIns/Widget.appex/Widget", "Frameworks/Fat.framework/Info.plist"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(files.contains(key));
  }
  for (const char* key : {"Test", "link-to-info", "en.lproj/locversion.plist", "PlugIns/NotABundle/data.txt",
                          "Frameworks/Bare.framework/libbare.dylib", "SC_Info/Test.sinf", "SC_Infox",
                          "_CodeSignature/CodeResources"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(files.contains(key));
  }
  EXPECT_FALSE(files2.contains(".DS_Store"));
  EXPECT_FALSE(files2.contains("sub/.DS_Store"));
  EXPECT_TRUE(files2.contains("Frameworks/Fat.framework/Info.plist"));
  EXPECT_EQ(
      *files2.find("Base.lproj/Main.storyboardc/Info.plist")->as_dictionary()->find("optional")->as_bool(),
      true);

  // The verifier notices a changed resource.
  write_text(app / "PlugIns/Widget.appex/en.lproj/InfoPlist.strings", "changed");
  const Command tampered = verify("bundle " + shell_quote(app));
  EXPECT_NE(tampered.status, 0);
  EXPECT_NE(tampered.output.find("files table differs"), std::string::npos) << tampered.output;
}

TEST(SignBundle, OutputDoesNotDependOnWorkerCount) {
  std::map<std::string, Bytes> trees[2];
  for (int round = 0; round < 2; ++round) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, round == 0 ? 1 : 8);
    SigningRun run;
    const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-determinism");
    sign_bundle_at_path(app, run.settings);
    trees[round] = tree_contents(app);
  }
  EXPECT_EQ(trees[0].size(), trees[1].size());
  for (const auto& [name, bytes] : trees[0]) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(trees[1].count(name) && trees[1][name] == bytes);
  }
}

TEST(SignBundle, NestedBundleWithoutEntriesGetsNoEntitlementsOrProfile) {
  SigningRun run;
  run.settings.entitlements_by_bundle_id.clear();
  run.settings.profiles_by_bundle_id.clear();
  const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-nested");
  fs::remove(app / "PlugIns/Widget.appex/embedded.mobileprovision");
  sign_bundle_at_path(app, run.settings);
  EXPECT_FALSE(fs::exists(app / "PlugIns/Widget.appex/embedded.mobileprovision"));
  write_text(app.parent_path() / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  write_text(app.parent_path() / "empty.plist", plist::write_xml(plist::Value(plist::Dictionary{})));
  const Command checked = verify(
      "bundle " + shell_quote(app) + " --entitlements =" + shell_quote(app.parent_path() / "main.plist") +
      " --entitlements com.example.app.widget0=" + shell_quote(app.parent_path() / "empty.plist"));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

fs::path tiny_bundle(const std::string& name, const std::string& info_xml) {
  const fs::path app = make_temp_dir("inkseal-tiny") / name;
  fs::create_directories(app);
  write_text(app / "Info.plist", info_xml);
  return app;
}

std::string info_xml(const std::string& identifier, const std::string& executable) {
  plist::Dictionary info;
  if (!identifier.empty()) info.insert_or_assign("CFBundleIdentifier", plist::Value(identifier));
  if (!executable.empty()) info.insert_or_assign("CFBundleExecutable", plist::Value(executable));
  return plist::write_xml(plist::Value(info));
}

TEST(SignBundle, ReportsBundleFaults) {
  SigningRun run;
  const fs::path outside = make_temp_dir("inkseal-outside") / "victim";
  write_file(outside, tiny_macho());

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    CodeSignError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no Info.plist", [] { return make_temp_dir("inkseal-none"); }, CodeSignError::Kind::MissingInfoPlist,
       ""},
      {"Info.plist is an array",
       [] { return tiny_bundle("A.app", plist::write_xml(plist::Value(plist::Array{}))); },
       CodeSignError::Kind::MachO, "Info.plist is not a dictionary"},
      {"Info.plist is no property list", [] { return tiny_bundle("A.app", "<plist><dict>"); },
       CodeSignError::Kind::Plist, "plist error: "},
      {"no identifier", [] { return tiny_bundle("A.app", info_xml("", "A")); },
       CodeSignError::Kind::MissingInfoString, "Info.plist is missing string key CFBundleIdentifier"},
      {"no executable", [] { return tiny_bundle("A.app", info_xml("a", "")); },
       CodeSignError::Kind::MissingInfoString, "Info.plist is missing string key CFBundleExecutable"},
      {"executable climbs out", [] { return tiny_bundle("A.app", info_xml("a", "../victim")); },
       CodeSignError::Kind::InvalidBundlePath, ""},
      {"Frameworks is a file",
       [] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         write_text(app / "Frameworks", "x");
         return app;
       },
       CodeSignError::Kind::Io, ""},
      {"nested bundle without identifier",
       [] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         write_file(app / "A", tiny_macho());
         write_text(app / "PlugIns/W.appex/Info.plist", info_xml("", "W"));
         return app;
       },
       CodeSignError::Kind::MissingInfoString, "Info.plist is missing string key CFBundleIdentifier"},
      {"executable links outside",
       [&] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         fs::create_symlink(outside, app / "A");
         return app;
       },
       CodeSignError::Kind::Io, ""},
      {"missing executable", [] { return tiny_bundle("A.app", info_xml("a", "A")); }, CodeSignError::Kind::Io,
       ""},
      {"resource name not UTF-8",
       [] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         write_file(app / "A", tiny_macho());
         write_text(app / "res/bad\xff.txt", "x");
         return app;
       },
       CodeSignError::Kind::InvalidBundlePath, "A.app/res/bad\xef\xbf\xbd.txt"},
      {"Info.plist links outside",
       [&] {
         const fs::path app = make_temp_dir("inkseal-link") / "A.app";
         fs::create_directories(app);
         write_text(outside.parent_path() / "Info.plist", info_xml("a", "A"));
         fs::create_symlink(outside.parent_path() / "Info.plist", app / "Info.plist");
         return app;
       },
       CodeSignError::Kind::Io, ""},
      {"profile links outside",
       [&] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         write_file(app / "A", tiny_macho());
         fs::create_symlink(outside, app / "embedded.mobileprovision");
         return app;
       },
       CodeSignError::Kind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = c.make();
    const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->display();
    if (!c.text.empty()) {
      EXPECT_NE(error->display().find(c.text), std::string::npos) << error->display();
    }
  }
  EXPECT_EQ(read_file(outside), tiny_macho());
}

TEST(SignBundle, BundleWithoutNestedCodeSigns) {
  SigningRun run;
  const fs::path app = tiny_bundle("A.app", info_xml("com.example.tiny", "A"));
  write_file(app / "A", tiny_macho());
  write_text(app / "readme.txt", "hello");
  sign_bundle_at_path(app, run.settings);
  write_text(app.parent_path() / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  const Command checked = verify("bundle " + shell_quote(app) +
                                 " --entitlements =" + shell_quote(app.parent_path() / "main.plist"));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("OK: 1 signed Mach-O files"), std::string::npos) << checked.output;
}

TEST(SignBundle, CodeSignatureFolderLinkIsRefused) {
  SigningRun run;
  const fs::path elsewhere = make_temp_dir("inkseal-elsewhere");
  const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
  write_file(app / "A", tiny_macho());
  fs::create_directory_symlink(elsewhere, app / "_CodeSignature");
  const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CodeSignError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SignBundle, MissingExecutableFailsAfterCodeResourcesIsWritten) {
  SigningRun run;
  const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
  const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->path(), app / "A");
  EXPECT_TRUE(fs::exists(app / "_CodeSignature/CodeResources"));
  EXPECT_EQ(read_file(app / "embedded.mobileprovision"), *run.settings.profile);
}

// The executable is hashed while the rest of the bundle is signed, but where something signed
// before it rewrites the same file, it must be signed from the rewritten bytes, as when every step
// runs in order: replaying those steps on a copy of the original is the oracle.
TEST(SignBundle, ExecutableRewrittenEarlierIsSignedFromItsNewBytes) {
  SigningRun run;
  // The first signing leaves more room than the second needs, so the second reuses it and the
  // result shows which bytes it started from.
  run.settings.entitlements = {};
  const std::string long_identifier = "com.example.a-much-longer-identifier-than-the-app-has";
  const auto request_for = [&](const std::string& identifier, const plist::Dictionary& entitlements,
                               const std::optional<Bytes>& info, const std::optional<Bytes>& resources) {
    MachoSignRequest request;
    request.identifier = identifier;
    request.team_id = "TEAM123456";
    request.entitlements = &entitlements;
    if (info) request.info_plist = std::span<const std::uint8_t>(*info);
    if (resources) request.code_resources = std::span<const std::uint8_t>(*resources);
    request.signer = run.signer.get();
    return request;
  };
  const plist::Dictionary empty;
  for (const bool library_name : {true, false}) {
    SCOPED_TRACE(library_name ? "executable with a library name" : "executable linked to a nested one");
    const std::string name = library_name ? long_identifier + ".dylib" : "A";
    const fs::path app = tiny_bundle("A.app", info_xml("com.x", name));
    const fs::path framework = app / "Frameworks/F.framework";
    write_file(app / name, tiny_macho());
    if (!library_name) {
      fs::create_directories(framework);
      write_text(framework / "Info.plist", info_xml(long_identifier, "F"));
      fs::create_hard_link(app / name, framework / "F");
    }
    sign_bundle_at_path(app, run.settings);

    const fs::path oracle = app.parent_path() / "oracle";
    write_file(oracle, tiny_macho());
    if (library_name) {
      sign_macho(oracle, request_for(name, empty, std::nullopt, std::nullopt));
    } else {
      const Bytes info = read_file(framework / "Info.plist");
      const Bytes resources = read_file(framework / "_CodeSignature/CodeResources");
      sign_macho(oracle, request_for(long_identifier, empty, info, resources));
    }
    const Bytes info = read_file(app / "Info.plist");
    const Bytes resources = read_file(app / "_CodeSignature/CodeResources");
    sign_macho(oracle, request_for("com.x", empty, info, resources));
    EXPECT_EQ(read_file(app / name), read_file(oracle));
  }
}

// Resources are hashed while the nested bundles are signed, except those something signs first:
// a loose library, and a file linked to a nested bundle's executable.
TEST(SignBundle, ResourcesRewrittenEarlierAreSealedAsSigned) {
  SigningRun run;
  const fs::path app = tiny_bundle("A.app", info_xml("com.example.tiny", "A"));
  write_file(app / "A", tiny_macho());
  const fs::path framework = app / "Frameworks/F.framework";
  write_text(framework / "Info.plist", info_xml("com.example.f", "F"));
  write_file(framework / "F", tiny_macho({.filetype = 6}));
  fs::create_hard_link(framework / "F", app / "copy-of-F");
  write_file(app / "Frameworks/libloose.dylib", tiny_macho({.filetype = 6}));
  sign_bundle_at_path(app, run.settings);
  write_text(app.parent_path() / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  write_text(app.parent_path() / "empty.plist", plist::write_xml(plist::Value(plist::Dictionary{})));
  const Command checked = verify(
      "bundle " + shell_quote(app) + " --entitlements =" + shell_quote(app.parent_path() / "main.plist") +
      " --entitlements com.example.f=" + shell_quote(app.parent_path() / "empty.plist"));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(BundleFiles, PathOrderComparesComponents) {
  EXPECT_TRUE(path_order_less("a/b", "a/b/c"));
  EXPECT_TRUE(path_order_less("a/b", "a-b"));  // "a" < "a-b" as a component, though '/' > '-'
  EXPECT_FALSE(path_order_less("a/b", "a/b"));
  EXPECT_TRUE(path_order_less("A", "a"));
}

}  // namespace
}  // namespace inkseal
