/*
 * Tests the usbmuxd client at the byte level: packet framing, decoding of replies and addresses,
 * the requests it sends and what it logs. Tests that need a peer queue the reply in a socket pair
 * before they call the client, so one thread is enough, and can read the request from the peer's
 * end afterwards. A packet has a 16-byte header of four little-endian 32-bit fields, the first
 * being the total length and the last the tag, followed by a property list. The environment test
 * changes a process-wide variable and clears it again.
 */
#include "tethra/usbmuxd/usbmuxd.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"
#include "tethra/tests/support/socket_pair.hpp"
#include "tethra/usbmuxd/packet.hpp"

namespace tethra::usbmuxd {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;
using tethra::testing::SocketPair;

// The tag defaults to 0 whatever tag the connection under test uses, so these replies need not
// echo the request's tag.
std::vector<std::uint8_t> reply_bytes(const Dictionary& body, std::uint32_t tag = 0) {
  return usbmuxd_packet_serialize(usbmuxd_packet_new(body, 1, 8, tag));
}

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Two digits make one byte, so "c0a8" gives 0xC0 and 0xA8. The bound i + 1 leaves out a single
  // digit at the end.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The body dictionary of the first request the code under test wrote.
Dictionary sent_request(SocketPair& pair, std::uint32_t* tag = nullptr) {
  // The length at offset 0 counts the header too, so a value of 216 means that 200 body bytes
  // follow. Reading exactly that much leaves a later request in the socket.
  const auto header = pair.peer_read_exact(16);
  if (tag != nullptr) *tag = load_le32(std::span(header).subspan(12).first<4>());
  const auto body = pair.peer_read_exact(load_le32(std::span(header).first<4>()) - 16);
  return *platform::plist::parse(body).as_dictionary();
}

TEST(UsbmuxdPacket, HeaderCountsBodyAndCarriesTag) {
  const Dictionary body{{"MessageType", "ListDevices"}};
  const auto bytes = usbmuxd_packet_serialize(usbmuxd_packet_new(body, 1, 8, 7));
  const std::string xml = platform::plist::write_xml(body);
  ASSERT_EQ(bytes.size(), xml.size() + 16);
  const auto header = std::span(bytes).first<16>();
  EXPECT_EQ(load_le32(header.subspan<0, 4>()), xml.size() + 16);
  EXPECT_EQ(load_le32(header.subspan<4, 4>()), 1u);
  EXPECT_EQ(load_le32(header.subspan<8, 4>()), 8u);
  EXPECT_EQ(load_le32(header.subspan<12, 4>()), 7u);
  EXPECT_EQ(std::string(bytes.begin() + 16, bytes.end()), xml);
}

TEST(UsbmuxdPacket, ReceivedLengthIsBoundedBeforeReading) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  // The smallest accepted length is 16, a header with an empty body, and the largest adds exactly
  // kMaxBodySize. Below 16, subtracting the header size in 32 bits would wrap to a huge body.
  const Case cases[] = {{0, false},
                        {15, false},
                        {16, true},
                        {16 + wire::kMaxBodySize, true},
                        {17 + wire::kMaxBodySize, false},
                        {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> header;
    put_le32(header, c.length);
    header.resize(16, 0);
    const auto fixed = std::span<const std::uint8_t, 16>(header.data(), 16);
    if (c.accepted) {
      EXPECT_EQ(body_size_from_header(fixed), c.length - 16);
    } else {
      try {
        body_size_from_header(fixed);
        ADD_FAILURE() << "accepted";
      } catch (const TethraError& error) {
        EXPECT_EQ(error.kind(), TethraError::Kind::UnexpectedResponse);
      }
    }
  }
}

TEST(NetworkAddress, DecodesEveryLayout) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<UsbmuxdConnectionType> expected;
  };
  const std::string v4_tail = "0000c0a80102" + std::string(16, '0');
  const std::string v6_addr = "fe800000000000000000000000000001";
  // The first byte is either the family or, when it is 16 (0x10) or 28 (0x1c), the structure
  // length with the family in the second byte. So 1003 is length 16 with family 03 and yields
  // Unknown, not a failure. A known family with too few bytes gives no value: the short IPv6 case
  // has 24 of 28 bytes.
  const Case cases[] = {
      {"IPv4, family in bytes 0 and 1", "0200" + v4_tail, Network{"192.168.1.2"}},
      {"IPv4, length then family", "1002" + v4_tail, Network{"192.168.1.2"}},
      {"IPv4 too short", "020000000a000001ffffffff", std::nullopt},
      {"length 16 with another family", "1003" + v4_tail, Unknown{"Network 03"}},
      {"IPv6, family in bytes 0 and 1",
       "17000000"
       "00000000" +
           v6_addr + "00000000",
       Network{"fe80::1"}},
      {"IPv6, length then family",
       "1c170000"
       "00000000" +
           v6_addr + "00000000",
       Network{"fe80::1"}},
      {"IPv6 too short",
       "17000000"
       "00000000" +
           v6_addr,
       std::nullopt},
      {"length 28 with another family",
       "1c1e0000"
       "00000000" +
           v6_addr + "00000000",
       Unknown{"Network 1e"}},
      {"unknown family", "1e00000000000000", Unknown{"Network 1e"}},
      {"shorter than 8 bytes", "02000000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_network_address(hex(c.bytes)), c.expected);
  }
}

// Without an address the NetworkAddress key is left out entirely, which is a different case from
// one that is present but too short.
Value record(std::uint64_t id, std::string type, std::string serial,
             std::optional<std::string> address = {}) {
  Dictionary properties{{"ConnectionType", std::move(type)}, {"SerialNumber", std::move(serial)}};
  if (address) properties.insert_or_assign("NetworkAddress", hex(*address));
  return Dictionary{{"DeviceID", id}, {"Properties", std::move(properties)}};
}

TEST(ListDevices, ConvertsRecordsInOrderAndSkipsUndecodableOnes) {
  // Records 3 and 4 are dropped without failing the list. Connection types match by case, so "usb"
  // becomes Unknown. Serial A stays twice, since device IDs 1 and 5 are separate entries.
  const Dictionary reply{
      {"DeviceList", platform::plist::Array{
                         record(1, "USB", "A"),
                         record(2, "usb", "B"),
                         record(3, "Network", "C", "020000000a000001"),  // too short
                         record(4, "Network", "D"),                      // no address
                         record(5, "Network", "A", "02000000c0a80102" + std::string(16, '0')),
                     }}};
  const std::vector<UsbmuxdDevice> expected = {
      {"A", Usb{}, 1}, {"B", Unknown{"usb"}, 2}, {"A", Network{"192.168.1.2"}, 5}};
  EXPECT_EQ(devices_from_reply(reply), expected);
  EXPECT_TRUE(devices_from_reply(Dictionary{{"DeviceList", platform::plist::Array{}}}).empty());
}

TEST(ListDevices, MalformedRepliesFailAsPlist) {
  struct Case {
    std::string_view name;
    Dictionary reply;
  };
  // One malformed record fails the whole reply, in contrast to an undecodable network address,
  // which drops only its own record.
  Dictionary no_serial{{"DeviceID", 1}, {"Properties", Dictionary{{"ConnectionType", "USB"}}}};
  Dictionary string_id{{"DeviceID", "1"},
                       {"Properties", Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "A"}}}};
  const Case cases[] = {
      {"no DeviceList", Dictionary{{"Devices", platform::plist::Array{}}}},
      {"DeviceList not an array", Dictionary{{"DeviceList", "none"}}},
      {"record without SerialNumber", Dictionary{{"DeviceList", platform::plist::Array{no_serial}}}},
      {"DeviceID not an integer", Dictionary{{"DeviceList", platform::plist::Array{string_id}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      devices_from_reply(c.reply);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error.kind(), TethraError::Kind::Plist);
    }
  }
}

TEST(ListDevices, SendsTheThreeKeysInOrderWithTheConnectionTag) {
  SocketPair pair;
  UsbmuxdConnection connection{pair.take_stream(), 0};
  // The reply carries tag 5 while the connection uses 0, so the call must accept a reply whose tag
  // differs.
  pair.peer_write(reply_bytes(Dictionary{{"DeviceList", platform::plist::Array{record(9, "USB", "X")}}}, 5));
  const auto devices = usbmuxd_list_devices(connection);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, 9u);
  std::uint32_t tag = 99;
  const Dictionary request = sent_request(pair, &tag);
  EXPECT_EQ(tag, 0u);
  const Dictionary expected{
      {"MessageType", "ListDevices"}, {"ClientVersionString", "tethra-rs"}, {"kLibUSBMuxVersion", 3}};
  EXPECT_EQ(request, expected);
}

TEST(Connect, MapsNumbersAndSwapsThePort) {
  // 62078 is 0xF27E; with its two bytes swapped it is 0x7EF2, which is 32498.
  EXPECT_EQ(swap_port(62078), 32498);
  EXPECT_EQ(swap_port(1), 256);
  struct Case {
    Value number;
    std::optional<TethraError> error;
  };
  // Numbers the client has no meaning for, such as 4 and -1, give an unexpected response, and a
  // Number that is text counts as missing.
  const Case cases[] = {
      {0, std::nullopt},
      {1, TethraError::usbmuxd(UsbmuxdError::bad_command())},
      {2, TethraError::usbmuxd(UsbmuxdError::bad_device())},
      {3, TethraError::usbmuxd(UsbmuxdError::connection_refused())},
      {6, TethraError::usbmuxd(UsbmuxdError::bad_version())},
      {4, TethraError::unexpected_response("unknown usbmuxd connect error code")},
      {-1, TethraError::unexpected_response("unknown usbmuxd connect error code")},
      {"0", TethraError::unexpected_response("missing Number field in usbmuxd connect response")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::plist::describe(c.number));
    SocketPair pair;
    pair.peer_write(reply_bytes(Dictionary{{"MessageType", "Result"}, {"Number", c.number}}));
    try {
      // The muxer connection is passed as a temporary and its stream goes on in the device
      // connection: after a successful connect the socket carries the device's traffic, not muxer
      // packets.
      DeviceConnection device =
          usbmuxd_connect_device(UsbmuxdConnection{pair.take_stream(), 7}, 7, 62078, "Palomire");
      EXPECT_FALSE(c.error.has_value());
      EXPECT_EQ(device.label, "Palomire");
      EXPECT_FALSE(device.udid.has_value());
      EXPECT_TRUE(device.stream != nullptr);
    } catch (const TethraError& error) {
      ASSERT_TRUE(c.error.has_value()) << error.what();
      EXPECT_EQ(error, *c.error);
    }
    // The request is checked for refused connects too. It stays readable at the peer's end even
    // though the client's end is closed by now.
    std::uint32_t tag = 0;
    const Dictionary expected{{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}};
    EXPECT_EQ(sent_request(pair, &tag), expected);
    EXPECT_EQ(tag, 7u);
  }
}

TEST(ReadPairRecord, RequiresDataPairRecordData) {
  SocketPair pair;
  UsbmuxdConnection connection{pair.take_stream(), 3};
  pair.peer_write(reply_bytes(Dictionary{{"PairRecordData", "not data"}, {"Number", 0}}));
  try {
    usbmuxd_read_pair_record(connection, "UDID");
    ADD_FAILURE() << "accepted";
  } catch (const TethraError& error) {
    EXPECT_EQ(error, TethraError::unexpected_response("missing PairRecordData in pair record response"));
  }
  const Dictionary expected{{"MessageType", "ReadPairRecord"}, {"PairRecordID", "UDID"}};
  EXPECT_EQ(sent_request(pair), expected);
}

// Records of the usbmuxd client's targets, as the log would get them.
class CapturedLog {
 public:
  // Captures from construction to destruction. sink_ is declared before id_, so it exists when
  // install_sink takes it; swapping the two members would break that.
  CapturedLog()
      : sink_(std::make_shared<Sink>()),
        id_(platform::log::install_sink(sink_, platform::log::Level::Trace)) {}
  ~CapturedLog() { platform::log::remove_sink(id_); }
  std::vector<std::string> lines() const {
    std::lock_guard guard(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : platform::log::Sink {
    void write(const platform::log::Record& record) override {
      // Records of other targets are dropped, because the test below addresses lines by index.
      if (!record.target.starts_with("tethra")) return;
      std::lock_guard guard(mutex);
      lines.push_back(record.target + ": " + record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  platform::log::SinkId id_;
};

TEST(ReadPairRecord, LogsAtMostTwentyBytesOfTheRecord) {
  // Bytes 0 to 19 are ab and the other 280 are cd, so a cd in the logged line would show that more
  // than twenty bytes were printed.
  std::vector<std::uint8_t> record(20, 0xab);
  record.resize(300, 0xcd);
  SocketPair pair;
  UsbmuxdConnection connection{pair.take_stream(), 3};
  const auto reply = reply_bytes(Dictionary{{"PairRecordData", record}});
  pair.peer_write(reply);
  CapturedLog log;
  EXPECT_THROW(usbmuxd_read_pair_record(connection, "UDID-1"), TethraError);  // not a pairing record
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tethra::usbmuxd: Getting pair record for UDID-1");
  EXPECT_EQ(lines[1], fmt::format("tethra::usbmuxd: Reading {} bytes from muxer", reply.size() - 16));
  EXPECT_TRUE(lines[2].starts_with("tethra::usbmuxd: Read from muxer: ")) << lines[2];
  std::string shown;
  for (int i = 0; i < 20; ++i) shown += "ab";
  EXPECT_NE(lines[2].find(shown), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("cd"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("(300 bytes)"), std::string::npos) << lines[2];
}

TEST(ReadPacket, ReadsBinaryBodiesWhateverTheHeaderSays) {
  const auto body = platform::plist::write_binary(
      Dictionary{{"DeviceList", platform::plist::Array{record(4, "USB", "BIN")}}});
  std::vector<std::uint8_t> bytes;
  // The header holds the right length, then 0, 0 and tag 99 where reply_bytes writes 1, 8 and its
  // tag. The body's own format must decide how it is parsed.
  for (std::uint32_t field : {static_cast<std::uint32_t>(body.size() + 16), 0u, 0u, 99u})
    put_le32(bytes, field);
  bytes.insert(bytes.end(), body.begin(), body.end());
  SocketPair pair;
  UsbmuxdConnection connection{pair.take_stream(), 0};
  pair.peer_write(bytes);
  const std::vector<UsbmuxdDevice> expected = {{"BIN", Usb{}, 4}};
  EXPECT_EQ(usbmuxd_list_devices(connection), expected);
}

TEST(ReadPacket, EndOfStreamAndNonDictionaryBodies) {
  {
    SocketPair pair;
    UsbmuxdConnection connection{pair.take_stream(), 0};
    // Six of the sixteen header bytes, then the end of writing: the read can never complete and
    // must fail instead of waiting.
    pair.peer_write(std::vector<std::uint8_t>{20, 0, 0, 0, 1, 0});
    pair.peer_close_write();
    try {
      usbmuxd_read_packet(connection);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error.kind(), TethraError::Kind::Socket);
    }
  }
  {
    SocketPair pair;
    UsbmuxdConnection connection{pair.take_stream(), 0};
    // The packet is well framed and its body is a valid property list, but the top level is an
    // array where a dictionary is needed.
    const std::string array = platform::plist::write_xml(platform::plist::Array{Value("x")});
    std::vector<std::uint8_t> bytes;
    put_le32(bytes, static_cast<std::uint32_t>(array.size() + 16));
    bytes.resize(16, 0);
    bytes.insert(bytes.end(), array.begin(), array.end());
    pair.peer_write(bytes);
    try {
      usbmuxd_read_packet(connection);
      ADD_FAILURE() << "accepted";
    } catch (const TethraError& error) {
      EXPECT_EQ(error.kind(), TethraError::Kind::Plist);
    }
  }
}

TEST(UsbmuxdAddress, ParsesNumericAddressesAndUnixPaths) {
  struct Case {
    std::string_view text;
    std::optional<UsbmuxdAddr> expected;
  };
  // Host names are not resolved, the port is required and must fit in 16 bits, IPv6 needs brackets
  // to keep its colons apart from the port, and a Unix path must not be empty.
  const Case cases[] = {
      {"127.0.0.1:27015", TcpSocket{"127.0.0.1", 27015}},
      {"[::1]:5000", TcpSocket{"::1", 5000}},
      {"UNIX:/var/run/usbmuxd", UnixSocket{"/var/run/usbmuxd"}},
      {"localhost:27015", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"::1:5000", std::nullopt},
      {"UNIX:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // For text that must be refused, expected is empty, so an address returned without a throw
      // fails this comparison.
      EXPECT_EQ(parse_address(c.text), c.expected);
    } catch (const AddressParseError& error) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_STREQ(error.what(), "invalid socket address syntax");
    }
  }
  EXPECT_EQ(debug_form(UsbmuxdAddr(TcpSocket{"127.0.0.1", 27015})), "TcpSocket(127.0.0.1:27015)");
}

TEST(UsbmuxdAddress, EnvironmentOverridesTheUnixDefault) {
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  // The variable is cleared first, so a value inherited from the shell cannot hide the default.
  EXPECT_EQ(usbmuxd_socket_address(), UsbmuxdAddr(UnixSocket{"/var/run/usbmuxd"}));
  ::setenv("USBMUXD_SOCKET_ADDRESS", "10.0.0.1:27015", 1);
  EXPECT_EQ(usbmuxd_socket_address(), UsbmuxdAddr(TcpSocket{"10.0.0.1", 27015}));
  ::setenv("USBMUXD_SOCKET_ADDRESS", "phone.local:27015", 1);
  // A value that cannot be parsed is an error and does not fall back to the Unix default.
  EXPECT_THROW(usbmuxd_socket_address(), AddressParseError);
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

}  // namespace
}  // namespace tethra::usbmuxd
