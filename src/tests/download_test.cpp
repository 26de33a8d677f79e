// Downloads from a real HTTPS server on loopback (nginx with HTTP/2, tests/sim/download), and the
// local path of the maker's app package.
#include "src/sideload/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/http/download.hpp"
#include "platform/report/report.hpp"
#include "src/lib/app_error.hpp"
#include "src/tests/support/download_server.hpp"
#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;
using testing::app_error_of;

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937. The low eight bits of each number are used.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A file that cannot be opened reads as an empty string, so names_in() is what tells whether a
// file is there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary: it is closed, and the bytes written out, at the end of the statement.
// An existing file is cut to nothing first.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Leftover
// partial files would show up here too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 3 MiB and 17 bytes, 3145745 in all: too big for three pieces of 1 MiB, and not a round multiple
// of a block size.
const std::string kPackage = random_bytes(std::size_t{3} * 1024 * 1024 + 17, 1);
// Another seed and size than kPackage, so that following the redirect cannot be mistaken for
// getting the package.
const std::string kRedirected = random_bytes(4096, 2);
const std::string kSlow = random_bytes(std::size_t{256} * 1024, 3);

// The server and the folder it serves are shared by the whole suite, while each test gets an empty
// output folder of its own.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs that run at the same time out of each other's folders.
    root_ = new fs::path(fs::temp_directory_path() / ("download-root-" + std::to_string(::getpid())));
    fs::create_directories(*root_);
    write_file(*root_ / "Palomire.ipa", kPackage);
    write_file(*root_ / "redirected.ipa", kRedirected);
    write_file(*root_ / "slow.ipa", kSlow);
    server_ = new testing::DownloadServer(*root_);
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    server_ = nullptr;
    fs::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }
  // The certificate variable is set anew before each test and removed after it, so a test may
  // unset it without affecting the next one.
  void SetUp() override {
    ::setenv("PALOMIRE_EXTRA_ROOT_CA", server_->ca_file().c_str(), 1);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    out_ = fs::temp_directory_path() / ("download-out-" + std::to_string(::getpid()) + "-" + test->name());
    // Clears what an earlier run with the same process id and test name may have left, since the
    // tests compare the full folder listing.
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    ::unsetenv("PALOMIRE_EXTRA_ROOT_CA");
    fs::remove_all(out_);
  }

  static inline fs::path* root_ = nullptr;
  static inline testing::DownloadServer* server_ = nullptr;
  fs::path out_;
};

TEST_F(Download, WritesTheWholeBodyOverHttp2) {
  const fs::path target = out_ / "Palomire.ipa";
  download_to_file(server_->url("/files/Palomire.ipa"), target);
  // On a mismatch EXPECT_EQ would print both strings, megabytes of random bytes; this form just
  // reports false.
  EXPECT_TRUE(read_file(target) == kPackage);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Palomire.ipa"});
  // nginx writes its log line once the request is done, which may be just after we have the body.
  const std::string line = "HTTP/2.0 /files/Palomire.ipa 200";
  // The line is compared as a whole, protocol included, so the same request over HTTP/1.1 would
  // not count.
  testing::wait_until([&] {
    const auto log = server_->access_log();
    return std::find(log.begin(), log.end(), line) != log.end();
  });
}

TEST_F(Download, ReplacesAnOlderFileAndFollowsRedirects) {
  const fs::path target = out_ / "Palomire.ipa";
  write_file(target, "an older package, longer than nothing");
  download_to_file(server_->url("/redirect"), target);
  EXPECT_TRUE(read_file(target) == kRedirected);
}

TEST_F(Download, BodyArrivesInPiecesNeverWhole) {
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t pieces = 0;
  // Goes to the streaming call directly, since the size of the pieces cannot be seen from the
  // finished file.
  const auto result = platform::http::stream_get(server_->url("/files/Palomire.ipa"),
                                                 [&](std::span<const std::uint8_t> piece) {
                                                   total += piece.size();
                                                   largest = std::max(largest, piece.size());
                                                   ++pieces;
                                                 });
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(total, kPackage.size());
  EXPECT_GT(pieces, 1u);
  // The limit per piece is 1 MiB, so this body of 3145745 bytes needs at least four.
  EXPECT_LE(largest, std::size_t{1024} * 1024);
}

TEST_F(Download, StatusesOutside200To299FailAndLeaveNoFile) {
  struct Case {
    std::string path;
    std::string message;
  };
  // 599 has no standard reason phrase, so the message carries a placeholder where 404 has "Not
  // Found".
  const Case cases[] = {
      {"/missing.ipa", "Failed to download file: HTTP 404 Not Found"},
      {"/status/599", "Failed to download file: HTTP 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AppError error =
        app_error_of([&] { download_to_file(server_->url(c.path), out_ / "Palomire.ipa"); });
    EXPECT_EQ(error, AppError::download(c.message));
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
  }
}

TEST_F(Download, FailureKeepsAnOlderFileAsItWas) {
  const fs::path target = out_ / "Palomire.ipa";
  // The older file must survive a failed download, so the target may not be cut or removed before
  // the download has succeeded.
  write_file(target, "older");
  app_error_of([&] { download_to_file(server_->url("/missing.ipa"), target); });
  EXPECT_EQ(read_file(target), "older");
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"Palomire.ipa"});
}

TEST_F(Download, AnyStatusFrom200To299WritesItsBody) {
  struct Case {
    std::string path;
    std::string body;
  };
  // Success does not need a body: with 204 the older five bytes must be replaced by an empty file.
  const Case cases[] = {{"/status/204", ""}, {"/status/299", "partial body"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path target = out_ / "Palomire.ipa";
    write_file(target, "older");
    download_to_file(server_->url(c.path), target);
    EXPECT_EQ(read_file(target), c.body);
  }
}

TEST_F(Download, SilentServerEndsWithAStallError) {
  const AppError error = app_error_of(
      [&] { download_to_file(server_->url("/stall"), out_ / "Palomire.ipa", std::chrono::seconds(2)); });
  // The limit passed in, 2 seconds, comes back in the text. The listing below shows that no
  // partial file stays behind.
  EXPECT_EQ(error, AppError::download("Download stalled: no data received for 2 seconds"));
  EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

TEST_F(Download, BodyThatStopsEarlyFailsAndLeavesNoFile) {
  // The stall limit is set to a long 30 seconds here, and the text checked below is that of a
  // broken body, not of a stall.
  const AppError error = app_error_of(
      [&] { download_to_file(server_->url("/cut"), out_ / "Palomire.ipa", std::chrono::seconds(30)); });
  EXPECT_EQ(error.kind(), AppError::Kind::Download);
  EXPECT_TRUE(
      error.first().starts_with("error reading response body from url (" + server_->url("/cut") + ")"))
      << error.first();
  EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

// The body takes several times the stall limit in all, but never pauses that long.
TEST_F(Download, SlowButSteadyBodyIsNoStall) {
  const auto started = std::chrono::steady_clock::now();
  download_to_file(server_->url("/slow/slow.ipa"), out_ / "slow.ipa", std::chrono::seconds(3));
  // Proves that the transfer outlasted the limit. Without this a fast transfer would pass too and
  // say nothing about whether the limit covers the pauses or the total time.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(read_file(out_ / "slow.ipa") == kSlow);
}

TEST_F(Download, ServerOutsideTheTrustedRootsIsRefused) {
  ::unsetenv("PALOMIRE_EXTRA_ROOT_CA");
  // With the variable gone the server's certificate has no known root. The failure comes while
  // sending the request, so its text differs from that of a body that breaks off.
  const AppError error =
      app_error_of([&] { download_to_file(server_->url("/files/Palomire.ipa"), out_ / "Palomire.ipa"); });
  EXPECT_EQ(error.kind(), AppError::Kind::Download);
  EXPECT_TRUE(error.first().starts_with("error sending request for url (")) << error.first();
  EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

TEST_F(Download, PlainHttpIsNeverUsedNotEvenAfterARedirect) {
  std::string plain = server_->url("/files/Palomire.ipa");
  // Replaces the five letters of "https" with "http"; the rest of the URL, port included, stays
  // the same.
  plain.replace(0, 5, "http");
  // The plain URL is tried directly and as the target of a redirect from an HTTPS one, as both
  // have to be refused.
  for (const std::string& url : {plain, server_->url("/redirect-plain")}) {
    SCOPED_TRACE(url);
    const AppError error = app_error_of([&] { download_to_file(url, out_ / "Palomire.ipa"); });
    EXPECT_EQ(error.kind(), AppError::Kind::Download);
    // Refused before any connection is made for the plain URL.
    EXPECT_NE(error.first().find("Protocol \"http\" not supported"), std::string::npos) << error.first();
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
  }
}

TEST_F(Download, UnwritableDestinationIsAFilesystemError) {
  // The folder "missing" does not exist, and the download must report that rather than create it.
  const AppError error = app_error_of(
      [&] { download_to_file(server_->url("/files/Palomire.ipa"), out_ / "missing" / "Palomire.ipa"); });
  EXPECT_EQ(error.kind(), AppError::Kind::Filesystem);
  EXPECT_EQ(error.first(), kDownloadWriteFailed);
}

TEST(PalomireIpaPath, InstallAndRefreshUseTheirOwnFiles) {
  // The temp folder comes from a function argument, so the test can choose the folder and, below,
  // make the lookup fail.
  const auto temp = [] { return fs::path("/tmp/some"); };
  EXPECT_EQ(palomire_ipa_path(PalomireIpaPurpose::Install, temp), fs::path("/tmp/some/Palomire.ipa"));
  EXPECT_EQ(palomire_ipa_path(PalomireIpaPurpose::Refresh, temp), fs::path("/tmp/some/Palomire-refresh.ipa"));
  // An exception from the folder lookup becomes a filesystem error whose second part is the
  // exception's text; the display form joins both with a colon.
  const AppError error = app_error_of([] {
    palomire_ipa_path(PalomireIpaPurpose::Install,
                      []() -> fs::path { throw std::runtime_error("no folder"); });
  });
  EXPECT_EQ(error, AppError::filesystem("Failed to get temp dir", "no folder"));
  EXPECT_EQ(app_error_display(error), "Failed to get temp dir: no folder");
}

TEST(DownloadUrls, JoinTheSettingsHostWithThePath) {
  ::unsetenv("PALOMIRE_DOWNLOAD_ENDPOINT");
  ::unsetenv("PALOMIRE_COMPANION_DOWNLOAD_ENDPOINT");
  EXPECT_EQ(maker_download_url(kPalomireIpaUrlPath), "https://palomire.app/Palomire.ipa");
  EXPECT_EQ(companion_download_url("/SideStore/SideStore/releases/latest/download/SideStore.ipa"),
            "https://github.com/SideStore/SideStore/releases/latest/download/SideStore.ipa");
  ::setenv("PALOMIRE_DOWNLOAD_ENDPOINT", "https://127.0.0.1:4443/", 1);
  // The variable takes effect though URLs were already built before it was set, so the host is not
  // cached. The closing slash of the endpoint does not double up in the result.
  EXPECT_EQ(maker_download_url(kPalomireIpaUrlPath), "https://127.0.0.1:4443/Palomire.ipa");
  ::unsetenv("PALOMIRE_DOWNLOAD_ENDPOINT");
}

}  // namespace
}  // namespace palomire
