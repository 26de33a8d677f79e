/*
 * Checks how load_bundle turns an app folder into a tree of extensions and frameworks with a list
 * of libraries. One test builds a folder with both usable and unusable parts and compares what is
 * kept. The others cover the errors for a broken main bundle and links that point back up the
 * tree. Together they show that a faulty nested bundle is passed over, while a fault in the main
 * one is reported.
 */
#include "corvane/sideload/bundle.hpp"

#include <gtest/gtest.h>

#include "corvane/tests/failure.hpp"
#include "corvane/tests/sideload_support.hpp"

namespace corvane::sideload {
namespace {

using namespace testing;

TEST(SideloadBundle, LoadsNestedBundlesAndLibraries) {
  TempDir dir;
  const fs::path app = dir.path() / "App.app";
  make_bundle(app, "com.example.app");
  write_plist(app / "PlugIns/Widget.appex/Info.plist", {{"CFBundleIdentifier", "com.example.app.widget"}},
              true);
  make_bundle(app / "PlugIns/Widget.appex/PlugIns/Inner.appex", "com.example.app.widget.inner");
  // These three are left out of the result without an error: a folder with no Info.plist, one
  // whose Info.plist cannot be parsed, and a plain file.
  fs::create_directories(app / "PlugIns/NoInfo.appex");
  write_text(app / "PlugIns/Broken.appex/Info.plist", "not a plist");
  write_text(app / "PlugIns/file.txt", "x");
  make_bundle(app / "Frameworks/Bar.framework", "com.example.bar");
  write_text(app / "Frameworks/libfoo.dylib", "lib");
  write_text(app / "Frameworks/Bar.framework/libbar.dylib", "lib");
  write_text(app / "Frameworks/libbaz.DYLIB", "lib");

  // The trailing slash must not survive in the path, or the comparison with the plain folder below
  // would fail.
  const Bundle bundle = load_bundle(app.string() + "/");
  EXPECT_EQ(bundle.path, app);
  ASSERT_EQ(bundle.app_extensions.size(), 1u);
  EXPECT_EQ(bundle.app_extensions[0].path, app / "PlugIns/Widget.appex");
  ASSERT_EQ(bundle.app_extensions[0].app_extensions.size(), 1u);
  EXPECT_EQ(bundle.app_extensions[0].app_extensions[0].path.filename(), "Inner.appex");
  ASSERT_EQ(bundle.frameworks.size(), 1u);
  std::vector<std::string> libraries = bundle.libraries;
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(libraries.begin(), libraries.end());
  // Libraries inside a framework are listed too, with paths relative to the app. The upper-case
  // .DYLIB file is not counted.
  EXPECT_EQ(libraries,
            (std::vector<std::string>{"Frameworks/Bar.framework/libbar.dylib", "Frameworks/libfoo.dylib"}));
}

TEST(SideloadBundle, ReportsWhatIsWrong) {
  TempDir dir;
  const fs::path none = dir.path() / "None.app";
  fs::create_directories(none);
  EXPECT_EQ(failure([&] { load_bundle(none); }),
            "Invalid bundle: No Info.plist here: " + (none / "Info.plist").string());

  const fs::path array = dir.path() / "Array.app";
  // A valid plist, but its root is an array, and an Info.plist must have a dictionary there.
  write_text(array / "Info.plist", platform::plist::write_xml(platform::plist::Array{}));
  EXPECT_EQ(failure([&] { load_bundle(array); }), "Invalid bundle: Failed to parse Info.plist");

  const fs::path plugins = dir.path() / "PlugIns.app";
  make_bundle(plugins, "com.example.p");
  // A PlugIns that exists but is not a folder is an error, unlike a missing one, which just means
  // no extensions.
  write_text(plugins / "PlugIns", "a file");
  EXPECT_EQ(failure([&] { load_bundle(plugins); }), "Invalid bundle: Failed to read PlugIns directory");
}

TEST(SideloadBundle, LinksBackUpTheTreeDoNotLoop) {
  TempDir dir;
  const fs::path app = dir.path() / "App.app";
  make_bundle(app, "com.example.app");
  fs::create_directories(app / "Frameworks");
  // This leads to the app itself, which has an Info.plist and would pass for a framework if the
  // link were followed. The next link leads to the folder above the app, from where a walk would
  // enter the app again.
  fs::create_directory_symlink("..", app / "Frameworks/Loop.framework");
  fs::create_directory_symlink("../..", app / "Frameworks/up");
  write_text(app / "lib/real.dylib", "x");
  const Bundle bundle = load_bundle(app);
  EXPECT_TRUE(bundle.frameworks.empty());
  EXPECT_EQ(bundle.libraries, std::vector<std::string>{"lib/real.dylib"});
}

}  // namespace
}  // namespace corvane::sideload
