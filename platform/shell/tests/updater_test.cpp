/*
 * Tests signature checks, version order, manifest parsing and the replacement of the program file,
 * all without a network. A Python script writes keys and signatures into a temporary folder once
 * for the suite, and the tests read them by file name. FakeHost serves manifests and packages from
 * a map, so a test can swap the package between two attempts.
 */
#include "platform/shell/updater.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Keys and signatures made by an independent minisign writer (Python).
class UpdaterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("palomire-updater-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // The temporary stream is closed at the end of this statement, so the script started below
    // reads the complete package.
    std::ofstream(*folder_ / "package") << kPackage;
    const std::string command = "/usr/bin/python3 " + std::string(PALOMIRE_SOURCE_DIR) +
                                "/platform/shell/tests/minisign_fixture.py " +
                                (*folder_ / "package").string() + " " + folder_->string();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }
  static std::string fixture(const char* name) { return read_text(*folder_ / name); }

  static constexpr std::string_view kPackage = "#!/bin/sh\necho palomire 1.0.6\n";
  // Valid between SetUpTestSuite, which creates it, and TearDownTestSuite, which deletes it.
  static fs::path* folder_;
};
fs::path* UpdaterTest::folder_ = nullptr;

// Turns the outcome into text so that one table can hold successes and failures: an empty result
// means the signature verified. Exceptions other than UpdateError pass through.
std::string verify_error(std::string_view data, const std::string& signature, const std::string& key) {
  try {
    verify_minisign(bytes_of(data), signature, key);
    return "";
  } catch (const UpdateError& error) {
    return error.what();
  }
}

TEST_F(UpdaterTest, SignatureCheck) {
  const std::string key = fixture("key.b64");
  const std::string prehashed = fixture("prehashed.sig.b64");
  struct Case {
    const char* name;
    std::string_view data;
    std::string signature;
    std::string key;
    const char* error;
  };
  // The wrong key case expects the failed signature check and not the complaint about a different
  // key, so that fixture must carry the same key id as the good one. The text "!!!!" has a valid
  // length of 4 and fails on its characters.
  const Case cases[] = {
      {"good, prehashed", kPackage, prehashed, key, ""},
      {"good, plain", kPackage, fixture("plain.sig.b64"), key, ""},
      {"tampered package", "#!/bin/sh\necho evil\n", prehashed, key, "the update signature does not verify"},
      {"wrong key", kPackage, prehashed, fixture("other_key.b64"), "the update signature does not verify"},
      {"no key configured", kPackage, prehashed, "", "no update public key is configured"},
      {"not base64", kPackage, "!!!!", key, "invalid base64 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_error(c.data, c.signature, c.key), c.error);
  }
}

TEST_F(UpdaterTest, TrustedCommentIsCovered) {
  // The error named here is raised after the package signature has passed, so in this fixture the
  // comment alone is bad.
  EXPECT_EQ(verify_error(kPackage, fixture("forged_comment.sig.b64"), fixture("key.b64")),
            "the update signature's trusted comment does not verify");
}

TEST(UpdateVersions, CompareNumericallyWithPreReleasesFirst) {
  // As plain text 1.0.10 would sort before 1.0.5; compared as numbers, 10 is above 5.
  EXPECT_LT(compare_versions("1.0.5", "1.0.10"), 0);
  EXPECT_GT(compare_versions("v1.1.0", "1.0.99"), 0);
  EXPECT_EQ(compare_versions("1.0.5", "1.0.5"), 0);
  EXPECT_LT(compare_versions("1.1.0-beta.1", "1.1.0"), 0);
  EXPECT_THROW(compare_versions("1..2", "1.0"), UpdateError);
}

// Serves a manifest and a package from memory.
struct FakeHost {
  std::map<std::string, std::string> files;
  std::vector<std::string> requested;
  Fetch fetch() {
    // The function captures this, so the host must outlive any Updater that uses it. The map is
    // read on each request, so later changes to files are seen.
    return [this](const std::string& url) {
      requested.push_back(url);
      const auto found = files.find(url);
      if (found == files.end()) throw UpdateError("404 " + url);
      return bytes_of(found->second);
    };
  }
};

// The signature is pasted into the JSON as it is, so it must hold no character that JSON would
// need escaped.
std::string manifest(std::string_view version, const std::string& signature) {
  return R"({"version":")" + std::string(version) + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" +
         R"("platforms":{"linux-x86_64":{"url":"https://host/pkg","signature":")" + signature + R"("}}})";
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedNewerPackage) {
  const fs::path program = *folder_ / "palomire-setup";
  std::ofstream(program) << "old program";
  FakeHost host;
  host.files["https://host/latest.json"] = manifest("1.0.6", fixture("prehashed.sig.b64"));
  // The manifest carries the signature of kPackage while the host serves other bytes, so the
  // download succeeds and the verification fails.
  host.files["https://host/pkg"] = "#!/bin/sh\necho evil\n";
  Updater updater({"https://host/latest.json", fixture("key.b64"), "1.0.5", program}, host.fetch());

  const auto update = updater.check();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "1.0.6");
  EXPECT_THROW(updater.download_and_install(*update), UpdateError);
  EXPECT_EQ(read_text(program), "old program");
  EXPECT_FALSE(fs::exists(program.string() + ".update"));

  // The same update is tried again with the package that was signed, so a failed attempt must not
  // spoil the next one.
  host.files["https://host/pkg"] = std::string(kPackage);
  updater.download_and_install(*update);
  EXPECT_EQ(read_text(program), kPackage);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

  // A manifest with the version already installed offers no update.
  Updater current({"https://host/latest.json", fixture("key.b64"), "1.0.6", program}, host.fetch());
  EXPECT_FALSE(current.check());
}

// These addresses are refused by their scheme before a request is made, so nothing here depends on
// a reachable host.
TEST(UpdateDownload, OnlyWebAddressesAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://host/pkg", "/usr/bin/palomire-setup"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(fetch_over_http(url), UpdateError);
  }
}

TEST(UpdateManifest, RejectsManifestsWithoutThisPlatform) {
  EXPECT_THROW(parse_update_manifest(
                   R"({"version":"1.0.6","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                   kUpdatePlatform),
               UpdateError);
  EXPECT_THROW(parse_update_manifest("[]", kUpdatePlatform), UpdateError);
  // The manifest is complete, but its version "one" is not a number, and parsing rejects that.
  EXPECT_THROW(parse_update_manifest(manifest("one", "s"), kUpdatePlatform), UpdateError);
}

}  // namespace
}  // namespace platform::shell
