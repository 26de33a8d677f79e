// Writing into an app's Documents through house arrest, against the simulated phone
// (tests/sim/phone), and the pairing-file placement command.
#include "src/pairing/app_documents.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/device/device.hpp"
#include "src/pairing/installed_apps.hpp"
#include "src/pairing/pairing_commands.hpp"
#include "src/tests/support/pairing_fixture.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::app_error_of;

// AFC operation codes in decimal, as the simulated phone records them.
constexpr int kMakeDir = 9;
constexpr int kFileOpen = 13;
constexpr int kWrite = 16;
constexpr int kFileClose = 20;

json user_app(const std::string& name) {
  return {{"ApplicationType", "User"}, {"CFBundleDisplayName", name}};
}

// Both phones hold the same app; they differ in that the services of UDID-PLAIN run without TLS,
// so the two ways of sending are both covered.
const json kPhones = {{"phones",
                       {{{"udid", "UDID-DOCS"},
                         {"device_id", 1},
                         {"version", "17.0"},
                         {"apps", {{"com.example.target", user_app("Target")}}}},
                        {{"udid", "UDID-PLAIN"},
                         {"device_id", 2},
                         {"version", "17.0"},
                         {"service_ssl", false},
                         {"apps", {{"com.example.target", user_app("Target")}}}}}}};

// Reads in binary mode so that the bytes compare exactly. A file that can't be opened gives an
// empty string, which then fails the comparison with the expected text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns each pair of hex digits into one byte, so "2f44" becomes "/D". An odd last digit is left
// out, because the loop needs i + 1 to lie inside the text.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The helpers are static and work on the suite's shared sim_. Its records grow as requests are
// made, so a test first takes a count and then checks only what was added after it.
class AppDocuments : public testing::PhoneSuite<&kPhones> {
 protected:
  // The text in `bytes` becomes the pairing file of the selected phone, which lets a test choose
  // the content and the size of what is written.
  static SelectedDevice device(const std::string& udid, std::uint32_t id, const std::string& bytes) {
    return SelectedDevice{DeviceInfo{"Phone", id, udid, "USB", "17.0"}, {bytes.begin(), bytes.end()}};
  }
  // The folder on the host where the simulated phone keeps an app's Documents. Looking there
  // checks the result on disk without going through AFC again.
  static fs::path documents(const std::string& udid, const std::string& bundle_id) {
    return sim_->state_dir() / udid / "containers" / bundle_id / "Documents";
  }
  // One request, cut down to what the tests compare. The defaulted equality lets whole sequences
  // be compared at once, order included.
  struct AfcStep {
    int operation;
    std::string path;  // MakeDir and FileOpen
    std::size_t payload;
    friend bool operator==(const AfcStep&, const AfcStep&) = default;
  };
  // The house-arrest AFC requests to `udid` since `skip` of them.
  static std::vector<AfcStep> afc_steps(const std::string& udid, std::size_t skip = 0) {
    // Requests of other phones are filtered out first, so `skip` counts only those of `udid` and
    // fits a size taken earlier from this same function.
    std::vector<AfcStep> steps;
    for (const json& entry : sim_->records("house_arrest_afc")) {
      if (entry["phone"] != udid) continue;
      const int operation = entry["operation"];
      std::string path = unhex(entry["header_payload"].get<std::string>());
      // A FileOpen header has an eight-byte open mode in front of the path; MakeDir has the path
      // alone.
      if (operation == kFileOpen) path.erase(0, 8);
      // The headers of the other operations hold no path but such things as file handles, whose
      // values the tests must not depend on.
      if (operation != kMakeDir && operation != kFileOpen) path.clear();
      steps.push_back({operation, path, entry["payload_len"].get<std::size_t>()});
    }
    // The min keeps the end of the erased range inside the vector when `skip` is larger than the
    // number of steps.
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(skip, steps.size())));
    return steps;
  }
};

TEST(DocumentTargets, SplitsTrimsAndDropsEmptyPieces) {
  // The second path splits at its semicolons into four pieces, two of them blank, and leaves
  // a.plist and b.plist after trimming. A space inside a name stays. The no-break space is a
  // literal of its own because a hex escape would otherwise take in the "a" that follows it.
  const struct {
    std::string_view path;
    std::vector<std::string> targets;
  } cases[] = {
      {"pairingFile.plist", {"pairingFile.plist"}},
      {"  a.plist \t;; \n b.plist ;", {"a.plist", "b.plist"}},
      {"pairing file/pairingFile.plist", {"pairing file/pairingFile.plist"}},
      {"\xC2\xA0"
       "a.plist\xE3\x80\x80",
       {"a.plist"}},  // no-break space and ideographic space
      {"", {}},
      {" ; ;\t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(document_targets(c.path), c.targets);
  }
}

TEST_F(AppDocuments, PlacesThePairingFileAtEveryTargetOfTheTable) {
  DeviceState state;
  state.replace(device("UDID-DOCS", 1, "<plist>pairing</plist>"));
  for (const PairingAppRow& row : kPairingApps) {
    SCOPED_TRACE(row.name);
    // The command finds the phone in the state, and a row's path may name several targets, so
    // document_targets splits it again below to find every file to read back.
    place_pairing_cmd(state, "com.example.target", row.path);
    for (const std::string& target : document_targets(row.path))
      EXPECT_EQ(read_text(documents("UDID-DOCS", "com.example.target") / target), "<plist>pairing</plist>")
          << target;
  }
  // The loop above follows whatever the table holds. These two checks fix the targets in
  // subfolders by name, so dropping them from the table would be noticed, and they show that
  // missing parent folders are made.
  EXPECT_TRUE(
      fs::exists(documents("UDID-DOCS", "com.example.target") / "pairing file" / "pairingFile.plist"));
  EXPECT_TRUE(fs::exists(documents("UDID-DOCS", "com.example.target") / "SideStore" / "Documents" /
                         "ALTPairingFile.mobiledevicepairing"));
}

TEST_F(AppDocuments, EachTargetIsMadeOpenedWrittenAndClosedInTurn) {
  const SelectedDevice phone = device("UDID-DOCS", 1, "bytes");
  const auto provider = get_device_provider(phone);
  // Taken after the provider is made and before the first write, so the steps below belong to the
  // two writes alone.
  const std::size_t before = afc_steps("UDID-DOCS").size();
  write_file_to_app_documents(provider, "com.example.target", std::string(kPairingApps[0].path),
                              phone.pairing_file);
  write_file_to_app_documents(provider, "com.example.target", "SideStore/Documents/ALT.plist",
                              phone.pairing_file);
  // The first call has three targets and the second has one, which gives four groups of four
  // requests. The folder is made anew for each target, even when it is Documents itself, and is
  // then named with its trailing slash. The payload of 5 is the length of "bytes".
  EXPECT_EQ(afc_steps("UDID-DOCS", before),
            (std::vector<AfcStep>{{kMakeDir, "/Documents/", 0},
                                  {kFileOpen, "/Documents/ALTPairingFile.mobiledevicepairing", 0},
                                  {kWrite, "", 5},
                                  {kFileClose, "", 0},
                                  {kMakeDir, "/Documents/", 0},
                                  {kFileOpen, "/Documents/PairingFile_RemoteRP.plist", 0},
                                  {kWrite, "", 5},
                                  {kFileClose, "", 0},
                                  {kMakeDir, "/Documents/", 0},
                                  {kFileOpen, "/Documents/PairingFile_Lockdown.plist", 0},
                                  {kWrite, "", 5},
                                  {kFileClose, "", 0},
                                  {kMakeDir, "/Documents/SideStore/Documents", 0},
                                  {kFileOpen, "/Documents/SideStore/Documents/ALT.plist", 0},
                                  {kWrite, "", 5},
                                  {kFileClose, "", 0}}));
}

// Exactly 1 MiB goes out as one write with no empty write after it, and one byte more gives writes
// of 1048576 and 1. An empty file needs no write at all, yet it must still exist afterwards with
// size 0.
TEST_F(AppDocuments, WritesInChunksOfOneMebibyte) {
  for (const auto& [size, writes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {0, {}}, {1024 * 1024, {1024 * 1024}}, {1024 * 1024 + 1, {1024 * 1024, 1}}}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'x');
    const SelectedDevice phone = device("UDID-PLAIN", 2, bytes);  // no TLS on the service
    // Every size goes to the same phone and the same big.bin, so the count is taken again in each
    // round.
    const std::size_t before = afc_steps("UDID-PLAIN").size();
    write_file_to_app_documents(get_device_provider(phone), "com.example.target", "big.bin",
                                phone.pairing_file);
    std::vector<std::size_t> sent;
    for (const AfcStep& step : afc_steps("UDID-PLAIN", before))
      if (step.operation == kWrite) sent.push_back(step.payload);
    EXPECT_EQ(sent, writes);
    EXPECT_EQ(fs::file_size(documents("UDID-PLAIN", "com.example.target") / "big.bin"), size);
  }
}

TEST_F(AppDocuments, EmptyTargetListStillVendsAndWritesNothing) {
  const SelectedDevice phone = device("UDID-DOCS", 1, "bytes");
  const std::size_t vends = sim_->records("house_arrest").size();
  const std::size_t before = afc_steps("UDID-DOCS").size();
  // The path holds only a separator and blanks, so no target is left. The app's container is still
  // requested once, but no AFC request follows.
  write_file_to_app_documents(get_device_provider(phone), "com.example.target", " ; ", phone.pairing_file);
  EXPECT_EQ(sim_->records("house_arrest").size(), vends + 1);
  EXPECT_EQ(afc_steps("UDID-DOCS").size(), before);
}

TEST_F(AppDocuments, TargetsThatLeaveDocumentsAreRefusedBeforeAnyRequest) {
  const SelectedDevice phone = device("UDID-DOCS", 1, "secret");
  const auto provider = get_device_provider(phone);
  const std::size_t vends = sim_->records("house_arrest").size();
  // The last one hides ".." behind a NUL, where the phone would end the path.
  const std::vector<std::string> paths = {"../escape.plist", "ok.plist;a/../../escape.plist",
                                          "/pairingFile.plist", "a/..", std::string("..\0x/p.plist", 12)};
  // Every target is checked before the first one is written, so the second path must not leave
  // ok.plist behind. "a/.." is refused although it would end in Documents itself. The length of 12
  // given for the last path keeps the text after the NUL, which the plain constructor would cut
  // off.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const AppError error = app_error_of(
        [&] { write_file_to_app_documents(provider, "com.example.target", path, phone.pairing_file); });
    EXPECT_EQ(error.kind(), AppError::Kind::HouseArrest);
    EXPECT_EQ(error.first(), kTargetOutsideDocuments);
  }
  // An unchanged count shows that the refusal comes before the container is requested, not just
  // before the write.
  EXPECT_EQ(sim_->records("house_arrest").size(), vends);
  EXPECT_FALSE(fs::exists(documents("UDID-DOCS", "com.example.target") / "ok.plist"));
}

TEST_F(AppDocuments, AFailingTargetEndsTheCallAndKeepsTheEarlierOnes) {
  const SelectedDevice phone = device("UDID-DOCS", 1, "first bytes");
  // A folder that already has the target's name makes the phone refuse to open it as a file.
  fs::create_directories(documents("UDID-DOCS", "com.example.target") / "taken.plist");  // not a file
  const std::size_t before = afc_steps("UDID-DOCS").size();
  const AppError error = app_error_of([&] {
    write_file_to_app_documents(get_device_provider(phone), "com.example.target",
                                "kept.plist;taken.plist;never.plist", phone.pairing_file);
  });
  EXPECT_EQ(error.kind(), AppError::Kind::HouseArrest);
  EXPECT_EQ(error.first(), "Failed to open file on device");
  EXPECT_EQ(read_text(documents("UDID-DOCS", "com.example.target") / "kept.plist"), "first bytes");
  EXPECT_FALSE(fs::exists(documents("UDID-DOCS", "com.example.target") / "never.plist"));
  const auto steps = afc_steps("UDID-DOCS", before);
  ASSERT_EQ(steps.size(), 6u);  // the first target's four, then MakeDir and the refused FileOpen
  // The refused FileOpen is the last request: there is no handle to write to or close, and
  // never.plist is not tried.
  EXPECT_EQ(steps.back(), (AfcStep{kFileOpen, "/Documents/taken.plist", 0}));
}

TEST_F(AppDocuments, RefusedBundleIdentifierFailsToVend) {
  const SelectedDevice phone = device("UDID-DOCS", 1, "bytes");
  const std::size_t before = afc_steps("UDID-DOCS").size();
  // The app is not on the phone, so the phone answers with an error name. The library does not
  // know that name and passes it on inside its own text, which becomes the second part of the
  // error.
  EXPECT_EQ(app_error_of([&] {
              write_file_to_app_documents(get_device_provider(phone), "com.example.absent", "a.plist",
                                          phone.pairing_file);
            }),
            AppError::house_arrest("Failed to vend documents",
                                   "unknown error `InstallationLookupFailed` returned from device"));
  EXPECT_EQ(afc_steps("UDID-DOCS").size(), before);
}

TEST_F(AppDocuments, PlacementNeedsASelectedPhone) {
  // With no service named, records() counts requests of every kind, so the check below covers the
  // whole phone and not only house arrest.
  const std::size_t records = sim_->records().size();
  DeviceState empty;
  EXPECT_EQ(app_error_of([&] { place_pairing_cmd(empty, "com.example.target", "a.plist"); }),
            AppError::no_device_selected());
  EXPECT_EQ(sim_->records().size(), records);
}

}  // namespace
}  // namespace palomire
