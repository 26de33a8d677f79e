// Pair-verify and the early steps of pair-setup against scripted phone answers: what is sent, and
// how each broken or refusing answer ends the step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/text/base64.hpp"
#include "tethra/error.hpp"
#include "tethra/remote_pairing/client.hpp"
#include "tethra/remote_pairing/pairing.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/scripted_stream.hpp"

namespace tethra::remote_pairing {
namespace {

using nlohmann::json;
using tethra::testing::error_of;
using tethra::testing::Script;
using tethra::testing::ScriptedStream;

// Builds one message as the phone would send it: the nine-byte marker, a two-byte big-endian
// length, then the JSON. A text of 300 bytes has the length bytes 01 2C. The length can't describe
// more than 65535 bytes.
std::string frame(const json& value) {
  const std::string text = json{
      {"message", {{"plain", {{"_0", value}}}}},
      {"originatedBy", "device"},
      {"sequenceNumber", 0}}.dump();
  std::string out = "RPPairing";
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  return out + text;
}

json event(json inner) {
  return {{"event", {{"_0", std::move(inner)}}}};
}

// TLV8 entries travel as base64 text inside the JSON event, so a scripted answer passes through
// the same layers as a real one.
json items(const std::vector<TLV8Entry>& entries) {
  return event({{"pairingData", {{"_0", {{"data", platform::text::base64_encode(tlv8_encode(entries))}}}}}});
}

// Plays the phone's side from a fixed script. The answers are queued before the host sends
// anything, so a test controls what the host reads but not when.
struct Phone {
  // Shared with the stream that moves into the client, so the test can still read what was
  // written. It must be declared before the client, whose initializer uses it.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  RemotePairingClient client{MessageChannel{std::make_unique<ScriptedStream>(script), "host"},
                             "Palomire-TEST"};
  RPPairing record{as_bytes("Palomire-TEST")};

  explicit Phone(const std::vector<json>& answers) {
    for (const json& answer : answers) {
      const std::string bytes = frame(answer);
      script->input.insert(script->input.end(), bytes.begin(), bytes.end());
    }
  }
  // The inner values the host sent, in order.
  std::vector<json> sent() const {
    std::vector<json> out;
    std::string_view rest = script->written;
    // The marker and the length take 11 bytes, and fewer than that can't begin another message.
    while (rest.size() >= 11) {
      // Without the casts, a length byte of 0x80 or more would turn negative where char is signed
      // and spoil the sum.
      const std::size_t length =
          static_cast<std::uint8_t>(rest[9]) << 8 | static_cast<std::uint8_t>(rest[10]);
      const json whole = json::parse(rest.substr(11, length));
      out.push_back(whole["message"]["plain"]["_0"]);
      // Puts the sequence number beside the message under "#", so one comparison covers both.
      out.back()["#"] = whole["sequenceNumber"];
      rest.remove_prefix(11 + length);
    }
    return out;
  }
  // The TLV8 items of a sent pairing-data message.
  static std::vector<TLV8Entry> items_of(const json& message) {
    // The decoded bytes are used without a check, so this is only for messages known to carry
    // pairing data.
    const auto bytes = decode_pairing_bytes(
        platform::plist::Value(message["event"]["_0"]["pairingData"]["_0"]["data"].get<std::string>()));
    return tlv8_decode(*bytes);
  }
};

Bytes key_of(std::size_t size) {
  return Bytes(size, 0x09);
}

TEST(PairVerify, SendsItsKeyAndSignsOnlyAfterAUsableReply) {
  // The first reply has a usable key followed by a 5-byte one that must be ignored. The second
  // carries an error item, so the exchange runs to its last step and then fails.
  Phone phone(std::vector<json>{
      items({{TLV8Type::State, {2}}, {TLV8Type::PublicKey, key_of(32)}, {TLV8Type::PublicKey, key_of(5)}}),
      items({{TLV8Type::State, {4}}, {TLV8Type::ErrorResponse, {2}}})});
  EXPECT_EQ(error_of([&] { pair_verify(phone.client, phone.record); }),
            TethraError::remote_pairing(RemotePairingError::pair_verify_failed()));
  const auto sent = phone.sent();
  ASSERT_EQ(sent.size(), 3u);
  const auto m1 = Phone::items_of(sent[0]);
  const Bytes m1_bytes = tlv8_encode(m1);
  // The State item takes 3 bytes, and the key item 2 plus 32.
  ASSERT_EQ(m1_bytes.size(), 37u);
  EXPECT_EQ(Bytes(m1_bytes.begin(), m1_bytes.begin() + 5), (Bytes{0x06, 0x01, 0x01, 0x03, 0x20}));
  const json& m1_data = sent[0]["event"]["_0"]["pairingData"]["_0"];
  EXPECT_EQ(m1_data["kind"], "verifyManualPairing");
  EXPECT_EQ(m1_data["startNewSession"], true);
  EXPECT_FALSE(m1_data.contains("sendingHost"));
  // The first public key counts; M3 carries the encrypted identifier and signature.
  const auto m3 = Phone::items_of(sent[1]);
  ASSERT_EQ(m3.size(), 2u);
  EXPECT_EQ(m3[0], (TLV8Entry{TLV8Type::State, {3}}));
  EXPECT_EQ(m3[1].tlv_type, TLV8Type::EncryptedData);
  // Encrypted together are an item with the 36-character identifier and one with the 64-byte
  // signature, each with two header bytes. The 16-byte tag brings the total to 120.
  EXPECT_EQ(m3[1].data.size(), 2 + 36 + 2 + 64 + 16u);
  EXPECT_EQ(sent[1]["event"]["_0"]["pairingData"]["_0"]["startNewSession"], false);
  // A refusal is reported back to the phone as a third message, and its number shows that the host
  // counts from 0.
  EXPECT_EQ(sent[2], json::parse(R"({"event":{"_0":{"pairVerifyFailed":{}}},"#":2})"));
  // The shared key is held by the client even though the exchange failed.
  EXPECT_EQ(phone.client.shared_key().size(), 32u);
}

TEST(PairVerify, EndsAtTheFirstUnusableReply) {
  struct Case {
    std::string name;
    json answer;
    std::string text;
    // How many messages the host has sent by the end. An error item from the phone is answered
    // with a failure notice, which makes 2, while a reply the host can't use ends things after M1.
    std::size_t sent;
  };
  // The first key decides: in the short-key row a good one follows, and it is still refused. A key
  // that is too long gets the same "not enough bytes" text as a short one. An empty rejection
  // leaves nothing after the colon.
  const Case cases[] = {
      {"error item", items({{TLV8Type::PublicKey, key_of(32)}, {TLV8Type::ErrorResponse, {1}}}),
       "Pair verify failed", 2},
      {"no key", items({{TLV8Type::State, {2}}}),
       "unexpected response from device: missing public key in pair-verify TLV data", 1},
      {"short key", items({{TLV8Type::PublicKey, key_of(31)}, {TLV8Type::PublicKey, key_of(32)}}),
       "not enough bytes, expected 32, got 31", 1},
      {"long key", items({{TLV8Type::PublicKey, key_of(33)}}), "not enough bytes, expected 32, got 33", 1},
      {"not base64", event({{"pairingData", {{"_0", {{"data", "!!"}}}}}}),
       "unexpected response from device: failed to deserialize pair-verify response bytes", 1},
      {"unknown item", event({{"pairingData", {{"_0", {{"data", "HgA="}}}}}}), "Unknown TLV: 30", 1},
      {"rejected", event({{"pairingRejectedWithError", json::object()}}), "Pairing rejected: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh phone per case, so sequence numbers and written bytes don't carry over.
    Phone phone(std::vector<json>{c.answer});
    EXPECT_EQ(std::string(error_of([&] { pair_verify(phone.client, phone.record); }).what()), c.text);
    EXPECT_EQ(phone.sent().size(), c.sent);
  }
}

TEST(AttemptPairVerify, NeedsTheHandshakeAnswer) {
  Phone good(std::vector<json>{json::parse(R"({"response":{"_1":{"handshake":{"_0":{}}}}})")});
  // The answer's handshake content is empty, so what counts is that it is there. Returning without
  // an exception is the success being tested.
  attempt_pair_verify(good.client);
  EXPECT_EQ(good.sent().at(0),
            json::parse(R"({"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},)"
                        R"("wireProtocolVersion":19}}}},"#":0})"));
  // Without it the whole pairing fails before pair-verify.
  Phone bad(std::vector<json>{json::parse(R"({"response":{"_1":{}}})")});
  EXPECT_EQ(error_of([&] { remote_pair(bad.client, bad.record); }),
            TethraError::unexpected_response("missing handshake response in attemptPairVerify"));
  // Only the handshake request went out, so pair-verify was never started.
  EXPECT_EQ(bad.sent().size(), 1u);
}

TEST(PairSetup, FirstMessageAsksForAManualPairing) {
  Phone phone(std::vector<json>{
      event({{"pairingRejectedWithError",
              {{"wrappedError", {{"userInfo", {{"NSLocalizedDescription", "Not now"}}}}}}}})});
  // The phone's own description, nested under the wrapped error, becomes the text of the
  // rejection.
  EXPECT_EQ(error_of([&] { pair_setup(phone.client, phone.record); }),
            TethraError::remote_pairing(RemotePairingError::pairing_rejected("Not now")));
  const auto sent = phone.sent();
  ASSERT_EQ(sent.size(), 1u);
  const json& data = sent[0]["event"]["_0"]["pairingData"]["_0"];
  EXPECT_EQ(data["data"], "AAEABgEB");
  EXPECT_EQ(data["kind"], "setupManualPairing");
  // The name the client was built with is sent along here, while pair-verify leaves it out.
  EXPECT_EQ(data["sendingHost"], "Palomire-TEST");
  EXPECT_EQ(data["startNewSession"], true);
}

TEST(PairSetup, EndsAtTheFirstUnusableReply) {
  const Bytes salt(16, 1);
  // A plausible B for the rows that need one, so those cases fail for the reason they name and not
  // because of the number.
  const Bytes b(200, 0x42);
  struct Case {
    std::string name;
    std::vector<json> answers;
    std::string text;
  };
  // One consent notice may come before the data, but a second in its place is an error. An error
  // item wins even when salt and B are both present. A B of zero passes the item checks and is
  // refused by the SRP step, so its text differs from that of a missing B.
  const Case cases[] = {
      {"no event",
       {json{{"other", 1}}},
       "unexpected response from device: missing event._0 in pair consent response"},
      {"neither notice nor data",
       {event({{"somethingElse", true}})},
       "unexpected response from device: missing pairing data in pair consent response"},
      {"two consent notices",
       {event({{"awaitingUserConsent", json::object()}}), event({{"awaitingUserConsent", json::object()}})},
       "unexpected response from device: pairing data response contained neither data nor rejection"},
      {"refused after the notice",
       {event({{"awaitingUserConsent", json::object()}}),
        event({{"pairingRejectedWithError", json::object()}})},
       "Pairing rejected: "},
      {"not base64",
       {event({{"pairingData", {{"_0", {{"data", 5}}}}}})},
       "unexpected response from device: failed to deserialize pairing data bytes in pair consent"},
      {"salt without B",
       {items({{TLV8Type::State, {2}}, {TLV8Type::Salt, salt}})},
       "unexpected response from device: pairing data missing salt or public key"},
      {"B without salt",
       {items({{TLV8Type::PublicKey, b}})},
       "unexpected response from device: pairing data missing salt or public key"},
      {"error first",
       {items({{TLV8Type::ErrorResponse, {6}}, {TLV8Type::Salt, salt}, {TLV8Type::PublicKey, b}})},
       "unexpected response from device: pairing data contained error response during pair consent"},
      {"B of zero", {items({{TLV8Type::Salt, salt}, {TLV8Type::PublicKey, {0}}})}, "SRP auth failed"},
      {"broken items", {event({{"pairingData", {{"_0", {{"data", "AwWq"}}}}}})}, "Malformed TLV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone(c.answers);
    EXPECT_EQ(std::string(error_of([&] { pair_setup(phone.client, phone.record); }).what()), c.text);
    EXPECT_EQ(phone.sent().size(), 1u);  // nothing after M1 on failure
  }
}

TEST(PairSetup, SendsASplitPublicValueAndItsProof) {
  // B arrives in two items, 255 and 129 bytes, which together make the 384 bytes of a full value.
  // The consent notice before it needs no answer from the host.
  Phone phone(std::vector<json>{event({{"awaitingUserConsent", json::object()}}),
                                items({{TLV8Type::Salt, Bytes(16, 7)},
                                       {TLV8Type::Salt, Bytes(16, 8)},
                                       {TLV8Type::PublicKey, Bytes(255, 0x42)},
                                       {TLV8Type::PublicKey, Bytes(129, 0x42)}})});
  // The script ends after M2: the wait for M4 fails at the end of the stream.
  EXPECT_EQ(error_of([&] { pair_setup(phone.client, phone.record); }).kind(), TethraError::Kind::Socket);
  const auto sent = phone.sent();
  // Just M1 and M3, which shows that the notice caused no message of its own.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["#"], 1);
  const auto m3 = Phone::items_of(sent[1]);
  // State, the two halves of the public value, and the proof. The halves must be neighbours and in
  // order, since they carry the same type and nothing else tells them apart.
  ASSERT_EQ(m3.size(), 4u);
  EXPECT_EQ(m3[0], (TLV8Entry{TLV8Type::State, {3}}));
  EXPECT_EQ(m3[1].tlv_type, TLV8Type::PublicKey);
  EXPECT_EQ(m3[1].data.size(), 254u);
  EXPECT_EQ(m3[2].tlv_type, TLV8Type::PublicKey);
  // A is 384 bytes unless its leading bytes happen to be zero.
  EXPECT_LE(m3[1].data.size() + m3[2].data.size(), 384u);
  // Normally 130, the rest of 384 after the first 254. The looser bound allows for dropped leading
  // zeros without letting a badly shortened value pass.
  EXPECT_GT(m3[2].data.size(), 100u);
  EXPECT_EQ(m3[3].tlv_type, TLV8Type::Proof);
  EXPECT_EQ(m3[3].data.size(), 64u);
}

// The phone has no answers queued, so building the description mustn't wait for one. The record is
// new and was given no alt_irk, yet the description still has to begin with one.
TEST(HostDescription, StartsWithItsAltIrk) {
  Phone phone(std::vector<json>{});
  const Bytes description = host_description(phone.client, phone.record);
  // Makes sure the eight bytes compared below exist before iterators are formed to them.
  ASSERT_GT(description.size(), 8u);
  // An OPACK dictionary with seven entries, 0xE0 plus 7. The next byte, 0x46, announces a text of
  // six characters, which is the first key.
  EXPECT_EQ(description[0], 0xE7);
  EXPECT_EQ(Bytes(description.begin() + 1, description.begin() + 8),
            (Bytes{0x46, 'a', 'l', 't', 'I', 'R', 'K'}));
}

}  // namespace
}  // namespace tethra::remote_pairing
