/*
 * Signs whole bundles in temporary folders and judges the outcome from outside: an external
 * verifier command checks signatures and seals, while other tests compare files byte for byte with
 * an earlier state or with an oracle. Bundles are copies of a fixture app or small ones written on
 * the spot. Files made for the verifier are placed beside the bundle rather than in it, since
 * anything inside would count as unsealed content. Failure tests look at the error and also at
 * what is left on disk.
 */
#include "inkseal/bundle.hpp"

#include <atomic>

#include <tbb/global_control.h>

#include "inkseal/macho.hpp"
#include "inkseal/tests/support.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

// Used both for signing and for the verifier's expected values, so the two cannot drift apart.
plist::Dictionary main_entitlements() {
  return plist::Dictionary{
      {"application-identifier", plist::Value("TEAM123456.com.example.app")},
      {"get-task-allow", plist::Value(true)},
      {"keychain-access-groups", plist::Value(plist::Array{plist::Value("TEAM123456.*")})}};
}

// Differs from the main app's set, so the verifier can tell when one bundle received the other's
// entitlements.
plist::Dictionary widget_entitlements() {
  return plist::Dictionary{{"application-identifier", plist::Value("TEAM123456.com.example.app.widget0")},
                           {"dynamic-codesigning", plist::Value(true)}};
}

// The signer is declared before the settings because members are initialized in that order and the
// settings refer to it. The run must outlive every signing that uses its settings.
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

// A value starting with "=" names no bundle id and stands for the main app; the others carry the
// id before the "=". `scratch` must lie outside the bundle, because two property lists are written
// into it.
std::string verifier_expectations(const fs::path& scratch) {
  write_text(scratch / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  write_text(scratch / "widget.plist", plist::write_xml(plist::Value(widget_entitlements())));
  return " --entitlements =" + shell_quote(scratch / "main.plist") +
         " --entitlements com.example.app.widget0=" + shell_quote(scratch / "widget.plist") +
         " --profile =" + shell_quote(fixtures() / "main.mobileprovision") +
         " --profile com.example.app.widget0=" + shell_quote(fixtures() / "widget.mobileprovision");
}

// Maps relative paths to contents so that two states can be compared with ==. Folders are not
// recorded, so an empty one goes unnoticed, and neither is the target of a link.
std::map<std::string, Bytes> tree_contents(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Tested first, because is_regular_file follows a link and would read the file it points to.
    if (entry.is_symlink()) {
      files[fs::relative(entry.path(), root).string()] = {'L'};
    } else if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
  }
  return files;
}

// Checks one signed copy three ways: through the verifier, through the files left on disk and
// through chosen keys of the seal. It then spoils a resource to prove that the verifier can fail.
TEST(SignBundle, SignedFixtureBundlePassesTheVerifier) {
  SigningRun run;
  const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-bundle");
  sign_bundle_at_path(app, run.settings);
  const Command checked = verify("bundle " + shell_quote(app) + verifier_expectations(app.parent_path()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find("OK: 6 signed Mach-O files"), std::string::npos) << checked.output;

  // SC_Info is removed while SC_Infox stays, which shows the folder is matched by its full name
  // and not by a prefix.
  EXPECT_FALSE(fs::exists(app / "SC_Info"));
  EXPECT_TRUE(fs::exists(app / "SC_Infox"));
  // The link keeps its target: signing neither follows nor replaces it.
  EXPECT_EQ(fs::read_symlink(app / "link-outside"), "/etc");
  const plist::Value seal = plist::parse(read_file(app / "_CodeSignature/CodeResources"));
  const plist::Dictionary& files = *seal.as_dictionary()->find("files")->as_dictionary();
  const plist::Dictionary& files2 = *seal.as_dictionary()->find("files2")->as_dictionary();
  // Keys that must be sealed, among them a library with an upper-case extension and files of
  // nested bundles under their parent-relative names.
  for (const char* key : {"Frameworks/libcaps.DYLIB", "Frameworks/libloose.dylib", ".DS_Store", "Info.plist",
                          "PlugIns/Widget.appex/Widget", "Frameworks/Fat.framework/Info.plist"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(files.contains(key));
  }
  // Keys that must be absent, such as the app's own executable, a link, a locversion.plist and the
  // seal document itself.
  for (const char* key : {"Test", "link-to-info", "en.lproj/locversion.plist", "PlugIns/NotABundle/data.txt",
                          "Frameworks/Bare.framework/libbare.dylib", "SC_Info/Test.sinf", "SC_Infox",
                          "_CodeSignature/CodeResources"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(files.contains(key));
  }
  // .DS_Store is listed in "files" but left out of "files2", at the root and in subfolders alike.
  EXPECT_FALSE(files2.contains(".DS_Store"));
  EXPECT_FALSE(files2.contains("sub/.DS_Store"));
  // Only the root's Info.plist is omitted from "files2"; a nested one has a longer key and stays.
  EXPECT_TRUE(files2.contains("Frameworks/Fat.framework/Info.plist"));
  EXPECT_EQ(
      *files2.find("Base.lproj/Main.storyboardc/Info.plist")->as_dictionary()->find("optional")->as_bool(),
      true);

  // The verifier notices a changed resource.
  write_text(app / "PlugIns/Widget.appex/en.lproj/InfoPlist.strings", "changed");
  // Run without expected entitlements or profiles, so the changed resource is what the failure is
  // about. The message is checked too, because a nonzero status alone could come from any other
  // fault.
  const Command tampered = verify("bundle " + shell_quote(app));
  EXPECT_NE(tampered.status, 0);
  EXPECT_NE(tampered.output.find("files table differs"), std::string::npos) << tampered.output;
}

// Compares every byte, signatures included, so nothing that varies from one run or thread schedule
// to the next may enter the output.
TEST(SignBundle, OutputDoesNotDependOnWorkerCount) {
  std::map<std::string, Bytes> trees[2];
  for (int round = 0; round < 2; ++round) {
    // Holds for the rest of this round and is lifted when it leaves scope: one worker first, then
    // up to eight.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, round == 0 ? 1 : 8);
    SigningRun run;
    const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-determinism");
    sign_bundle_at_path(app, run.settings);
    trees[round] = tree_contents(app);
  }
  // The loop walks only the first tree, so a file that exists in the second alone would show up
  // only here.
  EXPECT_EQ(trees[0].size(), trees[1].size());
  for (const auto& [name, bytes] : trees[0]) {
    SCOPED_TRACE(name);
    // The count is tested first because operator[] would insert a missing name.
    EXPECT_TRUE(trees[1].count(name) && trees[1][name] == bytes);
  }
}

// The main app keeps its own entitlements and profile here. The widget, having no entry, must end
// with an empty entitlement dictionary rather than inherit the app's.
TEST(SignBundle, NestedBundleWithoutEntriesGetsNoEntitlementsOrProfile) {
  SigningRun run;
  run.settings.entitlements_by_bundle_id.clear();
  run.settings.profiles_by_bundle_id.clear();
  const fs::path app = copy_of(fixtures() / "Test.app", "inkseal-nested");
  // The fixture's own profile is removed first, so that one found after signing could only have
  // been put there by the signing.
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

// Writes only the Info.plist; the caller adds the executable, or leaves it out to provoke a
// failure. The parent is a new temporary folder that tests also use as scratch space.
fs::path tiny_bundle(const std::string& name, const std::string& info_xml) {
  const fs::path app = make_temp_dir("inkseal-tiny") / name;
  fs::create_directories(app);
  write_text(app / "Info.plist", info_xml);
  return app;
}

// An empty argument leaves the key out instead of writing an empty string, which is how the
// missing-key cases are made.
std::string info_xml(const std::string& identifier, const std::string& executable) {
  plist::Dictionary info;
  if (!identifier.empty()) info.insert_or_assign("CFBundleIdentifier", plist::Value(identifier));
  if (!executable.empty()) info.insert_or_assign("CFBundleExecutable", plist::Value(executable));
  return plist::write_xml(plist::Value(info));
}

// Each row builds its own bundle and names the error kind it must cause. An empty text means that
// the message is not compared, only the kind.
TEST(SignBundle, ReportsBundleFaults) {
  SigningRun run;
  // A valid Mach-O file outside the bundle. Had a link to it been followed, it could be signed
  // without complaint, and the comparison after the loop would reveal the change.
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
       CodeSignError::Kind::MachO,
       "CFBundleExecutable \"../victim\" is not a plain file name inside the bundle"},
      {"Frameworks is a file",
       [] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         // A regular file stands where a folder of nested code is expected.
         write_text(app / "Frameworks", "x");
         return app;
       },
       CodeSignError::Kind::Io, ""},
      {"nested bundle without identifier",
       [] {
         const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
         // The main executable is present and valid, so the fault lies in the nested bundle alone.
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
         // With a good executable in place, the failure has to come from the resource's name.
         write_file(app / "A", tiny_macho());
         // The byte 0xff never occurs in UTF-8. The expected message shows the replacement
         // character U+FFFD in its place, encoded as EF BF BD, so the error text itself stays
         // valid.
         write_text(app / "res/bad\xff.txt", "x");
         return app;
       },
       CodeSignError::Kind::InvalidBundlePath, "A.app/res/bad\xef\xbf\xbd.txt"},
      {"Info.plist links outside",
       [&] {
         // The folder is made by hand because tiny_bundle would put a regular Info.plist where the
         // link has to go.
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
         // The settings carry a profile for the main app, so writing it through this link would
         // overwrite `outside`.
         fs::create_symlink(outside, app / "embedded.mobileprovision");
         return app;
       },
       CodeSignError::Kind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = c.make();
    const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
    // Stops the test when nothing was thrown, because the next lines dereference the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->display();
    if (!c.text.empty()) {
      EXPECT_NE(error->display().find(c.text), std::string::npos) << error->display();
    }
  }
  // One check after all rows: none of the linked cases may have altered the file outside.
  EXPECT_EQ(read_file(outside), tiny_macho());
}

// The smallest bundle that signs: one executable and one resource. The settings still hold entries
// for a widget that this bundle lacks, and these must do no harm.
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

// A linked signature folder would send the seal out of the bundle, so the signing must fail and
// the link's target must stay empty.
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

// The error has to name the missing executable, and the bundle has to be the same as before the
// call.
TEST(SignBundle, MissingExecutableFailsBeforeAnythingIsWritten) {
  SigningRun run;
  const fs::path app = tiny_bundle("A.app", info_xml("a", "A"));
  const auto before = tree_contents(app);
  const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CodeSignError::Kind::Io);
  EXPECT_EQ(error->path(), app / "A");
  EXPECT_EQ(tree_contents(app), before);
  // Asked separately because tree_contents does not record folders, so an empty one would escape
  // the comparison above.
  EXPECT_FALSE(fs::exists(app / "_CodeSignature"));
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A bundle like a real app's: the main executable, frameworks, a fat framework, loose libraries
// and an extension, so that many files are signed side by side.
fs::path many_file_bundle(const fs::path& dir) {
  const fs::path app = dir / "A.app";
  write_text(app / "Info.plist", info_xml("com.example.app", "A"));
  write_file(app / "A", tiny_macho());
  // The __LINKEDIT size grows with the index, from 0x1000 to 0x1500 bytes, so the six frameworks
  // are not copies of one file.
  for (int index = 0; index < 6; ++index) {
    const fs::path framework = app / ("Frameworks/F" + std::to_string(index) + ".framework");
    write_text(framework / "Info.plist", info_xml("com.example.f" + std::to_string(index), "F"));
    write_file(
        framework / "F",
        tiny_macho({.filetype = 6, .linkedit_size = 0x1000 + 0x100 * static_cast<std::uint64_t>(index)}));
    write_text(framework / "res.txt", "framework resource");
  }
  const fs::path fat = app / "Frameworks/Fat.framework";
  write_text(fat / "Info.plist", info_xml("com.example.fat", "Fat"));
  // Two slices in one file, starting at 0x4000 and 0xc000, far enough apart not to overlap.
  write_file(fat / "Fat",
             fat_of({{tiny_macho({.filetype = 6}), 0x4000, 14}, {tiny_macho({.filetype = 6}), 0xc000, 14}}));
  for (int index = 0; index < 6; ++index)
    write_file(app / ("Frameworks/lib" + std::to_string(index) + ".dylib"), tiny_macho({.filetype = 6}));
  const fs::path widget = app / "PlugIns/W.appex";
  write_text(widget / "Info.plist", info_xml("com.example.app.widget0", "W"));
  write_file(widget / "W", tiny_macho());
  write_text(app / "readme.txt", "hello");
  return app;
}

// Whatever nested file is bad, the signing fails with that file's error and leaves every file of
// the bundle as it was: every file is checked before the first one is written. Run many times,
// since sibling jobs are already running when one fails.
TEST(SignBundle, BadNestedFileLeavesTheBundleAsItWas) {
  // Puts each kind of broken file in each kind of place and signs the same bundle eight times. The
  // error must name the bad file each time, whichever job was first to fail.
  SigningRun run;
  const fs::path outside = make_temp_dir("inkseal-outside") / "elsewhere";
  write_file(outside, tiny_macho({.filetype = 6}));
  const Bytes good = tiny_macho({.filetype = 6});
  const auto cut = [&](std::size_t size) {
    return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  };
  // Overwrites one 32-bit field of a good file. In the 64-bit Mach-O header, offset 16 is the
  // number of load commands and offset 20 their total size.
  const auto with = [&](std::size_t at, std::uint32_t value) {
    Bytes bytes = good;
    put32(bytes, at, value);
    return bytes;
  };
  // Adds a third load command, of type 0x1d (LC_CODE_SIGNATURE) and 16 bytes, so the command size
  // becomes 152 + 72 + 16 = 240. Its data offset lies 0x1000 bytes past the end of the file, so
  // the header is consistent and only the signature space is wrong.
  Bytes past_end = good;
  put32(past_end, 16, 3);
  put32(past_end, 20, 152 + 72 + 16);
  put32(past_end, kTinyCommandsEnd, 0x1d);
  put32(past_end, kTinyCommandsEnd + 4, 16);
  put32(past_end, kTinyCommandsEnd + 8, static_cast<std::uint32_t>(good.size() + 0x1000));
  put32(past_end, kTinyCommandsEnd + 12, 0x100000);
  // A fat header announcing 2^32 - 1 slices in a file of 64 bytes.
  Bytes huge_table = {0xca, 0xfe, 0xba, 0xbe, 0xff, 0xff, 0xff, 0xff};
  huge_table.resize(64, 0);
  struct Case {
    std::string_view name;
    std::optional<Bytes> bytes;  // none: a link to a file outside the bundle
    std::string_view message;
  };
  // The expected sizes prove that the sums are made in 64 bits: 8 + 20 * 4294967295 = 85899345908
  // for the slice table, and 32 + 4294967280 = 4294967312 for the load commands. In 32 bits both
  // would wrap to small values and pass the length check. The magic 0x73696874 is "this", the
  // start of the text file, read as a little-endian number.
  const Case cases[] = {
      {"cut inside its load commands", cut(100), "load commands requires 256 bytes, file only has 100"},
      {"cut to half", cut(good.size() / 2), "__LINKEDIT extends beyond the Mach-O slice"},
      {"empty", Bytes{}, "file is too small"},
      {"not a Mach-O file", text_bytes("this is a text file and no library at all\n"),
       "unsupported Mach-O magic 0x73696874"},
      {"overlapping fat slices", fat_of({{good, 0x4000, 14}, {good, 0x4000 + 0x100, 8}}),
       "fat architecture slices overlap"},
      {"repeated fat slice", fat_of({{good, 0x4000, 14}, {good, 0x4000, 14}}),
       "fat architecture slices overlap"},
      {"huge nfat_arch", huge_table, "fat architecture table requires 85899345908 bytes, file only has 64"},
      {"64-bit fat header", Bytes{0xca, 0xfe, 0xba, 0xbf, 0, 0, 0, 1},
       "64-bit fat Mach-O headers are not supported"},
      {"ncmds near 2^32", with(16, 0xfffffff0), "load command is smaller than 8 bytes"},
      {"sizeofcmds near 2^32", with(20, 0xfffffff0), "load commands requires 4294967312 bytes"},
      {"signature space past the end", past_end, "code signature requires"},
      {"link to a file outside", std::nullopt, ""},
  };
  // One place for each way code is nested: a thin framework, a loose library, an extension and a
  // fat framework.
  const char* const places[] = {"Frameworks/F3.framework/F", "Frameworks/lib4.dylib", "PlugIns/W.appex/W",
                                "Frameworks/Fat.framework/Fat"};
  for (const Case& c : cases) {
    for (const char* place : places) {
      // The walk never follows a link, so a linked loose library is neither signed nor sealed.
      if (!c.bytes && std::string_view(place).ends_with(".dylib")) continue;
      SCOPED_TRACE(std::string(c.name) + " at " + place);
      const fs::path app = many_file_bundle(make_temp_dir("inkseal-bad-nested"));
      const fs::path bad = app / place;
      // The good file goes first, since creating a link fails where the name already exists.
      fs::remove(bad);
      if (c.bytes) {
        write_file(bad, *c.bytes);
      } else {
        fs::create_symlink(outside, bad);
      }
      const auto before = tree_contents(app);
      for (int run_index = 0; run_index < 8; ++run_index) {
        const auto error = error_of([&] { sign_bundle_at_path(app, run.settings); });
        ASSERT_TRUE(error);
        if (c.bytes) {
          EXPECT_EQ(error->kind(), CodeSignError::Kind::MachO) << error->display();
          EXPECT_NE(error->display().find(c.message), std::string::npos) << error->display();
        } else {
          EXPECT_EQ(error->kind(), CodeSignError::Kind::Io) << error->display();
        }
        EXPECT_EQ(error->path(), bad);
        // An ASSERT rather than an EXPECT, because the next of the eight runs signs this same
        // folder and needs it unaltered.
        ASSERT_EQ(tree_contents(app), before);
      }
      EXPECT_EQ(read_file(outside), tiny_macho({.filetype = 6}));
    }
  }
}

// Fails the CMS of one signing in `every`: the failure comes after files of the bundle were written.
class FailingSigner final : public CodeSigner {
 public:
  // Keeps a reference, so the wrapped signer must outlive this one. `every` must not be 0, as it
  // is used as a divisor.
  FailingSigner(const CodeSigner& inner, unsigned every) : inner_(inner), every_(every) {}
  std::vector<std::uint8_t> build_cms_signature(
      std::span<const CodeDirectoryRef> directories) const override {
    // With `every` at 3, calls 3, 6, 9 and so on are refused and the rest go to the real signer.
    if (++calls_ % every_ == 0) throw CodeSignError::cms("test signer refused");
    return inner_.build_cms_signature(directories);
  }

 private:
  const CodeSigner& inner_;
  unsigned every_;
  // Mutable because the interface method is const, and atomic because files signed side by side
  // call it from several threads.
  mutable std::atomic<unsigned> calls_{0};
};

// A failure while files are being written must not crash, and must leave every Mach-O file either
// as it was or completely signed, never cut short or with an unfilled signature.
TEST(SignBundle, FailureWhileSigningLeavesNoFileHalfWritten) {
  SigningRun run;
  // Built once and copied for each run, so every run starts from the same bytes and can be
  // compared with `original`.
  const fs::path pristine = many_file_bundle(make_temp_dir("inkseal-pristine"));
  const auto original = tree_contents(pristine);
  for (int run_index = 0; run_index < 24; ++run_index) {
    SCOPED_TRACE(run_index);
    // Cycles through 3 to 7, so the refusal falls at different points of the work. The bundle has
    // 15 Mach-O files, more than 7, so each run reaches a refusal.
    const FailingSigner signer(*run.signer, 3 + run_index % 5);
    SigningSettings settings{.team_id = "TEAM123456", .signer = signer, .cms_reserve = 16384};
    const fs::path app = copy_of(pristine, "inkseal-cms-fails");
    const auto error = error_of([&] { sign_bundle_at_path(app, settings); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "CMS signing error: test signer refused");
    for (const auto& [name, bytes] : tree_contents(app)) {
      const auto was = original.find(name);
      // Skips files the signing created, files still in their original state, and files too short
      // to hold a magic number.
      if (was == original.end() || was->second == bytes || bytes.size() < 4) continue;
      // Judged by the original bytes, so only files that were Mach-O before are held to the checks
      // below. The thin magic is read little-endian and the fat one big-endian, as they are
      // stored.
      if (get32(was->second, 0) != 0xfeedfacf && get_be32(was->second, 0) != 0xcafebabe) continue;
      SCOPED_TRACE(name);
      // A file that changed must have grown, since the signature is added to it.
      EXPECT_GT(bytes.size(), was->second.size());
      // Every slice holds a complete superblob where its LC_CODE_SIGNATURE points.
      std::vector<std::size_t> slices;
      if (get_be32(bytes, 0) == 0xcafebabe) {
        // A fat header has 8 bytes before its 20-byte slice records, and each record's offset
        // field lies 8 bytes in: byte 16 for the first slice, 36 for the second.
        for (std::uint32_t index = 0; index < get_be32(bytes, 4); ++index)
          slices.push_back(get_be32(bytes, 16 + 20 * index));
      } else {
        slices.push_back(0);
      }
      for (const std::size_t slice : slices) {
        // The place right after the tiny file's own load commands, where signing adds the
        // signature command.
        const std::size_t command = slice + kTinyCommandsEnd;
        // An ASSERT, because the data offset below is read from this command and would be
        // meaningless in another one.
        ASSERT_EQ(get32(bytes, command), 0x1du);
        // The command's offset counts from the start of its slice, so the slice's own position is
        // added.
        const std::size_t dataoff = slice + get32(bytes, command + 8);
        EXPECT_EQ(get_be32(bytes, dataoff), 0xfade0cc0u);
        // The length the superblob states for itself has to fit in the file, which a cut-short
        // write would break.
        EXPECT_LE(dataoff + get_be32(bytes, dataoff + 4), bytes.size());
      }
    }
  }
}

// The executable is hashed while the rest of the bundle is signed, but where something signed
// before it rewrites the same file, it must be signed from the rewritten bytes, as when every step
// runs in order: replaying those steps on a copy of the original is the oracle.
TEST(SignBundle, ExecutableRewrittenEarlierIsSignedFromItsNewBytes) {
  // Two setups make an earlier step rewrite the main executable. The oracle file goes through the
  // same signings strictly in order, and the results must be equal byte for byte.
  SigningRun run;
  // The first signing leaves more room than the second needs, so the second reuses it and the
  // result shows which bytes it started from.
  run.settings.entitlements = {};
  const std::string long_identifier = "com.example.a-much-longer-identifier-than-the-app-has";
  // The request only points into its arguments. Passing a Bytes creates a temporary optional that
  // lives until the end of the full expression, so each request is built inside the sign_macho
  // call that uses it.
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
    // With a name ending in .dylib the executable also counts as a loose library, and is signed as
    // one, under its file name, before the app itself.
    const std::string name = library_name ? long_identifier + ".dylib" : "A";
    const fs::path app = tiny_bundle("A.app", info_xml("com.x", name));
    const fs::path framework = app / "Frameworks/F.framework";
    write_file(app / name, tiny_macho());
    if (!library_name) {
      fs::create_directories(framework);
      write_text(framework / "Info.plist", info_xml(long_identifier, "F"));
      // Both names share one file on disk, so signing the framework's F also rewrites the app's A.
      fs::create_hard_link(app / name, framework / "F");
    }
    sign_bundle_at_path(app, run.settings);

    // Kept beside the bundle, so it is not sealed with it.
    const fs::path oracle = app.parent_path() / "oracle";
    write_file(oracle, tiny_macho());
    if (library_name) {
      // A loose library is signed without an Info.plist or a resource document, so the first step
      // passes neither.
      sign_macho(oracle, request_for(name, empty, std::nullopt, std::nullopt));
    } else {
      const Bytes info = read_file(framework / "Info.plist");
      // Read from the signed framework, because the first signature covers the resource document
      // as that step wrote it.
      const Bytes resources = read_file(framework / "_CodeSignature/CodeResources");
      sign_macho(oracle, request_for(long_identifier, empty, info, resources));
    }
    const Bytes info = read_file(app / "Info.plist");
    const Bytes resources = read_file(app / "_CodeSignature/CodeResources");
    // The last step for both setups: the app's own signing, applied to a file that already carries
    // the first signature.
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
  // To the app this is an ordinary resource, yet its bytes change when F is signed. A digest taken
  // before that would no longer match the file.
  fs::create_hard_link(framework / "F", app / "copy-of-F");
  write_file(app / "Frameworks/libloose.dylib", tiny_macho({.filetype = 6}));
  sign_bundle_at_path(app, run.settings);
  write_text(app.parent_path() / "main.plist", plist::write_xml(plist::Value(main_entitlements())));
  write_text(app.parent_path() / "empty.plist", plist::write_xml(plist::Value(plist::Dictionary{})));
  // The verifier compares the seal with the files as they now stand, so a digest taken too early
  // would make it fail.
  const Command checked = verify(
      "bundle " + shell_quote(app) + " --entitlements =" + shell_quote(app.parent_path() / "main.plist") +
      " --entitlements com.example.f=" + shell_quote(app.parent_path() / "empty.plist"));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

// The names are written in mixed order to show that the listing sorts them. "A", the executable,
// and everything in the given nested framework must be left out.
TEST(BundleFiles, ListsFilesInPathOrder) {
  const fs::path root = make_temp_dir("inkseal-order") / "A.app";
  for (const char* name :
       {"a0", "a-b", "a/c", "a/b", "A", "Frameworks/lib.dylib", "Frameworks/F.framework/x"})
    write_text(root / name, "x");
  const BundleFiles files = collect_bundle_files(root, "A", {root / "Frameworks/F.framework"});
  std::vector<fs::path> expected;
  // "a/b" and "a/c" come before "a-b" because the component "a" is compared first. Sorted as plain
  // text, "a-b" would lead, since "-" is below "/".
  for (const char* name : {"Frameworks/lib.dylib", "a/b", "a/c", "a-b", "a0"})
    expected.push_back(root / name);
  EXPECT_EQ(files.files, expected);
  EXPECT_EQ(files.dylibs, std::vector<fs::path>{root / "Frameworks/lib.dylib"});
}

TEST(BundleFiles, PathOrderComparesComponents) {
  // A path that is the beginning of another sorts before it.
  EXPECT_TRUE(path_order_less("a/b", "a/b/c"));
  EXPECT_TRUE(path_order_less("a/b", "a-b"));  // "a" < "a-b" as a component, though '/' > '-'
  // The order is strict: a path is not less than itself, as sorting requires.
  EXPECT_FALSE(path_order_less("a/b", "a/b"));
  // Letters are compared by byte value, so upper case precedes lower case.
  EXPECT_TRUE(path_order_less("A", "a"));
}

}  // namespace
}  // namespace inkseal
