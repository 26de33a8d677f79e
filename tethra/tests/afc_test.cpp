/*
 * Tests the file client against a phone played by threads on the other end of a socket pair. The
 * early tests pin the packet format and the refusal of bad input; the later ones upload temporary
 * folders and check the order of requests, which failure is reported and how files spread over
 * several connections. What a single peer thread records is read after it has been joined. Where
 * the peer loops until the client goes away, the client's stream is reset first, since that is
 * what ends its blocked read.
 */
#include "tethra/services/afc.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/report/report.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"
#include "tethra/services/afc_upload.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/socket_pair.hpp"
#include "vfs/vfs.hpp"

namespace tethra::services::afc {
namespace {

using tethra::testing::error_of;
using tethra::testing::SocketPair;

// One request as the phone received it. Of the payload only the size is kept, since a write may
// carry a whole chunk.
struct Seen {
  std::uint64_t entire_len, header_payload_len, packet_num, operation;
  std::vector<std::uint8_t> header_payload;
  std::size_t payload_size;
};

// Builds the 40-byte header, five little-endian 64-bit fields with packet number 0, followed by
// `rest`. The lengths are written as given and not derived from `rest`, so tests can make headers
// that contradict their content.
std::vector<std::uint8_t> packet_bytes(std::uint64_t magic, std::uint64_t entire, std::uint64_t header_len,
                                       std::uint64_t operation, const std::vector<std::uint8_t>& rest = {}) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t field : {magic, entire, header_len, std::uint64_t{0}, operation}) put_le64(bytes, field);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}
std::vector<std::uint8_t> status(std::uint64_t code) {
  std::vector<std::uint8_t> payload;
  put_le64(payload, code);
  // The 8-byte code counts as header payload, so both lengths are 40 + 8 = 48 and no payload
  // follows.
  return packet_bytes(kMagic, 48, 48, 1, payload);
}

// Plays the phone: reads `count` packets, answering FileOpen with fd 5 and the rest with status 0.
std::thread phone(SocketPair& pair, std::size_t count, std::vector<Seen>& seen) {
  // `count` must match what the client sends: the thread ends after that many packets, and a
  // larger number would leave it waiting in a read. The vector may be looked at only after the
  // join.
  return std::thread([&pair, count, &seen] {
    for (std::size_t i = 0; i < count; ++i) {
      const auto header = pair.peer_read_exact(40);
      Seen packet{load_le64(std::span(header).subspan(8).first<8>()),
                  load_le64(std::span(header).subspan(16).first<8>()),
                  load_le64(std::span(header).subspan(24).first<8>()),
                  load_le64(std::span(header).subspan(32).first<8>()),
                  {},
                  0};
      // Both lengths count from the start of the packet. With entire 57 and header 57, this reads
      // 17 bytes and the next line reads none.
      packet.header_payload = pair.peer_read_exact(packet.header_payload_len - 40);
      packet.payload_size = pair.peer_read_exact(packet.entire_len - packet.header_payload_len).size();
      seen.push_back(packet);
      // Operation 13 is the open, whose answer is operation 14 with the handle in its header
      // payload; a plain status would not give the client a handle.
      if (packet.operation == 13) {
        std::vector<std::uint8_t> fd;
        put_le64(fd, 5);
        pair.peer_write(packet_bytes(kMagic, 48, 48, 14, fd));
      } else {
        pair.peer_write(status(0));
      }
    }
  });
}

TEST(AfcPacket, SerializesHeaderThenPayloads) {
  // Building and serializing packets touches the counter but not the connection, so no stream is
  // needed.
  AfcClient client{{"Palomire", std::nullopt, nullptr}, 0};
  const AfcPacket first = afc_build_packet(client, AfcOpcode::MakeDir, {'a', 'b'}, {1, 2, 3});
  const AfcPacket second = afc_build_packet(client, AfcOpcode::FileClose, {}, {});
  // The header length is 40 plus the two bytes of header payload, 42, and the entire length adds
  // the three payload bytes, 45.
  EXPECT_EQ(first.header, (AfcPacketHeader{kMagic, 45, 42, 0, AfcOpcode::MakeDir}));
  EXPECT_EQ(second.header.packet_num, 1u);
  EXPECT_EQ(client.packet_counter, 2u);
  const auto bytes = afc_packet_serialize(first);
  ASSERT_EQ(bytes.size(), 45u);
  // Pins the byte order of the magic on the wire, which comparing header structs cannot show.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CFA6LPAA");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 40, bytes.end()),
            (std::vector<std::uint8_t>{'a', 'b', 1, 2, 3}));
}

TEST(AfcReadPacket, RefusesBadHeadersBeforeReadingBodies) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    TethraError expected;
  };
  // The first row has two faults and expects the opcode error, which fixes the order of the
  // checks: opcode before magic. The rows with a zero status payload or 8 and 24 show how codes in
  // a reply become errors.
  const Case cases[] = {
      {"opcode 0 with bad magic", packet_bytes(1, 40, 40, 0), TethraError::afc(AfcErrorCode::UnknownOpcode)},
      {"opcode 31", packet_bytes(kMagic, 40, 40, 31), TethraError::afc(AfcErrorCode::UnknownOpcode)},
      {"bad magic", packet_bytes(1, 40, 40, 2), TethraError::afc(AfcErrorCode::InvalidMagic)},
      {"header length below 40", packet_bytes(kMagic, 40, 39, 2),
       TethraError::unexpected_response("AFC header lengths are inconsistent (entire 40, header 39)")},
      {"entire below header", packet_bytes(kMagic, 41, 48, 2),
       TethraError::unexpected_response("AFC header lengths are inconsistent (entire 41, header 48)")},
      {"payload beyond the maximum", packet_bytes(kMagic, ~0ull, 40, 2),
       TethraError::unexpected_response(
           "AFC packet of 18446744073709551615 bytes exceeds what this client accepts")},
      {"status code 8", status(8), TethraError::afc(AfcErrorCode::ObjectNotFound)},
      {"status code 24", status(24), TethraError::afc(AfcErrorCode::UnknownError)},
      {"status without code", packet_bytes(kMagic, 44, 44, 1, {0, 0, 0, 0}),
       TethraError::unexpected_response("AFC error status response too short for error code")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
    pair.peer_write(c.bytes);
    // The peer sends nothing more, so a client that tried to read the announced body would meet an
    // end-of-file error instead of the expected one, and would not hang. This is what shows that
    // bad lengths are refused from the header alone.
    pair.peer_close_write();
    EXPECT_EQ(error_of([&] { afc_read_packet(client); }), c.expected);
  }
  SocketPair pair;
  AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
  pair.peer_write(status(0));
  // A status of 0 is success and comes back as an ordinary packet, where the other codes in the
  // table throw.
  EXPECT_EQ(afc_read_packet(client).header.operation, AfcOpcode::Status);
}

TEST(AfcOpen, ShortFdPayloadFails) {
  SocketPair pair;
  AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
  // Seven bytes of header payload, one short of a 64-bit handle, with lengths that agree with
  // them, so only the size of the handle is at fault.
  pair.peer_write(packet_bytes(kMagic, 47, 47, 14, {1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(error_of([&] { afc_open(client, "a", kModeWriteOnly); }),
            TethraError::unexpected_response("AFC FileOpen response header payload too short for fd"));
}

TEST(AfcWrite, SplitsIntoMiBPacketsNumberedAcrossOperations) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> writes;
  };
  // The edges of the split: an empty file sends no write, one full chunk sends exactly one, and a
  // single byte more adds a second write of size 1.
  const Case cases[] = {{0, {}}, {kWriteChunk, {kWriteChunk}}, {kWriteChunk + 1, {kWriteChunk, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SocketPair pair;
    AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
    std::vector<Seen> seen;
    // Besides the writes there are three packets: the folder, the open and the close.
    std::thread peer = phone(pair, 3 + c.writes.size(), seen);
    afc_make_dir(client, "PublicStaging/App");
    auto descriptor = afc_open(client, "PublicStaging/App/file", kModeWriteOnly);
    afc_write(*descriptor, std::vector<std::uint8_t>(c.size, 7));
    afc_close(*descriptor);
    peer.join();
    EXPECT_TRUE(descriptor->closed());
    ASSERT_EQ(seen.size(), 3 + c.writes.size());
    EXPECT_EQ(seen[0].operation, 9u);
    // The path has 17 characters and is sent without a terminating zero, all of it as header
    // payload.
    EXPECT_EQ(seen[0].entire_len, 40u + 17u);
    EXPECT_EQ(seen[0].header_payload_len, 40u + 17u);
    EXPECT_EQ(std::string(seen[0].header_payload.begin(), seen[0].header_payload.end()), "PublicStaging/App");
    EXPECT_EQ(seen[1].operation, 13u);
    // The header payload of an open starts with the mode as a little-endian number, so its low
    // byte comes first.
    EXPECT_EQ(seen[1].header_payload[0], kModeWriteOnly);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(seen[2 + i].operation, 16u);
      EXPECT_EQ(seen[2 + i].payload_size, c.writes[i]);
      EXPECT_EQ(seen[2 + i].header_payload[0], 5u);  // the phone's fd
    }
    EXPECT_EQ(seen.back().operation, 20u);
    // The numbers run on from one operation to the next, because folder, open, writes and close
    // share the client's counter.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].packet_num, i);
  }
}

TEST(AfcFileDescriptor, DroppedUnclosedSaysSoOnStandardOutput) {
  AfcClient client{{"Palomire", std::nullopt, nullptr}, 0};
  ::testing::internal::CaptureStdout();
  // The reset destroys the unclosed descriptor at once, which is when the message is printed.
  new_afc_file_descriptor(client, 5, "PublicStaging/App.app/Info.plist").reset();
  auto closed = new_afc_file_descriptor(client, 6, "closed");
  // A descriptor marked as closed must print nothing when dropped, so the expected output holds
  // one line and not two.
  closed->mark_closed();
  closed.reset();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "error: AFC file descriptor dropped without calling .close() (PublicStaging/App.app/Info.plist)\n");
}

TEST(AfcPaths, ParentComponentsAreRefused) {
  // Covers the parent component alone, at the start, in the middle and at the end, and also in an
  // absolute path. "a/../b" is refused although it would stay inside the folder.
  for (std::string_view path : {"..", "../x", "a/../b", "a/..", "/Documents/../../etc"}) {
    SCOPED_TRACE(path);
    AfcClient client{{"Palomire", std::nullopt, nullptr}, 0};
    EXPECT_EQ(error_of([&] { afc_make_dir(client, path); }), TethraError::invalid_argument());
    EXPECT_EQ(error_of([&] { afc_open(client, path, kModeReadWrite); }), TethraError::invalid_argument());
    // No packet number was used up, so the path was refused before a packet was built.
    EXPECT_EQ(client.packet_counter, 0u);
  }
}

TEST(AfcUpload, LinksBackIntoTheWalkAreRefusedAndOthersStayLinks) {
  namespace fs = std::filesystem;
  struct Case {
    std::string_view name;
    // An empty target stands for the top folder itself, since the target is appended to its path.
    std::vector<std::pair<std::string, std::string>> links;  // link → target, below the folder
    bool refused;
  };
  const Case cases[] = {
      {"to the folder holding it", {{"A/up", "A"}}, true},
      {"to the top folder", {{"A/top", ""}}, true},
      // Links are sent as links and never followed, so two that point at each other's folders
      // cannot make the walk loop.
      {"through another link", {{"A/to-b", "B"}, {"B/to-a", "A"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    // Afterwards it holds the path that is removed at the end.
    char pattern[] = "/tmp/afc-links-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path local = fs::path(pattern) / "App.app";
    fs::create_directories(local / "A");
    fs::create_directories(local / "B");
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(local / target, local / link);
    SocketPair pair;
    AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
    // The phone accepts every folder until the client hangs up.
    std::thread peer([&pair] {
      try {
        for (;;) {
          const auto header = pair.peer_read_exact(40);
          // Everything after the header is taken in one read: the entire length at offset 8 less
          // the 40 bytes already read. Leaving any of it would make the next read start in the
          // middle of a packet.
          pair.peer_read_exact(load_le64(std::span(header).subspan(8).first<8>()) - 40);
          pair.peer_write(status(0));
        }
      } catch (const std::runtime_error&) {
      }
    });
    std::uint64_t uploaded = 0;
    try {
      afc_upload(
          client, local, "PublicStaging/App.app", [](double) {}, uploaded, 1.0);
      EXPECT_FALSE(c.refused) << "uploaded";
      // One packet each for the top folder, A and B and one per link, so the case with two links
      // ends at 5.
      EXPECT_EQ(client.packet_counter, 3 + c.links.size());
    } catch (const platform::report::Report& report) {
      EXPECT_TRUE(c.refused) << report.text();
      EXPECT_NE(report.text().find("leads back to a folder"), std::string::npos) << report.text();
    }
    // Closes the client's end, which makes the peer's blocked read throw and its thread finish.
    // The join below would otherwise wait forever.
    client.connection.stream.reset();
    peer.join();
    // Nothing was uploaded twice: at most the top folder, A, B and one folder per link.
    EXPECT_LE(client.packet_counter, 3 + c.links.size());
    fs::remove_all(pattern);
  }
}

TEST(AfcUpload, LocalPathThatIsNoFolderFailsBeforeAnythingIsSent) {
  // Without a stream, anything sent would fail as NoEstablishedConnection instead.
  AfcClient client{{"Palomire", std::nullopt, nullptr}, 0};
  std::uint64_t uploaded = 0;
  // One path does not exist and the other is a file, not a folder.
  for (const char* path : {"/nonexistent/App.app", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    try {
      afc_upload(
          client, path, "PublicStaging/App.app", [](double) {}, uploaded, 1.0);
      ADD_FAILURE() << "uploaded";
    } catch (const platform::report::Report& report) {
      // The report must carry the local system error and no TethraError, which shows that the
      // connection was not involved.
      EXPECT_NE(report.find<std::system_error>(), nullptr) << report.text();
      EXPECT_EQ(report.find<TethraError>(), nullptr);
    }
  }
  EXPECT_EQ(client.packet_counter, 0u);
}

}  // namespace
}  // namespace tethra::services::afc

namespace tethra::services::afc {
namespace {

namespace fs = std::filesystem;

// A temporary folder with an empty App.app in it, removed together with its content when the test
// leaves the scope, also after a failed assertion.
struct TempTree {
  fs::path root;
  TempTree() {
    char pattern[] = "/tmp/afc-pipeline-XXXXXX";
    // Throws because a fatal gtest assertion returns from its function and cannot be used in a
    // constructor.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(root / "App.app");
  }
  ~TempTree() { fs::remove_all(root); }
  fs::path app() const { return root / "App.app"; }
  // The name may include subfolders, but they must exist already, since opening the stream does
  // not create them.
  void file(const std::string& name, std::size_t size) const {
    std::ofstream(app() / name, std::ios::binary) << std::string(size, 'x');
  }
};

struct Packet {
  std::uint64_t operation;
  std::size_t payload_size;
  std::vector<std::uint8_t> header_payload;
};

// Reads one whole packet. The payload bytes are dropped but must still be consumed, so that the
// next call starts at a header.
Packet peer_read_packet(SocketPair& pair) {
  const auto header = pair.peer_read_exact(40);
  const std::uint64_t entire = load_le64(std::span(header).subspan(8).first<8>());
  const std::uint64_t header_len = load_le64(std::span(header).subspan(16).first<8>());
  auto header_payload = pair.peer_read_exact(header_len - 40);
  pair.peer_read_exact(entire - header_len);
  return {load_le64(std::span(header).subspan(32).first<8>()), entire - header_len,
          std::move(header_payload)};
}

void peer_answer(SocketPair& pair, const Packet& packet, std::uint64_t code) {
  // Only an accepted open gets a handle. A refused one is answered with a plain status, like the
  // other requests.
  if (packet.operation == 13 && code == 0) {
    std::vector<std::uint8_t> fd;
    put_le64(fd, 5);
    pair.peer_write(packet_bytes(kMagic, 48, 48, 14, fd));
  } else {
    pair.peer_write(status(code));
  }
}

TEST(AfcUpload, SendsRequestsAheadOfTheirReplies) {
  TempTree tree;
  tree.file("data", 3 * kWriteChunk);
  SocketPair pair;
  // Bounds the peer's wait for a packet, so a client that does not send ahead makes the test fail
  // instead of blocking it.
  pair.peer_read_timeout(30);
  AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
  std::vector<Packet> seen;
  bool peer_failed = false;
  // A client that waited for each reply would stop after the first packet; this phone reads
  // ahead before it answers, and gives up (failing the test) when nothing more comes.
  std::thread peer([&] {
    try {
      for (int i = 0; i < 2; ++i) seen.push_back(peer_read_packet(pair));  // MakeDir, FileOpen
      // These two must be answered before any write can come, because the writes carry the handle
      // from the open's reply.
      for (const Packet& packet : seen) peer_answer(pair, packet, 0);
      // Three chunks of data make three writes, and the close has to arrive as well while none of
      // the writes has been answered.
      for (int i = 0; i < 4; ++i) seen.push_back(peer_read_packet(pair));  // 3 Writes, FileClose
      for (std::size_t i = 2; i < seen.size(); ++i) peer_answer(pair, seen[i], 0);
    } catch (const std::runtime_error&) {
      peer_failed = true;
      // Without this the client would go on waiting for replies that will not come, and the upload
      // would not return.
      pair.peer_hang_up();
    }
  });
  std::vector<double> progress;
  std::uint64_t uploaded = 0;
  afc_upload(
      client, tree.app(), "PublicStaging/App.app", [&](double value) { progress.push_back(value); }, uploaded,
      3.0 * kWriteChunk);
  peer.join();
  EXPECT_FALSE(peer_failed);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].operation, 9u);
  EXPECT_EQ(seen[1].operation, 13u);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(seen[i].payload_size, kWriteChunk);
  EXPECT_EQ(seen[5].operation, 20u);
  // The total passed in is exactly three chunks, so each write adds a third. The folder, the open
  // and the close report no progress.
  EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
  // One folder, one open, three writes and one close.
  EXPECT_EQ(client.packet_counter, 6u);
}

TEST(AfcUpload, TheFirstFailureIsReportedOverWhatFollowsIt) {
  struct Case {
    std::string_view name;
    std::function<void(const TempTree&)> make;
    // The phone's answer to packet i with operation op: a status code, or nullopt to hang up.
    std::function<std::optional<std::uint64_t>(std::size_t i, std::uint64_t op)> answer;
    TethraError expected;
  };
  // Each case has an early failure and something after it that would fail differently: a local
  // error, another status code or a lost connection. Codes 10, 8 and 18 stand for the PermDenied,
  // ObjectNotFound and NoSpaceLeft of the expected errors.
  const Case cases[] = {
      {"refused folder, then a link out of the tree",
       [](const TempTree& tree) { fs::create_symlink("/etc/hostname", tree.app() / "leak"); },
       [](std::size_t, std::uint64_t) { return std::optional<std::uint64_t>(10); },
       TethraError::afc(AfcErrorCode::PermDenied)},
      {"refused folder, then a refused open", [](const TempTree& tree) { tree.file("a", 10); },
       [](std::size_t i, std::uint64_t) { return std::optional<std::uint64_t>(i == 0 ? 10 : 8); },
       TethraError::afc(AfcErrorCode::PermDenied)},
      {"refused write, then the phone hangs up",
       [](const TempTree& tree) { tree.file("a", 8 * kWriteChunk); },
       [](std::size_t i, std::uint64_t) {
         // Packets 0 and 1 are the folder and the open, packet 2 is the first write, which is
         // refused, and the hang-up comes at packet 3. The file has eight chunks so that there is
         // more to send after the refused one.
         return i < 2    ? std::optional<std::uint64_t>(0)
                : i == 2 ? std::optional<std::uint64_t>(18)
                         : std::nullopt;
       },
       TethraError::afc(AfcErrorCode::NoSpaceLeft)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    c.make(tree);
    SocketPair pair;
    AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
    std::thread peer([&] {
      try {
        // Has no end of its own: the loop stops when the answer is a hang-up or when the closed
        // connection makes a read throw.
        for (std::size_t i = 0;; ++i) {
          const Packet packet = peer_read_packet(pair);
          const auto code = c.answer(i, packet.operation);
          if (!code) {
            pair.peer_hang_up();
            return;
          }
          peer_answer(pair, packet, *code);
        }
      } catch (const std::runtime_error&) {  // the client has closed its end
      }
    });
    std::uint64_t uploaded = 0;
    try {
      afc_upload(
          client, tree.app(), "PublicStaging/App.app", [](double) {}, uploaded, 1.0);
      ADD_FAILURE() << "uploaded";
    } catch (const platform::report::Report& report) {
      const TethraError* error = report.find<TethraError>();
      ASSERT_NE(error, nullptr) << report.text();
      EXPECT_EQ(*error, c.expected) << report.text();
    }
    // Comes before the join, as the peer may still be blocked reading the next packet.
    client.connection.stream.reset();
    peer.join();
    // In these cases no write was accepted, so nothing may be counted even where data had been
    // sent.
    EXPECT_EQ(uploaded, 0u);
  }
}

// The next files' opens go out while the current file's data is on its way; what is reported is
// still the failure that a one-by-one upload would have met first.
TEST(AfcUpload, OpensSentAheadFailInTheOrderOfTheFiles) {
  struct Case {
    std::string_view name;
    bool refuse_first_write;  // of the first file
    bool hang_up_at_first_write;
    // A function and not an expected value, because for the hang-up only the kind of error is
    // certain and not its code.
    std::function<void(const TethraError&)> check;
  };
  const Case cases[] = {
      {"the second open is refused while the first file is written", false, false,
       [](const TethraError& error) { EXPECT_EQ(error, TethraError::afc(AfcErrorCode::ObjectNotFound)); }},
      {"the first file's write is refused after the second open was", true, false,
       [](const TethraError& error) { EXPECT_EQ(error, TethraError::afc(AfcErrorCode::NoSpaceLeft)); }},
      {"the phone hangs up during the first file after refusing the second open", false, true,
       [](const TethraError& error) { EXPECT_EQ(error.kind(), TethraError::Kind::Socket); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // The three sizes differ, so the count of uploaded bytes tells which file was finished. The
    // tests do not rely on which one the folder listing gives first.
    tree.file("a", 3 * kWriteChunk + 5);
    tree.file("b", 2 * kWriteChunk);
    tree.file("c", 10);
    SocketPair pair;
    pair.peer_read_timeout(30);
    AfcClient client{{"Palomire", std::nullopt, pair.take_stream()}, 0};
    // The phone numbers its handles from 1 in the order of the opens and refuses the second open.
    std::vector<std::uint64_t> operations;
    std::vector<std::uint64_t> handles;  // of each Write and FileClose, in order
    std::thread peer([&] {
      try {
        std::uint64_t opens = 0;
        bool first_write = true;
        for (;;) {
          const auto [operation, payload_size, header_payload] = peer_read_packet(pair);
          operations.push_back(operation);
          std::uint64_t code = 0;
          // The count goes up only for opens, because the right side is not evaluated for other
          // operations. The second open gets code 8.
          if (operation == 13 && ++opens == 2) code = 8;
          if (operation == 16 || operation == 20)
            handles.push_back(load_le64(std::span(header_payload).first<8>()));
          // The exchange makes this true for the first write alone, so later writes are accepted.
          if (operation == 16 && std::exchange(first_write, false)) {
            if (c.hang_up_at_first_write) {
              pair.peer_hang_up();
              return;
            }
            if (c.refuse_first_write) code = 18;
          }
          if (operation == 13 && code == 0) {
            std::vector<std::uint8_t> fd;
            // A refused open still takes a number, so handle 1 belongs to the first file and can
            // never come from a later open.
            put_le64(fd, opens);
            pair.peer_write(packet_bytes(kMagic, 48, 48, 14, fd));
          } else {
            pair.peer_write(status(code));
          }
        }
      } catch (const std::runtime_error&) {  // the client has closed its end
      }
    });
    std::vector<double> progress;
    std::uint64_t uploaded = 0;
    try {
      afc_upload(
          client, tree.app(), "PublicStaging/App.app", [&](double value) { progress.push_back(value); },
          uploaded, 1.0);
      ADD_FAILURE() << "uploaded";
    } catch (const platform::report::Report& report) {
      const TethraError* error = report.find<TethraError>();
      ASSERT_NE(error, nullptr) << report.text();
      c.check(*error);
    }
    client.connection.stream.reset();
    peer.join();
    // The second open went out before the first file's data, or this shows nothing.
    const auto second_open =
        std::find(std::find(operations.begin(), operations.end(), 13) + 1, operations.end(), 13);
    // Compares positions in the recorded requests. Without a second open the left side would be
    // the length of the list, and the check would fail as it should.
    ASSERT_LT(second_open - operations.begin(),
              std::find(operations.begin(), operations.end(), 16) - operations.begin());
    // Nothing of the second file or after it was sent.
    for (std::uint64_t handle : handles) EXPECT_EQ(handle, 1u);
    if (!c.refuse_first_write && !c.hang_up_at_first_write) {
      // The first file was written whole and closed, and all of it reported.
      EXPECT_EQ(operations.back(), 20u);
      // Handles were noted for every write and for the one close, while progress is reported per
      // write. A file of three chunks and 5 bytes gives 5 handles and 4 progress values.
      EXPECT_EQ(progress.size(), handles.size() - 1);
      // The file listed first is the one uploaded, and the listing order is not fixed, so each of
      // the three sizes is accepted.
      EXPECT_TRUE(uploaded == 3 * kWriteChunk + 5 || uploaded == 2 * kWriteChunk || uploaded == 10)
          << uploaded;
    } else {
      EXPECT_EQ(uploaded, 0u);
      EXPECT_TRUE(progress.empty());
    }
  }
}

// Several AFC connections to one phone, each served on a thread of its own. The phone keeps what
// each file received, refuses the opens and folders it is told to, and notes the order in which
// requests of every connection arrived.
class SharedPhone {
 public:
  struct Rules {
    std::map<std::string, std::uint64_t> refuse;  // remote path → status code of its open or MakeDir
    // The main connection's first open is answered only once another connection has closed a
    // file (or after a few seconds), so that files are sure to go over both.
    bool hold_first_open = false;
  };

  explicit SharedPhone(Rules rules) : rules_(std::move(rules)) {}
  ~SharedPhone() {
    // Hanging up makes the blocked read in serve throw, which lets the thread end. It has to come
    // before the join, and destroying the pair only after it.
    for (auto& [pair, thread] : connections_) {
      pair->peer_hang_up();
      thread.join();
    }
  }

  // May be called from the upload's own threads, hence the lock. The first caller becomes
  // connection 0, which the rules and the tests treat as the main one.
  AfcClient connect() {
    const std::lock_guard lock(mutex_);
    auto pair = std::make_unique<SocketPair>();
    pair->peer_read_timeout(30);
    AfcClient client{{"Palomire", std::nullopt, pair->take_stream()}, 0};
    const std::size_t index = connections_.size();
    // Taken before the pointer is moved into the vector. The pair itself stays at its place on the
    // heap, so the thread's reference holds even when the vector grows.
    SocketPair& peer = *pair;
    connections_.emplace_back(std::move(pair), std::thread([this, &peer, index] { serve(peer, index); }));
    return client;
  }

  struct File {
    std::size_t size = 0;
    bool closed = false;
    std::size_t connection = 0;
  };
  // Returns a copy made under the lock, because the serving threads may still be running when a
  // test looks at it.
  std::map<std::string, File> files() const {
    const std::lock_guard lock(mutex_);
    return files_;
  }
  struct Arrival {
    std::size_t connection;
    std::uint64_t operation;
    std::string path;
  };
  // Every MakeDir and FileOpen, in the order they arrived.
  std::vector<Arrival> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Serves one connection until the client goes away. Handles are local to the connection and
  // start at 1 on each, so the same number may mean different files on two connections.
  void serve(SocketPair& pair, std::size_t connection) {
    std::map<std::uint64_t, std::string> handles;
    std::uint64_t next_handle = 1;
    bool first_open = true;
    try {
      for (;;) {
        const auto [operation, payload, header_payload] = peer_read_packet(pair);
        // Locked after the read and not before, so that a connection waiting for its next packet
        // does not hold up the others.
        std::unique_lock lock(mutex_);
        std::uint64_t code = 0;
        if (operation == 9 || operation == 13) {
          // An open has the 8-byte mode in front of the path, which is skipped; the header payload
          // of a folder request is the path alone.
          const std::string path(header_payload.begin() + (operation == 13 ? 8 : 0), header_payload.end());
          arrivals_.push_back({connection, operation, path});
          if (const auto refused = rules_.refuse.find(path); refused != rules_.refuse.end())
            code = refused->second;
          // Holds back the first open of the main connection. wait_for releases the mutex while it
          // waits, so the other connections can be served and set the flag, and the time limit
          // keeps a test with no other connection from blocking.
          if (operation == 13 && connection == 0 && std::exchange(first_open, false) &&
              rules_.hold_first_open)
            file_closed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_elsewhere_; });
          if (operation == 13 && code == 0) {
            files_[path] = File{0, false, connection};
            handles[next_handle] = path;
            std::vector<std::uint8_t> fd;
            put_le64(fd, next_handle++);
            // Released before the answer is written, so a client that is slow to read cannot stall
            // the other connections.
            lock.unlock();
            pair.peer_write(packet_bytes(kMagic, 48, 48, 14, fd));
            continue;
          }
        } else if (operation == 16 || operation == 20) {
          // An unknown handle makes `at` throw, and the catch below ends this connection's thread.
          File& file = files_.at(handles.at(load_le64(std::span(header_payload).first<8>())));
          // Covers writes and closes alike, as a close carries no payload and adds nothing.
          file.size += payload;
          if (operation == 20) {
            file.closed = true;
            // Set by the extra connections only, since the held open is meant to wait for one of
            // them and not for the main connection.
            if (connection != 0) closed_elsewhere_ = true;
            file_closed_.notify_all();
          }
        }
        lock.unlock();
        pair.peer_write(status(code));
      }
    } catch (const std::exception&) {  // the client has closed its end
    }
  }

  const Rules rules_;
  mutable std::mutex mutex_;
  std::condition_variable file_closed_;
  bool closed_elsewhere_ = false;
  // The position in this vector is the connection number found in File and Arrival.
  std::vector<std::pair<std::unique_ptr<SocketPair>, std::thread>> connections_;
  std::map<std::string, File> files_;
  std::vector<Arrival> arrivals_;
};

// The files of a flat folder in the order the upload walks them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  vfs::ReadDir listing = vfs::vfs_read_dir(folder);
  while (const auto entry = vfs::vfs_read_dir_next(listing))
    names.push_back(vfs::vfs_entry_path(*entry).filename());
  return names;
}

TEST(AfcUpload, WritesFilesOverSeveralConnectionsAfterTheirFolders) {
  TempTree tree;
  fs::create_directories(tree.app() / "Sub" / "Deeper");
  std::uint64_t total = 0;
  // More files than are handed over at once, so that some go out while the tree is still walked.
  constexpr int kFiles = 150;
  for (int i = 0; i < kFiles; ++i) {
    // Every fifth file takes three writes, two full chunks and 7 bytes; the others fit into one.
    // This mixes long and short files over the connections.
    const std::size_t size = i % 5 == 0 ? 2 * kWriteChunk + 7 : 100 + static_cast<std::size_t>(i);
    // Spreads the files over three folder levels. Number 7, for example, becomes "Sub/Deeper/7"
    // with 107 bytes, and number 8 lies in the top folder.
    const std::string name = (i % 3 == 0 ? "Sub/" : i % 3 == 1 ? "Sub/Deeper/" : "") + std::to_string(i);
    tree.file(name, size);
    total += size;
  }
  // Holding the first open keeps the main connection busy until another one has closed a file, so
  // the check for two used connections does not hang on timing.
  SharedPhone phone({.refuse = {}, .hold_first_open = true});
  AfcClient client = phone.connect();
  std::atomic<int> connects = 0;  // asked for from the connections' threads
  // The second extra connection cannot be opened; the others take its files.
  const AfcConnect connect = [&] {
    if (++connects == 2) throw TethraError::device_not_found();
    return phone.connect();
  };
  std::vector<double> progress;
  std::mutex progress_mutex;
  std::uint64_t uploaded = 0;
  afc_upload(
      client, tree.app(), "PublicStaging/App.app",
      [&](double value) {
        // One call at a time: a second caller would find the lock taken.
        ASSERT_TRUE(progress_mutex.try_lock());
        progress.push_back(value);
        progress_mutex.unlock();
      },
      uploaded, static_cast<double>(total), connect, 3);
  // Three extra connections were allowed and each was asked for once; the failed second one was
  // not tried again.
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(uploaded, total);
  ASSERT_FALSE(progress.empty());
  // Files finish in no fixed order across connections, yet the reported share must never go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  const auto files = phone.files();
  ASSERT_EQ(files.size(), std::size_t{kFiles});
  std::set<std::size_t> used;
  for (const auto& [path, file] : files) {
    EXPECT_TRUE(file.closed) << path;
    // Turns the remote path back into the local one by taking off the remote prefix, and compares
    // the whole size.
    EXPECT_EQ(file.size,
              fs::file_size(tree.app() / fs::path(path).lexically_relative("PublicStaging/App.app")))
        << path;
    used.insert(file.connection);
  }
  EXPECT_GE(used.size(), 2u) << "every file went over one connection";
  // Each file's folder was made, over the first connection, before the file was opened.
  std::set<std::string> made;
  for (const SharedPhone::Arrival& arrival : phone.arrivals()) {
    if (arrival.operation == 9) {
      // Folders must come over connection 0, which gives them one order. The arrivals are noted
      // under one lock, so a folder seen earlier in the list really reached the phone before the
      // open.
      EXPECT_EQ(arrival.connection, 0u) << arrival.path;
      made.insert(arrival.path);
    } else {
      EXPECT_TRUE(made.contains(fs::path(arrival.path).parent_path().string())) << arrival.path;
    }
  }
  // The top folder, Sub and Sub/Deeper.
  EXPECT_EQ(made.size(), 3u);
}

TEST(AfcUpload, OverSeveralConnectionsTheFailurePlacedFirstIsReported) {
  struct Case {
    std::string_view name;
    bool refuse_folder;  // else the open of a file among the first ones handed over
  };
  for (const Case c : {Case{"a refused open", false}, Case{"a refused folder", true}}) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // More files than one connection is given at once, so that the others are opened.
    for (int i = 0; i < 80; ++i) tree.file(std::to_string(i), 50 + static_cast<std::size_t>(i));
    fs::create_directories(tree.app() / "Sub");
    tree.file("Sub/inside", 10);
    // Read before the upload, so that a position can be turned into the path to refuse.
    const std::vector<std::string> order = listing_order(tree.app());
    const auto at = [&](std::size_t index) { return "PublicStaging/App.app/" + order[index]; };
    // A file further on, likely taken by another connection, is refused too, with another code; it
    // may well be met first.
    const std::size_t first = c.refuse_folder
                                  ? std::size_t(std::find(order.begin(), order.end(), "Sub") - order.begin())
                                  : (order[40] == "Sub" ? 41 : 40);
    std::map<std::string, std::uint64_t> refuse = {{at(first), c.refuse_folder ? 10u : 8u}};
    // The second refusal is left out when it would fall past the end or on Sub. With 81 entries, a
    // failure at 40 puts it at 49, but one at 75 would leave no entry for it.
    if (first + 9 < order.size() && order[first + 9] != "Sub") refuse[at(first + 9)] = 18;
    SharedPhone phone({.refuse = refuse, .hold_first_open = false});
    AfcClient client = phone.connect();
    std::uint64_t uploaded = 0;
    try {
      afc_upload(
          client, tree.app(), "PublicStaging/App.app", [](double) {}, uploaded, 1.0,
          [&] { return phone.connect(); }, 3);
      ADD_FAILURE() << "uploaded";
    } catch (const platform::report::Report& report) {
      const TethraError* error = report.find<TethraError>();
      ASSERT_NE(error, nullptr) << report.text();
      // The code must be that of the entry listed first, even if the phone refused the later one
      // earlier in time.
      EXPECT_EQ(*error,
                TethraError::afc(c.refuse_folder ? AfcErrorCode::PermDenied : AfcErrorCode::ObjectNotFound))
          << report.text();
    }
    // Every file placed before the failure is on the phone, whole.
    const auto files = phone.files();
    // Whatever is listed before the failure must be complete, whichever connection carried it.
    // Files after it may or may not have arrived, so nothing is asked of them.
    for (std::size_t i = 0; i < first; ++i) {
      if (order[i] == "Sub") continue;
      ASSERT_TRUE(files.contains(at(i))) << order[i];
      EXPECT_TRUE(files.at(at(i)).closed) << order[i];
      EXPECT_EQ(files.at(at(i)).size, fs::file_size(tree.app() / order[i])) << order[i];
    }
    if (c.refuse_folder) {
      // The phone records a file when it accepts its open, so a missing entry means nothing below
      // the refused folder was opened.
      EXPECT_FALSE(files.contains("PublicStaging/App.app/Sub/inside"));
    }
  }
}

}  // namespace
}  // namespace tethra::services::afc
