// The remote-pairing frames and the client's pairing-data exchange over a scripted stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/base64.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/client.hpp"
#include "tethra/remote_pairing/socket.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/scripted_stream.hpp"

namespace tethra::remote_pairing {
namespace {

using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Integer;
using platform::plist::Value;
using tethra::testing::error_of;
using tethra::testing::Script;
using tethra::testing::ScriptedStream;

std::string frame(const std::string& json, std::string_view magic = kFrameMagic) {
  std::string out(magic);
  out += static_cast<char>(json.size() >> 8);
  out += static_cast<char>(json.size() & 0xFF);
  return out + json;
}

struct Peer {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  MessageChannel channel{std::make_unique<ScriptedStream>(script), "host"};

  void says(const std::string& bytes) {
    script->input.insert(script->input.end(), bytes.begin(), bytes.end());
  }
  // The JSON texts of the frames written so far.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    std::string_view rest = script->written;
    while (rest.size() >= 11) {
      const std::size_t length =
          static_cast<std::uint8_t>(rest[9]) << 8 | static_cast<std::uint8_t>(rest[10]);
      out.emplace_back(rest.substr(11, length));
      rest.remove_prefix(11 + length);
    }
    return out;
  }
};

TEST(RemotePairingFrame, WritesTheEnvelopeCompactlyInKeyOrder) {
  Peer peer;
  send_rppairing_message(peer.channel, 0, Value(Dictionary{{"a", 1}}));
  const std::string json = R"({"message":{"plain":{"_0":{"a":1}}},"originatedBy":"host","sequenceNumber":0})";
  ASSERT_EQ(json.size(), 77u);
  EXPECT_EQ(peer.script->written, frame(json));
  EXPECT_EQ(peer.script->written.substr(9, 2), std::string("\x00\x4D", 2));

  Peer second;
  send_rppairing_message(second.channel, 7, Value(Dictionary{{"b", true}, {"a", Data{1, 255}}, {"c", -3}}));
  EXPECT_EQ(
      second.frames().at(0),
      R"({"message":{"plain":{"_0":{"a":[1,255],"b":true,"c":-3}}},"originatedBy":"host","sequenceNumber":7})");
}

TEST(RemotePairingFrame, RefusesAMessageThatDoesNotFitTheLengthField) {
  Peer peer;
  const TethraError error = error_of([&] {
    send_rppairing_message(peer.channel, 0, Value(Dictionary{{"x", std::string(70000, 'a')}}));
  });
  EXPECT_EQ(error.kind(), TethraError::Kind::Json);
  EXPECT_TRUE(peer.script->written.empty());
  // A text that is not UTF-8 has no JSON form either.
  EXPECT_EQ(error_of([&] { send_rppairing_message(peer.channel, 0, Value("\xFF")); }).kind(),
            TethraError::Kind::Json);
}

TEST(RemotePairingFrame, ReadsTheEnvelopeOrTheWholeValue) {
  Peer peer;
  peer.says(frame(R"({"message":{"plain":{"_0":{"x":true}}},"originatedBy":"device","sequenceNumber":3})"));
  peer.says(frame(R"({"event":1})"));
  peer.says(frame(R"({"n":[1.5,-2,18446744073709551615,"t"]})"));
  EXPECT_EQ(receive_rppairing_message(peer.channel), Value(Dictionary{{"x", true}}));
  EXPECT_EQ(receive_rppairing_message(peer.channel), Value(Dictionary{{"event", 1}}));
  EXPECT_EQ(
      receive_rppairing_message(peer.channel),
      Value(Dictionary{{"n", platform::plist::Array{Value(1.5), Value(-2),
                                                    Value(Integer::from_unsigned(~0ULL)), Value("t")}}}));
}

TEST(RemotePairingFrame, RefusesBrokenFrames) {
  struct Case {
    std::string name;
    std::string bytes;
    TethraError::Kind kind;
  };
  std::string deep(100, '[');
  deep += std::string(100, ']');
  const Case cases[] = {
      {"empty body", frame(""), TethraError::Kind::Json},
      {"not JSON", frame("{nope"), TethraError::Kind::Json},
      {"null", frame(R"({"a":null})"), TethraError::Kind::Json},
      {"nested too deeply", frame(deep), TethraError::Kind::Json},
      {"other magic", frame("{}", "RPPairinX"), TethraError::Kind::UnexpectedResponse},
      {"short header", "RPPair", TethraError::Kind::Socket},
      {"short body", frame(R"({"a":1})").substr(0, 15), TethraError::Kind::Socket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.says(c.bytes);
    EXPECT_EQ(error_of([&] { receive_rppairing_message(peer.channel); }).kind(), c.kind);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(error_of([&] { read_rppairing_frame(bytes); }).kind(), c.kind);
  }
}

TEST(RemotePairingClient, CountsOnlyMessagesThatWereWritten) {
  Peer peer;
  auto script = peer.script;
  RemotePairingClient client(std::move(peer.channel), "host-name");
  EXPECT_EQ(client.sequence_number(), 0u);
  client.send_pairing_data(Dictionary{{"data", "AA=="}});
  script->failing_writes = 1;
  EXPECT_EQ(error_of([&] { client.send_pairing_data(Dictionary{}); }).kind(), TethraError::Kind::Socket);
  client.send_pairing_data(Dictionary{});
  EXPECT_EQ(client.sequence_number(), 2u);
  Peer reader;
  reader.script->written = script->written;
  const auto frames = reader.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find(R"("sequenceNumber":0)"), std::string::npos);
  EXPECT_NE(frames[1].find(R"("sequenceNumber":1)"), std::string::npos);
  EXPECT_EQ(frames[0],
            R"({"message":{"plain":{"_0":{"event":{"_0":{"pairingData":{"_0":{"data":"AA=="}}}}}}},)"
            R"("originatedBy":"host","sequenceNumber":0})");
}

TEST(RemotePairingClient, NewClientsShareTheZeroKeyDerivation) {
  Peer one;
  Peer two;
  const RemotePairingClient a(std::move(one.channel), "a");
  const RemotePairingClient b(std::move(two.channel), "b");
  EXPECT_EQ(a.shared_key(), Secret(Bytes(32)));
  EXPECT_EQ(a.client_key(), b.client_key());
  EXPECT_EQ(a.server_key(), b.server_key());
  EXPECT_NE(a.client_key(), a.server_key());
  EXPECT_EQ(error_of([] { RemotePairingClient::from_connection(DeviceConnection{}, "x"); }).kind(),
            TethraError::Kind::NoEstablishedConnection);
}

TEST(RemotePairingClient, ReadsPairingDataOrTheReasonItIsMissing) {
  struct Case {
    std::string name;
    std::string json;
    std::string outcome;  // the data's JSON form, or the error's display text
  };
  const Case cases[] = {
      {"data", R"({"event":{"_0":{"pairingData":{"_0":{"data":"BgEC"}}}}})", "\"BgEC\""},
      {"integer data is returned as is", R"({"event":{"_0":{"pairingData":{"_0":{"data":5}}}}})", "5"},
      {"data wins over a rejection",
       R"({"event":{"_0":{"pairingData":{"_0":{"data":"AA=="}},"pairingRejectedWithError":{}}}})",
       "\"AA==\""},
      {"rejection without reason", R"({"event":{"_0":{"pairingRejectedWithError":{}}}})",
       "Pairing rejected: "},
      {"rejection with reason",
       R"({"event":{"_0":{"pairingRejectedWithError":{"wrappedError":{"userInfo":{"NSLocalizedDescription":"No"}}}}}})",
       "Pairing rejected: No"},
      {"neither", R"({"event":{"_0":{"pairingData":{"x":1}}}})",
       "unexpected response from device: pairing data response contained neither data nor rejection"},
      {"no event", R"({"other":1})",
       "unexpected response from device: missing event._0 in pairing data response"},
      {"event without _0", R"({"event":{}})",
       "unexpected response from device: missing event._0 in pairing data response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.says(frame(c.json));
    RemotePairingClient client(std::move(peer.channel), "host");
    std::string outcome;
    try {
      const Value data = client.receive_pairing_data();
      if (const auto* text = data.as_string()) outcome = "\"" + *text + "\"";
      if (const auto* number = data.as_integer()) outcome = std::to_string(number->as_unsigned());
    } catch (const TethraError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(client.sequence_number(), 0u);
  }
}

TEST(RemotePairingClient, DecodesOnlyCanonicalBase64) {
  EXPECT_EQ(decode_pairing_bytes(Value("BgEB")), (Bytes{6, 1, 1}));
  EXPECT_EQ(decode_pairing_bytes(Value("AA==")), (Bytes{0}));
  EXPECT_EQ(decode_pairing_bytes(Value("AAA=")), (Bytes{0, 0}));
  EXPECT_EQ(decode_pairing_bytes(Value("")), Bytes{});
  for (const Value& bad : {Value("AB=="), Value("AAB="), Value("BgE"), Value("Bg=B"), Value("A==="),
                           Value("Bg E"), Value("BgEB\n"), Value(5), Value(Data{1})}) {
    EXPECT_FALSE(decode_pairing_bytes(bad));
  }
  const Bytes all = [] {
    Bytes out;
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  }();
  EXPECT_EQ(decode_pairing_bytes(Value(platform::text::base64_encode(all))), all);
}

}  // namespace
}  // namespace tethra::remote_pairing
