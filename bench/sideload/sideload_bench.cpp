// Runs the whole install of a generated package of about 300 MiB (large and many small files,
// several Mach-O files) against the simulated developer services and phone, and prints the time
// of each part next to a floor measured in the same run on the same bytes:
//   extract: unzip(1) of the same archive
//   sign:    SHA-1 and SHA-256 of every file of the extracted tree on all cores
//   upload:  the tree's bytes through a plain loopback TCP socket
// and the peak memory next to the largest file. Not part of ctest; see the README of this folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <tbb/parallel_for.h>

#include "bench/support/loopback_copy.hpp"
#include "corvane/anisette/provider.hpp"
#include "corvane/auth/grandslam.hpp"
#include "corvane/dev/developer_session.hpp"
#include "corvane/sideload/sign.hpp"
#include "corvane/tests/sim/sim_process.hpp"
#include "corvane/util/storage.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"
#include "vfs/vfs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace sim = corvane::sim;

namespace {

// Times one install from the outside by listening to its log: a sink stores when each message
// first appeared, and main subtracts pairs of those times to get the parts. Setup order matters,
// since certificates, environment variables, the scenario file and both simulators must be in
// place before the client and session are built. A small package goes through first, then the
// stored times are cleared and the large one is measured. The floors run last, because they read
// the tree which that install leaves behind.
constexpr const char* kToken = "bench-token";
constexpr const char* kAdsid = "000123-05-bench";
// A double, so that dividing integer byte counts keeps the fraction: 1572864 bytes print as 1.5,
// not 1.
constexpr double kMiB = 1024.0 * 1024.0;

// Answers from constants, so no time spent obtaining this data enters the measured install.
class FixedAnisette final : public corvane::AnisetteProvider {
 public:
  // The argument is ignored; a resync gets the same constants as a plain fetch.
  corvane::HeadersOutcome fetch_provider_data_resync(const std::string&) const override {
    return fetch_provider_data();
  }
  // Only the timestamp changes between calls: it is taken anew each time, so the data looks just
  // fetched however long the run lasts.
  corvane::HeadersOutcome fetch_provider_data() const override {
    return corvane::HeadersOutcome::of(corvane::AnisetteData{"machine", "otp", "17106176",
                                                             "0F0E0D0C-0B0A-0908-0706-050403020100",
                                                             std::chrono::system_clock::now()});
  }
  // These two strings are the same ones main passes to GrandSlamClient; change both places
  // together.
  corvane::AnisetteClientInfo provider_client_info() const override {
    return {"<MacBookPro17,1> <Mac OS X;27.2.1;26B131> <com.apple.AuthKit/1 (com.apple.akd/1.0)>",
            "akd/1.0 CFNetwork/3896.200.61 Darwin/27.2.0"};
  }
  void provision(const corvane::GrandSlamClient&, bool) override {}
};

// When each of the install's milestones was logged.
class Milestones final : public platform::log::Sink {
 public:
  // Only the first record of a message counts: if one is logged at 2 s and again at 5 s, 2 s
  // stays. The lock lets records arrive from several threads.
  void write(const platform::log::Record& record) override {
    const std::lock_guard lock(mutex_);
    if (!seen_.contains(record.message)) seen_[record.message] = Clock::now();
  }
  // The text must match the logged message exactly. One that was not logged since the last clear
  // throws std::out_of_range, so a reworded log line ends the run instead of giving a false time.
  Clock::time_point at(const std::string& message) {
    const std::lock_guard lock(mutex_);
    return seen_.at(message);
  }
  // Needed between installs: write keeps first times, so the small install's entries would
  // otherwise hide those of the large one.
  void clear() {
    const std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> seen_;
};

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A high-water mark of this process alone, which does not fall when memory is freed. The
// simulators and unzip run as other processes and are not counted.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<fs::path> files_of(const fs::path& root) {
  std::vector<fs::path> files;
  // is_regular_file follows links, so the separate symlink test is what keeps a linked file from
  // being counted twice.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
  return files;
}

// The time includes starting the unzip process; -o keeps it from stopping to ask about existing
// files.
double unzip_seconds(const fs::path& archive, const fs::path& into) {
  fs::create_directories(into);
  const auto start = Clock::now();
  sim::run({"/usr/bin/unzip", "-q", "-o", archive.string(), "-d", into.string()});
  return seconds(start, Clock::now());
}

double hashing_seconds(const std::vector<fs::path>& files) {
  const auto start = Clock::now();
  // Work is split by file, not by piece, so the result cannot drop below the time one core needs
  // to read the largest file and hash it twice. The digests are discarded.
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t index) {
    const auto bytes = vfs::vfs_read(files[index]);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha1(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  });
  return seconds(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::stoi(argv[1]) : 300;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/sideload-bench-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path packages = work / "packages";
  std::printf("making a package of about %d MiB...\n", mib);
  sim::run({sim::python(), (sim::source_dir() / "corvane/tests/sideload_fixtures/make_packages.py").string(),
            packages.string(), "--only", "plain", "big", "--big-mib", std::to_string(mib)});
  sim::run({sim::python(), (sim::source_dir() / "tests/sim/signin/make_test_ca.py").string(),
            (work / "ca").string()});
  ::setenv("PALOMIRE_EXTRA_ROOT_CA", (work / "ca/ca.pem").c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  // Must exist before TMPDIR names it; the extracted tree is later looked up under this folder.
  fs::create_directories(work / "tmp");
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts. Token and adsid must equal those given to the session below.
  std::ofstream(work / "scenario.json") << json{{"token", kToken}, {"adsid", kAdsid}}.dump();
  sim::Process devservices({sim::python(), (sim::source_dir() / "tests/sim/devservices/server.py").string(),
                            "--cert", (work / "ca/server.pem").string(), "--key",
                            (work / "ca/server.key").string(), "--scenario",
                            (work / "scenario.json").string(), "--record", (work / "record.jsonl").string(),
                            "--issuer", (work / "issuer.pem").string()});
  // The port is known only once the server process is up, so the address is built here and not
  // earlier.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(devservices.port());
  ::setenv("PALOMIRE_DEVELOPER_SERVICES_URL", endpoint.c_str(), 1);
  // verify_ca is the path the server received as --issuer, which ties the phone's check to that
  // server's certificates. The udid and device id must match those of the provider below.
  tethra::testing::PhoneSim phone(json{{"phones",
                                        {{{"udid", "BENCH"},
                                          {"device_id", 1},
                                          {"verify_ca", (work / "issuer.pem").string()},
                                          {"team", "TEAM123456"}}}}});

  auto client = std::make_shared<const corvane::GrandSlamClient>(
      "<MacBookPro17,1> <Mac OS X;27.2.1;26B131> <com.apple.AuthKit/1 (com.apple.akd/1.0)>",
      "akd/1.0 CFNetwork/3896.200.61 Darwin/27.2.0", platform::plist::Dictionary{},
      std::make_shared<const platform::http::Client>(), endpoint);
  corvane::DeveloperSession session(corvane::AppToken{kToken, 3600, 0}, kAdsid, client,
                                    corvane::AnisetteDataCache(std::make_unique<FixedAnisette>()));
  corvane::InMemoryStorage storage;
  const corvane::TeamSelection selection = corvane::TeamSelection::first();
  std::optional<corvane::DeveloperTeam> team;
  const auto extensions = corvane::sideload::ExtensionAppIds::fixed(false);
  const corvane::MaxCertsBehavior max_certs = corvane::MaxCertsBehavior::fail();
  // Kept, so that the floors run on the very bytes that were signed.
  corvane::sideload::SideloadContext context{session, storage,    "bench@example.com", "Palomire", selection,
                                             team,    extensions, max_certs,           false};
  const tethra::UsbmuxdProvider provider(tethra::usbmuxd::usbmuxd_socket_address(), 1, "BENCH", 1,
                                         "Palomire");
  // Shared, because the logger holds the sink while main still reads times from it.
  auto milestones = std::make_shared<Milestones>();
  platform::log::install_sink(milestones, platform::log::Level::Debug);

  // A small install first: the key, the certificate and the team are made once per account.
  corvane::sideload::install_app(context, provider, packages / "plain.ipa", {}, {}, true);
  milestones->clear();
  // Taken after the small install, so the growth counts only what the large one adds above the
  // peak so far; if it stays below that peak, the growth is 0.
  const long rss_before = peak_rss_kib();
  const auto start = Clock::now();
  corvane::sideload::install_app(context, provider, packages / "big.ipa", {}, {}, true);
  const auto end = Clock::now();
  const long rss_after = peak_rss_kib();
  // The parts do not add up to the whole. With a match at 1.0 s, extraction done at 3.5 s and
  // signing at 7.5 s, extract is 2.5 and sign 4.0, while the first second appears only in the
  // whole.
  const double extract =
      seconds(milestones->at("Found matching certificate"), milestones->at("Extracted application"));
  const double sign = seconds(milestones->at("Extracted application"), milestones->at("App signed!"));
  const double upload = seconds(milestones->at("Transferring App..."), milestones->at("Uploaded app"));
  const double install = seconds(milestones->at("Uploaded app"), end);
  const double whole = seconds(start, end);

  const fs::path tree = work / "tmp" / "big.ipa_extracted" / "Payload" / "Big.app";
  const std::vector<fs::path> files = files_of(tree);
  std::uintmax_t total = 0, largest = 0;
  for (const fs::path& file : files) {
    total += fs::file_size(file);
    largest = std::max(largest, fs::file_size(file));
  }
  // Unpacks into a folder of its own, so it creates new files as the install did and leaves the
  // signed tree alone for the next two floors.
  const double unzip_floor = unzip_seconds(packages / "big.ipa", work / "unzipped");
  const double hash_floor = hashing_seconds(files);
  const double copy_floor = bench::loopback_copy_seconds(files);
  // The install part has no floor, so its time raises the whole ratio with nothing to offset it:
  // floors of 2, 1 and 0.5 s against a whole of 7 s give 2.00.
  const double floors = unzip_floor + hash_floor + copy_floor;

  std::printf("package: %.1f MiB in %zu files, largest %.1f MiB, archive %.1f MiB\n", total / kMiB,
              files.size(), largest / kMiB, fs::file_size(packages / "big.ipa") / kMiB);
  std::printf("%-8s %9s %9s %7s\n", "part", "time s", "floor s", "ratio");
  std::printf("%-8s %9.3f %9.3f %7.2f  (unzip of the same archive)\n", "extract", extract, unzip_floor,
              extract / unzip_floor);
  std::printf(
      "%-8s %9.3f %9.3f %7.2f  (SHA-1 + SHA-256 of every file on all cores; sign includes the "
      "developer-services requests)\n",
      "sign", sign, hash_floor, sign / hash_floor);
  std::printf("%-8s %9.3f %9.3f %7.2f  (loopback copy of the tree; target 1.25)\n", "upload", upload,
              copy_floor, upload / copy_floor);
  std::printf("%-8s %9.3f %9s %7s  (the simulated phone's signature check)\n", "install", install, "-", "-");
  std::printf("%-8s %9.3f %9.3f %7.2f  (sum of the floors; target 1.5)\n", "whole", whole, floors,
              whole / floors);
  // The peaks are in KiB and the file size in bytes, hence the different divisors: a growth of
  // 204800 KiB prints as 200.0.
  std::printf("peak RSS: grew %.1f MiB during the install; largest file %.1f MiB (target below twice it)\n",
              (rss_after - rss_before) / 1024.0, largest / kMiB);
  fs::remove_all(work);
  return 0;
}
