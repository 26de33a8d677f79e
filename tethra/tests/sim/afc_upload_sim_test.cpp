// The pipelined AFC upload against the simulated phone: whole trees, progress, refusals, hang-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/report/report.hpp"
#include "tethra/error.hpp"
#include "tethra/provider.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/phone_suite.hpp"
#include "tethra/usbmuxd/address.hpp"

namespace tethra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::afc::AfcClient;

// Uploads generated folders with afc_upload to simulated phones and compares the files that
// arrive, the progress values and the uploaded total with the local tree. Each test writes its
// local files first, then connects to a phone by id and udid and runs the upload. Two tests use
// phones set up to refuse a chunk or to hang up, and check how much was counted before the error.
// Sizes are built from MiB because progress is reported once per chunk of at most that size.
constexpr std::size_t kMiB = 1024 * 1024;

// The refusing phone counts chunks from zero: chunk 2 is the third, so two are taken before the
// error. Its path has to match the remote path that the refusal test uploads to, or nothing is
// refused.
const json kPhones = {
    {"phones",
     {{{"udid", "UP-TLS"}, {"device_id", 1}},
      {{"udid", "UP-PLAIN"}, {"device_id", 2}, {"service_ssl", false}},
      {{"udid", "UP-REFUSE"},
       {"device_id", 3},
       {"afc_refuse_write", {{"path", "PublicStaging/Refused.app/b-big"}, {"chunk", 2}, {"code", 18}}}},
      {{"udid", "UP-GONE"}, {"device_id", 4}, {"afc_hang_up_after", 5}},
      {{"udid", "UP-GONE-PLAIN"}, {"device_id", 5}, {"service_ssl", false}, {"afc_hang_up_after", 5}}}}};

class AfcUploadSim : public testing::PhoneSuite<&kPhones> {
 protected:
  // Each call gives a client with a connection of its own. The test with several connections also
  // passes this on as the factory for further ones.
  static AfcClient connect(std::uint32_t device_id, const std::string& udid) {
    const UsbmuxdProvider phone(usbmuxd::usbmuxd_socket_address(), device_id, udid, device_id, "Palomire");
    return AfcClient{services::connect_service(phone, "com.apple.afc"), 0};
  }
};

// The generator is the caller's, so files differ from each other, while its fixed seed makes the
// contents the same on each run.
void write_file(const fs::path& path, std::size_t size, std::mt19937& random) {
  std::vector<char> bytes(size);
  for (char& byte : bytes) byte = static_cast<char>(random());
  // An ofstream does not create folders; without this the open would fail silently and leave no
  // file.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// istreambuf_iterator hands over raw bytes, where istream_iterator would skip whitespace. A file
// that cannot be opened reads as empty, so existence has to be checked separately.
std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// The names in `files` are relative to `root`, so the same list finds the local files and the ones
// on the phone. `total` is the sum of the sizes and the divisor for progress.
struct Tree {
  fs::path root;
  std::vector<std::pair<std::string, std::size_t>> files;
  std::uint64_t total = 0;
};

// More requests and more bytes than the client keeps in flight: many small files in nested
// folders, and files larger than the window.
Tree make_tree(const fs::path& root) {
  Tree tree{root, {}, 0};
  std::mt19937 random(11);
  // Spreads 150 files over five folders, 30 in each. Index 0 gives an empty file, and index 6
  // gives 5982 % 5000 = 982 bytes.
  for (int index = 0; index < 150; ++index)
    tree.files.emplace_back("Small/" + std::to_string(index % 5) + "/f" + std::to_string(index),
                            static_cast<std::size_t>(index * 997 % 5000));
  // The big files cover the chunk edges: 20 MiB + 3 ends in a chunk of 3 bytes, exactly 3 MiB has
  // no short chunk, and the empty file has no chunk at all.
  tree.files.emplace_back("Big/large", 20 * kMiB + 3);
  tree.files.emplace_back("Big/Deeper/exact", 3 * kMiB);
  tree.files.emplace_back("Big/Deeper/empty", 0);
  tree.files.emplace_back("last", 17 * kMiB);
  for (const auto& [name, size] : tree.files) {
    write_file(root / name, size, random);
    tree.total += size;
  }
  return tree;
}

// Every file of the tree arrived whole under `remote`.
void expect_on_phone(const Tree& tree, const fs::path& remote) {
  for (const auto& [name, size] : tree.files) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(fs::exists(remote / name)) << name;
    EXPECT_EQ(fs::file_size(remote / name), size) << name;
    // Comparing inside EXPECT_TRUE makes a mismatch print the file's name and not its contents.
    EXPECT_TRUE(read_file(remote / name) == read_file(tree.root / name)) << name;
  }
}

// Each progress value is the bytes taken so far over the total, one per MiB chunk of each file.
std::vector<double> expected_progress(const std::vector<std::size_t>& chunks, double total) {
  std::vector<double> values;
  // The sum stays an integer and is divided afresh for each value, so rounding errors do not pile
  // up. Two 1 MiB chunks of a 4 MiB total give 0.25 and 0.5.
  std::uint64_t uploaded = 0;
  for (std::size_t chunk : chunks) {
    uploaded += chunk;
    values.push_back(static_cast<double>(uploaded) / total);
  }
  return values;
}

// A size of 2 MiB + 5 gives 1 MiB, 1 MiB and 5 bytes. An exact multiple gets no empty chunk at the
// end, and size 0 gives an empty list.
std::vector<std::size_t> chunks_of(std::size_t size) {
  std::vector<std::size_t> chunks;
  for (std::size_t offset = 0; offset < size; offset += kMiB) chunks.push_back(std::min(kMiB, size - offset));
  return chunks;
}

TEST_F(AfcUploadSim, UploadsATreeByteForByteWithProgressPerMiB) {
  const Tree tree = make_tree(sim_->scratch() / "Tree.app");
  const std::pair<std::uint32_t, std::string> phones[] = {{1, "UP-TLS"}, {2, "UP-PLAIN"}};
  for (const auto& [id, udid] : phones) {
    SCOPED_TRACE(udid);
    AfcClient client = connect(id, udid);
    std::vector<double> progress;
    std::uint64_t uploaded = 0;
    services::afc::afc_upload(
        client, tree.root, "PublicStaging/Tree.app", [&](double value) { progress.push_back(value); },
        uploaded, static_cast<double>(tree.total));
    EXPECT_EQ(uploaded, tree.total);
    expect_on_phone(tree, sim_->afc_root(udid) / "PublicStaging" / "Tree.app");
    // The values depend on the order in which the listing gave the files; rebuild that order from
    // the writes the phone recorded, then check every value.
    std::vector<std::size_t> chunks;
    std::uint64_t last_packet = 0;
    bool first = true;
    for (const json& entry : sim_->records("afc")) {
      if (entry["phone"] != udid) continue;
      const std::uint64_t number = entry["packet_num"];
      // The first packet seen has no predecessor, so its number only sets the starting point.
      if (!first) {
        EXPECT_EQ(number, last_packet + 1) << "packet numbers run on without gaps";
      }
      first = false;
      last_packet = number;
      // Operation 16 is a write, and its payload length is the size of one chunk. The other
      // operations count for the packet numbers but bring no progress.
      if (entry["operation"] == 16) chunks.push_back(entry["payload_len"].get<std::size_t>());
    }
    std::size_t expected_chunks = 0;
    for (const auto& [name, size] : tree.files) expected_chunks += chunks_of(size).size();
    // The expected values are rebuilt from the recorded writes, so writes cut to another size
    // would agree with themselves. Counting the chunks of the local files rules that out.
    EXPECT_EQ(chunks.size(), expected_chunks);
    const auto expected = expected_progress(chunks, static_cast<double>(tree.total));
    // The loop below indexes `progress` by the length of `expected`, so a difference has to stop
    // the test here.
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    }
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }
}

TEST_F(AfcUploadSim, UploadsATreeOverSeveralConnectionsByteForByte) {
  const Tree tree = make_tree(sim_->scratch() / "Side.app");
  const std::pair<std::uint32_t, std::string> phones[] = {{1, "UP-TLS"}, {2, "UP-PLAIN"}};
  for (const auto& [id, udid] : phones) {
    SCOPED_TRACE(udid);
    AfcClient client = connect(id, udid);
    std::vector<double> progress;
    std::uint64_t uploaded = 0;
    services::afc::afc_upload(
        client, tree.root, "PublicStaging/Side.app", [&](double value) { progress.push_back(value); },
        uploaded, static_cast<double>(tree.total), [&, id = id, udid = udid] { return connect(id, udid); },
        3);
    EXPECT_EQ(uploaded, tree.total);
    ASSERT_FALSE(progress.empty());
    // Chunks of different files can interleave across connections, so the exact values are not
    // predictable. What must hold is that progress does not fall and ends at 1.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    expect_on_phone(tree, sim_->afc_root(udid) / "PublicStaging" / "Side.app");
  }
}

TEST_F(AfcUploadSim, RefusedWriteMidFileIsReportedAndNothingIsLeftUnread) {
  const fs::path local = sim_->scratch() / "Refused.app";
  std::mt19937 random(3);
  // Six full chunks, of which the phone refuses the third, so more data is still to come when the
  // error arises.
  write_file(local / "b-big", 6 * kMiB, random);
  AfcClient client = connect(3, "UP-REFUSE");
  std::vector<double> progress;
  std::uint64_t uploaded = 0;
  try {
    services::afc::afc_upload(
        client, local, "PublicStaging/Refused.app", [&](double value) { progress.push_back(value); },
        uploaded, 6.0 * kMiB);
    ADD_FAILURE() << "uploaded";
  } catch (const platform::report::Report& report) {
    // The upload throws a Report; find looks for the TethraError inside it and gives null when
    // there is none.
    const TethraError* error = report.find<TethraError>();
    ASSERT_NE(error, nullptr) << report.text();
    EXPECT_EQ(*error, TethraError::afc(AfcErrorCode::NoSpaceLeft)) << report.text();
  }
  // The two chunks before the refused one were taken and reported, nothing after it.
  EXPECT_EQ(uploaded, 2 * kMiB);
  // Exact comparison works here: 1 MiB over 6 MiB is the same quotient as 1.0 / 6, and IEEE
  // division rounds both alike.
  EXPECT_EQ(progress, (std::vector<double>{1.0 / 6, 2.0 / 6}));
  // Every reply was read: the next request on the same connection gets its own answer.
  services::afc::afc_make_dir(client, "PublicStaging/After");
  EXPECT_TRUE(fs::is_directory(sim_->afc_root("UP-REFUSE") / "PublicStaging" / "After"));
}

TEST_F(AfcUploadSim, PhoneThatHangsUpMidUploadIsASocketError) {
  const fs::path local = sim_->scratch() / "Gone.app";
  std::mt19937 random(5);
  // The file is far larger than what either phone takes before it hangs up, so the upload cannot
  // finish first.
  write_file(local / "big", 12 * kMiB, random);
  const std::pair<std::uint32_t, std::string> phones[] = {{4, "UP-GONE"}, {5, "UP-GONE-PLAIN"}};
  for (const auto& [id, udid] : phones) {
    SCOPED_TRACE(udid);
    AfcClient client = connect(id, udid);
    std::vector<double> progress;
    std::uint64_t uploaded = 0;
    try {
      services::afc::afc_upload(
          client, local, "PublicStaging/Gone.app", [&](double value) { progress.push_back(value); }, uploaded,
          12.0 * kMiB);
      ADD_FAILURE() << "uploaded";
    } catch (const platform::report::Report& report) {
      const TethraError* error = report.find<TethraError>();
      ASSERT_NE(error, nullptr) << report.text();
      EXPECT_EQ(error->kind(), TethraError::Kind::Socket) << report.text();
    }
    // Only what the phone answered before it went counts.
    EXPECT_LE(uploaded, 4 * kMiB);
    // The file is a whole number of MiB, so each counted chunk is full and stands for one
    // callback: 3 MiB uploaded means 3 values, and none uploaded means none.
    EXPECT_EQ(progress.size(), uploaded / kMiB);
  }
}

}  // namespace
}  // namespace tethra
