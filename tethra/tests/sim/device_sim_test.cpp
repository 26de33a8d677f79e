// The device library against the simulated phone (tests/sim/phone).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"
#include "tethra/error.hpp"
#include "tethra/framing.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/services/installation_proxy.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace tethra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::plist::Value;
using tethra::testing::error_of;

// Drives the library's usbmuxd, pairing, lockdown, app lookup and AFC upload calls against nine
// simulated phones, several of them set up with one particular fault. One simulator serves the
// whole suite, and the client finds it through USBMUXD_SOCKET_ADDRESS. Its records pile up from
// test to test, so the tests filter them by udid, compare counts from before and after, or read
// from the end. The nested upload test goes furthest and replays the recorded AFC packets to check
// the order of folders, opens, writes and closes.
const json kPhones = {{"phones",
                       {{{"udid", "UDID-A"},
                         {"device_id", 1},
                         {"connection", "USB"},
                         {"name", "Alpha"},
                         {"version", "17.4"},
                         {"key_type", "rsa"},
                         {"apps",
                          {{"com.example.one", {{"ApplicationType", "User"}, {"CFBundleDisplayName", "One"}}},
                           {"com.apple.system", {{"ApplicationType", "System"}}}}}},
                        {{"udid", "UDID-B"},
                         {"device_id", 2},
                         {"connection", "Network"},
                         {"network_address", "1002f27ec0a8010700000000000000000000"},
                         {"service_ssl", false}},
                        {{"udid", "UDID-C"},
                         {"device_id", 3},
                         {"connection", "Network"},
                         {"network_address", "1c17f27e00000000fe8000000000000000000000000000020000000000"}},
                        {{"udid", "UDID-D"}, {"device_id", 4}, {"wrong_certificate", true}},
                        {{"udid", "UDID-E"}, {"device_id", 5}, {"pair_record", "broken"}},
                        {{"udid", "UDID-F"}, {"device_id", 6}, {"connect", "refused"}},
                        {{"udid", "UDID-G"}, {"device_id", 7}, {"refuse_host", true}},
                        {{"udid", "UDID-H"}, {"device_id", 8}, {"silent_afc", true}},
                        {{"udid", "UDID-I"}, {"device_id", 9}, {"expired_device", true}, {"name", "Iota"}}}}};

class DeviceSim : public ::testing::Test {
 protected:
  // The simulator is made once for all the tests, so whatever one test uploads or asks for is
  // still on record in the next.
  static void SetUpTestSuite() { sim_ = new testing::PhoneSim(kPhones); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // The final 1 makes setenv replace a value already in the environment, so a real usbmuxd address
  // set there is not used.
  void SetUp() override { ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1); }

  // The id is passed twice: once for the device and once as the tag of the requests, which the
  // pair record test sees come back as 1.
  static UsbmuxdProvider provider(std::uint32_t id, std::string udid) {
    return UsbmuxdProvider(usbmuxd::usbmuxd_socket_address(), id, std::move(udid), id, "Palomire");
  }

  static testing::PhoneSim* sim_;
};
testing::PhoneSim* DeviceSim::sim_ = nullptr;

TEST_F(DeviceSim, ListsEveryPhoneOverTcpAndUnixSockets) {
  using namespace usbmuxd;
  // The comparison is of whole vectors, so the order counts too. Phones with a broken pair record
  // or a refused connect are listed like the others, as listing does not depend on either.
  const std::vector<UsbmuxdDevice> expected = {{"UDID-A", Usb{}, 1},
                                               {"UDID-B", Network{"192.168.1.7"}, 2},
                                               {"UDID-C", Network{"fe80::2"}, 3},
                                               {"UDID-D", Usb{}, 4},
                                               {"UDID-E", Usb{}, 5},
                                               {"UDID-F", Usb{}, 6},
                                               {"UDID-G", Usb{}, 7},
                                               {"UDID-H", Usb{}, 8},
                                               {"UDID-I", Usb{}, 9}};
  for (const UsbmuxdAddr& address :
       {usbmuxd_socket_address(), parse_address("UNIX:" + sim_->unix_path().string())}) {
    SCOPED_TRACE(debug_form(address));
    auto connection = usbmuxd_addr_connect(address, 0);
    EXPECT_EQ(usbmuxd_list_devices(connection), expected);
    EXPECT_EQ(usbmuxd_list_devices(connection), expected);  // the connection stays usable
  }
  // Here the records are not filtered, so this covers all that the simulator has seen so far. The
  // test relies on running before those that use a provider, whose requests carry the device id as
  // their tag.
  for (const json& entry : sim_->records("usbmuxd")) EXPECT_EQ(entry["tag"], 0);
}

TEST_F(DeviceSim, ReadsThePairRecordAskingAgainEachTime) {
  std::ifstream file(sim_->pair_record("UDID-A"), std::ios::binary);
  const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)), {});
  // Earlier tests may have left records, so only the growth from this count is meaningful.
  const auto before = sim_->records("usbmuxd").size();
  const UsbmuxdProvider phone = provider(1, "UDID-A");
  EXPECT_EQ(phone.get_pairing_file(), pairing_file_from_bytes(stored));
  EXPECT_EQ(phone.get_pairing_file().udid, "UDID-A");
  const auto records = sim_->records("usbmuxd");
  // Two calls must add two records; an answer kept from the first call would add only one.
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records.back()["tag"], 1);
  // The two failures differ in where they arise. UDID-E has a record that cannot be parsed, while
  // UDID-NONE has no record at all, even though device 9 exists, because the record is looked up
  // by udid.
  EXPECT_EQ(error_of([] { provider(5, "UDID-E").get_pairing_file(); }),
            TethraError::unexpected_response("failed to parse raw pairing file from bytes"));
  EXPECT_EQ(error_of([] { provider(9, "UDID-NONE").get_pairing_file(); }),
            TethraError::unexpected_response("missing PairRecordData in pair record response"));
}

TEST_F(DeviceSim, LockdownSessionSwitchesToTls) {
  const UsbmuxdProvider phone = provider(1, "UDID-A");
  services::LockdownClient lockdown = services::lockdown_connect(phone);
  // Read before a session exists and, with another key, again after it starts, so the same client
  // is seen to work on both sides of the switch to TLS.
  EXPECT_EQ(lockdown.get_value("DeviceName", std::nullopt), Value("Alpha"));
  EXPECT_FALSE(lockdown.start_session(phone.get_pairing_file()));
  EXPECT_EQ(lockdown.get_value("ProductVersion", std::nullopt), Value("17.4"));
  lockdown.set_value("EnableWifiConnections", true, "com.apple.mobile.wireless_lockdown");
  bool saw_tls = false;
  // Correct values alone would not prove encryption, so the phone's own records have to show a TLS
  // entry for this udid.
  for (const json& entry : sim_->records("lockdown"))
    if (entry.contains("tls") && entry["phone"] == "UDID-A") saw_tls = true;
  EXPECT_TRUE(saw_tls);
}

TEST_F(DeviceSim, PinnedCertificateIsAcceptedWhateverItsValidity) {
  const UsbmuxdProvider phone = provider(9, "UDID-I");
  services::LockdownClient lockdown = services::lockdown_connect(phone);
  // An exception here would fail the test: the certificate has expired but is the one in the pair
  // record, and that match is what counts.
  lockdown.start_session(phone.get_pairing_file());
  EXPECT_EQ(lockdown.get_value("DeviceName", std::nullopt), Value("Iota"));
}

TEST_F(DeviceSim, PhoneWithAnotherCertificateIsRefused) {
  const UsbmuxdProvider phone = provider(4, "UDID-D");
  services::LockdownClient lockdown = services::lockdown_connect(phone);
  EXPECT_EQ(error_of([&] { lockdown.start_session(phone.get_pairing_file()); }).kind(),
            TethraError::Kind::Socket);
  // After the failed handshake the client holds no connection, so a later request fails at once
  // instead of going out unencrypted.
  EXPECT_EQ(error_of([&] { lockdown.get_value("DeviceName", std::nullopt); }),
            TethraError::no_established_connection());
}

TEST_F(DeviceSim, RefusedHostCertificateFailsAtTheLatestOnTheFirstRead) {
  // Under TLS 1.2 the refusal ends the handshake; under TLS 1.3 it shows only at the first read.
  const UsbmuxdProvider phone = provider(7, "UDID-G");
  services::LockdownClient lockdown = services::lockdown_connect(phone);
  try {
    lockdown.start_session(phone.get_pairing_file());
    // error_of takes up the error of this read, so the catch below sees only one thrown by
    // start_session. Either way the kind must be Socket.
    EXPECT_EQ(error_of([&] { lockdown.get_value("DeviceName", std::nullopt); }).kind(),
              TethraError::Kind::Socket);
  } catch (const TethraError& error) {
    EXPECT_EQ(error.kind(), TethraError::Kind::Socket);
  }
}

TEST_F(DeviceSim, SilentPhoneBlocksOnlyItsOwnOperation) {
  const UsbmuxdProvider silent = provider(8, "UDID-H");
  // The client lives outside the thread, so the test can shut down its stream while the upload is
  // blocked on it.
  services::afc::AfcClient client{services::connect_service(silent, "com.apple.afc"), 0};
  const fs::path local = sim_->scratch() / "Silent.app";
  // An empty folder is enough, as the upload gets stuck on the request that makes it on the phone.
  fs::create_directories(local);
  // Written only by the upload thread and read only after join, so it needs no lock.
  std::optional<std::string> failure;
  std::thread upload([&] {
    std::uint64_t uploaded = 0;
    // The Report has to be caught inside the thread, since an exception that leaves a thread
    // function ends the whole program.
    try {
      services::afc::afc_upload(
          client, local, "PublicStaging/Silent.app", [](double) {}, uploaded, 1.0);
    } catch (const platform::report::Report& report) {
      failure = report.text();
    }
  });
  // Wait until the phone has taken the MakeDir it will never answer.
  const auto waiting = [&] {
    for (const json& entry : sim_->records("afc"))
      if (entry["phone"] == "UDID-H") return true;
    return false;
  };
  while (!waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Meanwhile other phones and usbmuxd itself answer as usual.
  auto connection = usbmuxd::usbmuxd_addr_connect(usbmuxd::usbmuxd_socket_address(), 0);
  // All nine phones are still listed, the silent one among them.
  EXPECT_EQ(usbmuxd::usbmuxd_list_devices(connection).size(), 9u);
  auto lookup = services::installation_proxy_connect(provider(1, "UDID-A"));
  EXPECT_EQ(services::installation_proxy_lookup(lookup, "User", std::nullopt).size(), 1u);
  // Closing the socket ends the blocked read.
  client.connection.stream->shutdown();
  // Joining has to come after the shutdown; before it, the thread would still be waiting for an
  // answer that does not come.
  upload.join();
  ASSERT_TRUE(failure.has_value());
  // Searches for a part of the text, because the report may carry further context around the
  // cause.
  EXPECT_NE(failure->find("device socket io failed"), std::string::npos) << *failure;
}

TEST_F(DeviceSim, RefusedConnectIsAUsbmuxdError) {
  EXPECT_EQ(error_of([] { provider(6, "UDID-F").connect(kLockdownPort); }),
            TethraError::usbmuxd(UsbmuxdError::connection_refused()));
}

TEST_F(DeviceSim, LookupListsTheRequestedApps) {
  const UsbmuxdProvider phone = provider(1, "UDID-A");
  auto client = services::installation_proxy_connect(phone);
  EXPECT_EQ(client.connection.udid, "UDID-A");
  const auto user = services::installation_proxy_lookup(client, "User", std::nullopt);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(*user.at("com.example.one").as_dictionary()->find("CFBundleDisplayName"), Value("One"));
  EXPECT_EQ(
      services::installation_proxy_lookup(client, std::nullopt, std::vector<std::string>{"com.apple.system"})
          .size(),
      1u);
  const auto records = sim_->records("installation_proxy");
  ASSERT_GE(records.size(), 2u);
  // The two lookups above are the last two records, so the one before the last is the User lookup.
  // Counting from the end skips lookups made by earlier tests.
  const Value first = platform::plist::parse_xml(records[records.size() - 2]["body"].get<std::string>());
  // The whole dictionary is compared, so a list of bundle ids that was not given must be left out
  // of the request, not sent empty.
  EXPECT_EQ(first, Value(platform::plist::Dictionary{
                       {"Command", "Lookup"},
                       {"ClientOptions", platform::plist::Dictionary{{"ApplicationType", "User"}}}}));
}

// The parent folder must already exist; without it the stream fails to open and no file is
// written.
void write_file(const fs::path& path, std::size_t size, std::mt19937& random) {
  std::vector<char> bytes(size);
  for (char& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns two hex digits into one byte, so "2f41" gives "/A". A single digit left at the end is
// dropped, and stoi throws on a pair that does not start with a hex digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(DeviceSim, UploadsANestedTreeWithProgress) {
  const fs::path local = sim_->scratch() / "App.app";
  // Creates the whole folder chain up front, since write_file does not make folders.
  fs::create_directories(local / "Frameworks" / "Deep.framework");
  fs::create_directories(local / "Assets");
  std::mt19937 random(7);
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"Info.plist", 300},
      {"empty", 0},
      {"App", 1024 * 1024 + 1},
      {"Frameworks/Deep.framework/Deep", 2 * 1024 * 1024 + 512 * 1024},
      {"Frameworks/exact", 1024 * 1024},
      {"name-\xff.txt", 10},
      // Large files go in pieces of 4 MiB: one of exactly two pieces, one with a short third.
      {"Assets/two-pieces", 8 * 1024 * 1024},
      {"Assets/big", 9 * 1024 * 1024 + 3}};
  std::uint64_t total = 0;
  for (const auto& [name, size] : files) {
    write_file(local / name, size, random);
    total += size;
  }
  // Both phones get the same local tree, so a difference between the runs comes from the
  // transport.
  for (std::uint32_t id : {1u, 2u}) {  // with and without TLS on the service
    SCOPED_TRACE(id);
    const UsbmuxdProvider phone = provider(id, id == 1 ? "UDID-A" : "UDID-B");
    services::afc::AfcClient client{services::connect_service(phone, "com.apple.afc"), 0};
    std::vector<double> progress;
    std::uint64_t uploaded = 0;
    services::afc::afc_upload(
        client, local, "PublicStaging/App.app", [&](double value) { progress.push_back(value); }, uploaded,
        static_cast<double>(total));
    EXPECT_EQ(uploaded, total);
    // One report per MiB chunk: 1 + 2 + 3 + 1 + 1, then 4 + 4 and 4 + 4 + 2.
    ASSERT_EQ(progress.size(), 26u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const fs::path remote = sim_->afc_root(id == 1 ? "UDID-A" : "UDID-B") / "PublicStaging" / "App.app";
    for (const auto& [name, size] : files) {
      // The byte ff is not valid UTF-8, so the name reaches the phone with the replacement
      // character U+FFFD in its place, whose UTF-8 bytes are ef bf bd.
      const std::string remote_name = name == "name-\xff.txt" ? "name-\xef\xbf\xbd.txt" : name;
      EXPECT_EQ(read_file(remote / remote_name), read_file(local / name)) << name;
    }
    // Depth first: a folder is made before anything in it is opened, and it is finished before the
    // next entry of its parent. Files are opened ahead of the one being written, and written one
    // at a time in the order they were opened: a file's writes follow its open and end with its
    // close before the next file's writes begin. (The phone numbers its handles 1, 2, ... in the
    // order of the opens.)
    const std::string root = "PublicStaging/App.app";
    // A stack of the folders still being filled, with the upload root at the bottom and the
    // current folder on top.
    std::vector<std::string> folders;
    // Because handles are numbered from 1 in the order of the opens, this count is also the newest
    // handle.
    std::size_t opened = 0;
    std::uint64_t writing = 0;  // the handle being written
    // Starts as true, as if a handle 0 had just been finished, so the first file passes the same
    // check as the later ones.
    bool closed = true;
    // This upload's records: from the last MakeDir of its folder on.
    std::vector<json> records;
    for (json& entry : sim_->records("afc")) {
      if (entry["phone"] != phone.udid()) continue;
      // Making the root folder again marks a newer upload, so everything collected up to then is
      // dropped.
      if (entry["operation"] == 9 && unhex(entry["header_payload"].get<std::string>()) == root)
        records.clear();
      records.push_back(std::move(entry));
    }
    for (const json& entry : records) {
      const int operation = entry["operation"];
      std::string path = unhex(entry["header_payload"].get<std::string>());
      // Operations 16 and 20, write and close, both begin their header with the file handle
      // instead of a path.
      if (operation == 16 || operation == 20) {
        std::uint64_t handle = 0;
        // The handle is little-endian, so the loop starts at the last byte: 02 01 followed by six
        // zeros gives 1 << 8 | 2 = 258. The cast keeps a byte of 0x80 or more from being
        // sign-extended into the upper bits where char is signed.
        for (int i = 7; i >= 0; --i) handle = handle << 8 | static_cast<unsigned char>(path[i]);
        // A different handle means the next file has begun. The one before must be closed, and the
        // new number must be exactly one higher: after 1, only 2 will do.
        if (handle != writing) {
          EXPECT_TRUE(closed) << "handle " << writing << " left open before " << handle;
          EXPECT_EQ(handle, writing + 1);
          writing = handle;
          closed = false;
        }
        EXPECT_FALSE(closed) << "handle " << handle << " used after its close";
        EXPECT_LE(handle, opened) << "handle " << handle << " used before its open";
        // An empty file has a close but no writes, so its handle can appear here for the first
        // time and be closed in the same step.
        if (operation == 20) closed = true;
        continue;
      }
      if (operation != 9 && operation != 13) continue;
      // An open puts 8 bytes of mode before the path, whereas operation 9, MakeDir, has the path
      // at the very start.
      if (operation == 13) path.erase(0, 8);  // the open mode
      // Folders above the upload root, such as PublicStaging, are not part of the order being
      // checked.
      if (!path.starts_with(root)) continue;
      if (path == root) {
        folders = {root};
        continue;
      }
      // Folders are popped until the parent is on top. With Frameworks/Deep.framework on top,
      // opening Frameworks/exact pops Deep.framework and stops at Frameworks. A folder once popped
      // counts as finished, so a later entry in it would empty the stack and fail the check.
      const std::string parent = path.substr(0, path.rfind('/'));
      while (!folders.empty() && folders.back() != parent) folders.pop_back();
      EXPECT_FALSE(folders.empty()) << path << " outside the folder being uploaded";
      // Only folders are pushed, as nothing can lie inside a file.
      if (operation == 9) folders.push_back(path);
      if (operation == 13) ++opened;
    }
    EXPECT_TRUE(closed);
    // Handles were taken up one by one, so ending on the newest means that each opened file was
    // also closed.
    EXPECT_EQ(writing, opened);
    EXPECT_GE(opened, files.size());
  }
}

TEST_F(DeviceSim, UploadRefusesLinksOutOfTheFolder) {
  const fs::path local = sim_->scratch() / "Linked.app";
  fs::create_directories(local);
  std::ofstream(sim_->scratch() / "secret") << "outside";
  // The target lies in the scratch folder beside Linked.app, so following the link leads out of
  // the tree being uploaded.
  fs::create_symlink(sim_->scratch() / "secret", local / "leak");
  const UsbmuxdProvider phone = provider(2, "UDID-B");
  services::afc::AfcClient client{services::connect_service(phone, "com.apple.afc"), 0};
  std::uint64_t uploaded = 0;
  try {
    services::afc::afc_upload(
        client, local, "PublicStaging/Linked.app", [](double) {}, uploaded, 1.0);
    ADD_FAILURE() << "uploaded";
  } catch (const platform::report::Report& report) {
    // Looks for the reason in the message, since any other failure would raise a Report as well.
    EXPECT_NE(report.text().find("leads outside"), std::string::npos);
  }
  // The message alone does not show that nothing was sent, so the phone's own disk is checked too.
  EXPECT_FALSE(fs::exists(sim_->afc_root("UDID-B") / "PublicStaging" / "Linked.app" / "leak"));
}

}  // namespace
}  // namespace tethra
