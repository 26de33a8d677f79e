// Whole remote pairings against the simulated phone's remote-pairing service (tests/sim/phone).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"

#include "platform/config/settings.hpp"
#include "platform/plist/codec.hpp"
#include "platform/tasks/tasks.hpp"
#include "tethra/error.hpp"
#include "tethra/provider.hpp"
#include "tethra/remote_pairing/lockdown.hpp"
#include "tethra/remote_pairing/pairing.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/phone_sim.hpp"
#include "tethra/usbmuxd/usbmuxd.hpp"

namespace tethra::remote_pairing {
namespace {

using nlohmann::json;
using platform::plist::Value;
using platform::tasks::CancellationToken;
using tethra::testing::error_of;

// Builds one entry of the phone list. Keys in extra are merged at the top level and replace
// defaults of the same name, so service_ssl lands beside remote_pairing and not inside it.
json phone(int id, const std::string& udid, json remote_pairing, const json& extra = json::object()) {
  json entry = {{"udid", udid},
                {"device_id", id},
                {"name", "Phone " + udid},
                {"remote_pairing", std::move(remote_pairing)}};
  entry.update(extra);
  return entry;
}

// Each fault breaks a different point of the exchange. All but verify_m2_error, which ends in a
// successful setup, make the pairing fail. The ids and udids are repeated as literals in the tests
// and must stay in step with them.
const json kPhones = {
    {"phones",
     {phone(1, "RP-NEW", json::object()),
      phone(2, "RP-PLAIN", {{"consent", "immediate"}},
            {{"service_ssl", false}, {"getvalue_errors", {{"UniqueDeviceID", "GetProhibited"}}}}),
      phone(3, "RP-REFUSE", {{"consent", "refuse"}, {"reject_reason", "Declined on the phone"}}),
      phone(4, "RP-WAIT", {{"consent", "wait"}}), phone(5, "RP-HANDSHAKE", {{"fault", "handshake"}}),
      phone(6, "RP-VERIFY-M2", {{"fault", "verify_m2_error"}}),
      phone(7, "RP-SETUP-M2", {{"fault", "setup_m2_error"}}), phone(8, "RP-M4", {{"fault", "m4_error"}}),
      phone(9, "RP-M4-PROOF", {{"fault", "m4_error_with_proof"}}),
      phone(10, "RP-M4-BAD", {{"fault", "m4_bad_proof"}}), phone(11, "RP-M6", {{"fault", "m6_error"}}),
      phone(12, "RP-M6-CORRUPT", {{"fault", "m6_corrupt"}}),
      phone(13, "RP-M6-INFO", {{"fault", "m6_bad_info"}}), phone(14, "RP-KNOWN", json::object())}}};

// One simulator serves the whole suite, so its notes pile up from test to test. A test that pairs
// more than once with a phone remembers the note count beforehand and passes it as `from` to see
// only what came later.
class RemotePairingSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new tethra::testing::PhoneSim(kPhones); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Runs before each test body, as provider() asks for the socket address when it is called. The
  // last argument replaces a value already in the environment.
  void SetUp() override { ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1); }

  static UsbmuxdProvider provider(std::uint32_t id, std::string udid) {
    return UsbmuxdProvider(usbmuxd::usbmuxd_socket_address(), id, std::move(udid), id, "Palomire");
  }

  // The remote-pairing service's notes about one phone, from entry `from` on.
  static std::vector<json> notes(const std::string& udid, std::size_t from = 0) {
    std::vector<json> out;
    for (const json& entry : sim_->records("remote_pairing"))
      if (entry["phone"] == udid) out.push_back(entry);
    // The clamp keeps the start iterator within the vector: with 7 entries and from = 9 the result
    // is empty instead of a range starting past the end.
    return {out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())), out.end()};
  }
  // Here `from` counts all notes of the phone, not just those of the wanted step, so it has to
  // come from notes(udid).size(). Notes without a step count as "" and match no named step.
  static std::vector<json> steps(const std::string& udid, const std::string& step, std::size_t from = 0) {
    std::vector<json> out;
    for (const json& entry : notes(udid, from))
      if (entry.value("step", "") == step) out.push_back(entry);
    return out;
  }

  static tethra::testing::PhoneSim* sim_;
};
tethra::testing::PhoneSim* RemotePairingSim::sim_ = nullptr;

// Runs a one-line script to get expected values from an implementation independent of the one
// under test. The script sits inside double quotes on a shell command line, so it may use single
// quotes only and no characters the shell expands. If the pipe cannot be opened the result is
// empty, which makes the comparison fail.
std::string python(const std::string& script) {
  std::string out;
  FILE* pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two lowercase digits a byte, so 0x0a becomes "0a", the same form as Python's bytes.hex().
std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// This has to be the first test to pair with RP-NEW: it reads that phone's notes from the
// beginning and expects exact counts, while the log test further down pairs with the same phone
// again.
TEST_F(RemotePairingSim, NewPhonePairsAfterConsent) {
  const CreatedPairing created =
      create_rppairing(provider(1, "RP-NEW"), "Palomire-7Q2X", CancellationToken{});
  const auto* record = created.value.as_dictionary();
  ASSERT_NE(record, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *record) keys.push_back(key);
  // Comparing vectors also fixes the order of the keys in the record, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"public_key", "private_key", "identifier", "alt_irk"}));
  EXPECT_EQ(platform::plist::parse(created.bytes), created.value);
  const std::string identifier = *record->find("identifier")->as_string();
  // The identifier is a name-based UUID (version 3) of the host name, so it depends on nothing
  // else; PlainServiceWithoutUdidStillPairs relies on that.
  EXPECT_EQ(identifier, python("import uuid; print(uuid.uuid3(uuid.NAMESPACE_DNS, 'Palomire-7Q2X'))"));
  // The record's alt_irk is the phone's: the expected value is made from "irk-" and the udid, cut
  // to the first 16 bytes of the hash.
  EXPECT_EQ(hex_of(*record->find("alt_irk")->as_data()),
            python("import hashlib; print(hashlib.sha256(b'irk-RP-NEW').digest()[:16].hex())"));

  // One numbering over the handshake, the failed verify and the whole setup.
  const auto all = notes("RP-NEW");
  std::vector<std::pair<std::string, int>> order;
  for (const json& entry : all)
    if (entry.contains("seq")) order.emplace_back(entry["step"].get<std::string>(), entry["seq"].get<int>());
  // The host is unknown to the phone, yet both verify messages go out (1 and 2) before the failure
  // is reported as 3. Setup then carries on at 4 on the same connection instead of starting again
  // from 0.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"handshake", 0},
                                                             {"verifyManualPairing", 1},
                                                             {"verifyManualPairing", 2},
                                                             {"pairVerifyFailed", 3},
                                                             {"setupManualPairing", 4},
                                                             {"setupManualPairing", 5},
                                                             {"setupManualPairing", 6}}));
  EXPECT_EQ(all.front()["origin"], "host");
  EXPECT_EQ(
      all.front()["body"],
      json::parse(
          R"({"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},"wireProtocolVersion":19}}}}})"));
  const auto setup = steps("RP-NEW", "setupManualPairing");
  ASSERT_EQ(setup.size(), 3u);
  EXPECT_EQ(setup[0]["data"], "AAEABgEB");  // Method 0, State 1
  EXPECT_EQ(setup[0]["start"], true);
  EXPECT_EQ(setup[1]["start"], false);
  EXPECT_EQ(setup[0]["host"], "Palomire-7Q2X");
  // Type 3 is listed twice because a TLV8 item holds at most 255 bytes, and a longer value is
  // spread over consecutive items of the same type.
  EXPECT_EQ(setup[1]["items"], json::parse("[6, 3, 3, 4]"));
  EXPECT_EQ(setup[2]["items"].back(), 6);
  const auto srp = steps("RP-NEW", "srp_result");
  ASSERT_EQ(srp.size(), 1u);
  EXPECT_EQ(srp[0]["client_proof_ok"], true);
  EXPECT_EQ(srp[0]["a_items"][0], 254);

  // The phone checked the host's signature and read its description.
  const auto identity = steps("RP-NEW", "host_identity");
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0]["signature_ok"], true);
  EXPECT_EQ(identity[0]["identifier"], identifier);
  EXPECT_EQ(identity[0]["body_items"], json::parse("[1, 3, 10, 17]"));
  EXPECT_EQ(
      identity[0]["description_keys"],
      json::parse(R"(["altIRK","btAddr","mac","remotepairing_serial_number","accountID","model","name"])"));
  const json& description = identity[0]["description"];
  // The host's own altIRK, taken from the settings. It is not the alt_irk checked above, which the
  // phone sent and the record keeps.
  EXPECT_EQ(description["altIRK"],
            platform::config::value(platform::config::PALOMIRE_REMOTE_PAIRING_HOST_ALT_IRK));
  EXPECT_EQ(description["btAddr"], "11:22:33:44:55:66");
  EXPECT_EQ(description["mac"], "112233445566");
  EXPECT_EQ(description["remotepairing_serial_number"], "AAAAAAAAAAAA");
  EXPECT_EQ(description["accountID"], identifier);
  EXPECT_EQ(description["model"], "computer-model");
  EXPECT_EQ(description["name"], "Palomire-7Q2X");
  // The phone files the host's public key under the host's identifier. Reading that file shows
  // that the key in the returned record is the one the phone will know the host by.
  EXPECT_EQ(
      hex_of(*record->find("public_key")->as_data()),
      python(fmt::format("import json; print(json.load(open('{}'))['{}'])",
                         (sim_->state_dir() / "RP-NEW" / "remote_pairing_hosts.json").string(), identifier)));

  // The service was started with the pairing file's escrow bag, over TLS.
  bool escrow = false;
  // The lockdown records cover all phones of the suite, so they are filtered by phone and by
  // service name before the request body is searched.
  for (const json& entry : sim_->records("lockdown")) {
    const std::string body = entry.value("body", "");
    if (entry["phone"] == "RP-NEW" && body.find(std::string(kRemotePairingService)) != std::string::npos)
      escrow = body.find("<key>EscrowBag</key>") != std::string::npos;
  }
  EXPECT_TRUE(escrow);
}

// Every record of the remote-pairing targets, at every level.
class PairingLog final : public platform::log::Sink {
 public:
  // The sink is a local object of the test, so the shared_ptr handed to the logger has a deleter
  // that does nothing; the destructor takes the sink out again before the object goes away.
  PairingLog()
      : id_(platform::log::install_sink(std::shared_ptr<Sink>(this, [](Sink*) {}),
                                        platform::log::Level::Trace)) {}
  ~PairingLog() override { platform::log::remove_sink(id_); }
  void write(const platform::log::Record& record) override {
    // rfind with position 0 can match only at the start, which makes this a prefix test: targets
    // nested below tethra::remote_pairing pass as well.
    if (record.target.rfind("tethra::remote_pairing", 0) != 0) return;
    const std::lock_guard guard(mutex_);
    text_ += record.message + "\n";
    // Field values are collected along with the message, since a key could show up in either.
    for (const auto& field : record.fields) text_ += field.value + "\n";
  }
  std::string text() const {
    const std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  // Mutable so that the const text() can lock it; the test holds its PairingLog as const.
  mutable std::mutex mutex_;
  std::string text_;
  // Declared last so that it is initialised last: the constructor installs the sink here, and
  // records may arrive at once and need mutex_ and text_ ready.
  platform::log::SinkId id_;
};

TEST_F(RemotePairingSim, LogsShowNeitherKeysNorDecryptedValues) {
  const PairingLog log;
  const CreatedPairing created =
      create_rppairing(provider(1, "RP-NEW"), "Palomire-LOG1", CancellationToken{});
  const auto& record = *created.value.as_dictionary();
  const std::string text = log.text();
  // These two finds show that the sink did capture the pairing at the expected detail. Without
  // them the checks for missing text would also pass on an empty log.
  EXPECT_NE(text.find("Decrypted plaintext TLV: [Info("), std::string::npos);
  EXPECT_NE(text.find("recv_rppairing: "), std::string::npos);
  const auto data = [&](const char* key) { return *record.find(key)->as_data(); };
  for (const char* key : {"alt_irk", "private_key", "public_key"}) {
    SCOPED_TRACE(key);
    const Bytes bytes = data(key);
    // Searches for each value in three spellings. For the bytes 0x0a 0xff these are "0aff", then
    // "10, 255", then the two raw bytes themselves.
    EXPECT_EQ(text.find(hex_of(bytes)), std::string::npos);
    EXPECT_EQ(text.find(fmt::format("{}", fmt::join(bytes, ", "))), std::string::npos);
    EXPECT_EQ(text.find(std::string(bytes.begin(), bytes.end())), std::string::npos);
  }
  // No pairing-data payload (base64 of TLV8 items) reaches the log.
  for (const json& entry : steps("RP-NEW", "setupManualPairing"))
    EXPECT_EQ(text.find(entry["data"].get<std::string>()), std::string::npos);
}

TEST_F(RemotePairingSim, KnownRecordIsVerifiedWithoutSetup) {
  const UsbmuxdProvider known = provider(14, "RP-KNOWN");
  // A fresh record the phone has not seen, so the first remote_pair goes through setup and fills
  // it; the second run reuses the same object.
  RPPairing record(as_bytes("Palomire-KNWN"));
  {
    RemotePairingClient client =
        RemotePairingClient::from_connection(connect_remote_pairing_service(known), "Palomire-KNWN");
    remote_pair(client, record);
    ASSERT_TRUE(client.peer_device_info());
    // The simulator puts "RP-" before the udid, and this udid starts with "RP-" itself.
    EXPECT_EQ(client.peer_device_info()->remotepairing_udid, "RP-RP-KNOWN");
    EXPECT_EQ(client.peer_device_info()->model, "iPhone16,1");
    // The key length tells which route was taken: 64 bytes after a setup, 32 after a verify alone,
    // as the second run shows.
    EXPECT_EQ(client.shared_key().size(), 64u);
    EXPECT_EQ(client.client_key(), derive_channel_keys(client.shared_key().bytes()).first);
  }
  // Taken only now because setup gives the record new keys. A later match therefore means that the
  // second run left them alone.
  const Bytes public_key = record.public_key();
  ASSERT_TRUE(record.alt_irk());
  // The first run left setup and failed-verify notes of its own, so the checks below must begin
  // after them.
  const std::size_t before = notes("RP-KNOWN").size();

  RemotePairingClient again =
      RemotePairingClient::from_connection(connect_remote_pairing_service(known), "Palomire-KNWN");
  remote_pair(again, record);
  // The client holds the next free number: 0, 1 and 2 are used, whereas a run with setup goes on
  // to 6.
  EXPECT_EQ(again.sequence_number(), 3u);  // handshake, M1, M3
  EXPECT_EQ(again.shared_key().size(), 32u);
  EXPECT_EQ(again.client_key(), derive_channel_keys(again.shared_key().bytes()).first);
  EXPECT_EQ(again.server_key(), derive_channel_keys(again.shared_key().bytes()).second);
  // The phone describes itself in the last setup reply, which a verified host never gets. The
  // alt_irk below is thus the one kept from the first run.
  EXPECT_FALSE(again.peer_device_info());
  EXPECT_EQ(record.public_key(), public_key);
  EXPECT_TRUE(record.alt_irk());
  const auto verdicts = steps("RP-KNOWN", "verify_result", before);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["accepted"], true);
  EXPECT_TRUE(steps("RP-KNOWN", "setupManualPairing", before).empty());
  EXPECT_TRUE(steps("RP-KNOWN", "pairVerifyFailed", before).empty());
}

// This phone refuses to give its UniqueDeviceID and offers the service without TLS; neither may
// stop the pairing.
TEST_F(RemotePairingSim, PlainServiceWithoutUdidStillPairs) {
  const CreatedPairing created =
      create_rppairing(provider(2, "RP-PLAIN"), "Palomire-PLN1", CancellationToken{});
  EXPECT_TRUE(created.value.as_dictionary()->contains("alt_irk"));
  // Same host name, same identifier; another host name, another one.
  const CreatedPairing same = create_rppairing(provider(2, "RP-PLAIN"), "Palomire-PLN1", CancellationToken{});
  const CreatedPairing other =
      create_rppairing(provider(2, "RP-PLAIN"), "Palomire-PLN2", CancellationToken{});
  const auto identifier = [](const CreatedPairing& c) {
    return *c.value.as_dictionary()->find("identifier")->as_string();
  };
  EXPECT_EQ(identifier(same), identifier(created));
  EXPECT_NE(identifier(other), identifier(created));
  EXPECT_NE(same.value.as_dictionary()->find("public_key")->as_data(), nullptr);
  // Only the identifier follows from the host name. Each call makes new keys, so pairing twice
  // under one name gives two different records.
  EXPECT_NE(*same.value.as_dictionary()->find("public_key"),
            *created.value.as_dictionary()->find("public_key"));
}

// The reject_reason set in kPhones must come through unchanged, both in the error value and at the
// end of its message.
TEST_F(RemotePairingSim, RefusedConsentFailsWithThePhonesReason) {
  const TethraError error =
      error_of([] { create_rppairing(provider(3, "RP-REFUSE"), "Palomire-RFSE", CancellationToken{}); });
  EXPECT_EQ(error,
            TethraError::remote_pairing(RemotePairingError::pairing_rejected("Declined on the phone")));
  EXPECT_STREQ(error.what(), "Pairing rejected: Declined on the phone");
}

TEST_F(RemotePairingSim, CancelWhileTheTrustPromptWaitsEndsAtOnce) {
  CancellationToken token;
  // Cancelling has to come from a second thread, as create_rppairing blocks while the prompt is
  // open. The wait is bounded at 1200 * 50 ms = 60 s, after which it cancels anyway; if no prompt
  // was shown by then, the count of awaiting_consent notes fails the test instead of leaving it
  // hanging.
  std::thread canceller([&] {
    // Waits for the phone to show its prompt; generous, as the machine may be loaded.
    for (int i = 0; i < 1200 && steps("RP-WAIT", "awaiting_consent").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  const TethraError error =
      error_of([&] { create_rppairing(provider(4, "RP-WAIT"), "Palomire-WAIT", token); });
  // Joined before the checks, since the thread uses the local token and the simulator, and
  // destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_EQ(error, TethraError::canceled_by_user());
  EXPECT_EQ(steps("RP-WAIT", "awaiting_consent").size(), 1u);
  // A token cancelled before the start does not reach the phone at all.
  const std::size_t before = notes("RP-WAIT").size();
  EXPECT_EQ(error_of([&] { create_rppairing(provider(4, "RP-WAIT"), "Palomire-WAIT", token); }),
            TethraError::canceled_by_user());
  EXPECT_TRUE(steps("RP-WAIT", "handshake", before).empty());
}

TEST_F(RemotePairingSim, AnErrorInEveryStepFailsThatStep) {
  struct Case {
    std::uint32_t id;
    std::string udid;
    std::string text;
  };
  // Each text names the step that has to fail. RP-M4-PROOF expects the same text as RP-M4: an
  // error in the reply counts even when a proof comes with it. RP-M4-BAD has a wrong proof and no
  // error, which is reported as failed authentication. Phone 6 is missing because its fault does
  // not end the pairing.
  const Case cases[] = {
      {5, "RP-HANDSHAKE", "unexpected response from device: missing handshake response in attemptPairVerify"},
      {7, "RP-SETUP-M2",
       "unexpected response from device: pairing data contained error response during pair consent"},
      {8, "RP-M4", "unexpected response from device: pairing data contained error response during SRP proof"},
      {9, "RP-M4-PROOF",
       "unexpected response from device: pairing data contained error response during SRP proof"},
      {10, "RP-M4-BAD", "SRP auth failed"},
      {11, "RP-M6", "unexpected response from device: TLV error response in pair record save"},
      {12, "RP-M6-CORRUPT", "Chacha encryption error"},
      {13, "RP-M6-INFO",
       "unexpected response from device: invalid altIRK length in peer device info: expected 16 bytes, got "
       "15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udid);
    const TethraError error =
        error_of([&] { create_rppairing(provider(c.id, c.udid), "Palomire-FLT1", CancellationToken{}); });
    EXPECT_EQ(std::string(error.what()), c.text);
  }
  // Without a handshake reply the host must stop there and send no verify message.
  EXPECT_TRUE(steps("RP-HANDSHAKE", "verifyManualPairing").empty());
}

// An error in the phone's first verify reply is treated like an unknown host: the host reports the
// failure and goes on to setup, so the pairing still succeeds.
TEST_F(RemotePairingSim, VerifyErrorInM2FallsBackToSetup) {
  const CreatedPairing created =
      create_rppairing(provider(6, "RP-VERIFY-M2"), "Palomire-VM2X", CancellationToken{});
  EXPECT_TRUE(created.value.as_dictionary()->contains("alt_irk"));
  const auto failed = steps("RP-VERIFY-M2", "pairVerifyFailed");
  ASSERT_EQ(failed.size(), 1u);
  // Handshake is 0 and M1 is 1, so the failure takes 2; in NewPhonePairsAfterConsent it takes 3,
  // because there M3 comes in between.
  EXPECT_EQ(failed[0]["seq"], 2);  // right after M1: no M3 was signed or sent
  EXPECT_EQ(steps("RP-VERIFY-M2", "verifyManualPairing").size(), 1u);
}

// remote_pair changes the caller's record in place, and the new keys are written before the last
// reply is checked. A failure at that point leaves the record with new keys but without an
// alt_irk, so a caller cannot assume that an error left it untouched.
TEST_F(RemotePairingSim, CorruptedFinalReplyKeepsTheNewKeysInTheRecord) {
  RPPairing record(as_bytes("Palomire-CRPT"));
  // A copy made before pairing, to compare with what the failed run leaves behind.
  const Bytes original = record.public_key();
  RemotePairingClient client = RemotePairingClient::from_connection(
      connect_remote_pairing_service(provider(12, "RP-M6-CORRUPT")), "Palomire-CRPT");
  EXPECT_EQ(error_of([&] { remote_pair(client, record); }),
            TethraError::remote_pairing(
                RemotePairingError::chacha_encryption("the phone's reply does not authenticate")));
  EXPECT_NE(record.public_key(), original);
  // Both the alt_irk and the peer's description come from the reply that could not be decrypted,
  // so neither may be set.
  EXPECT_FALSE(record.alt_irk());
  EXPECT_FALSE(client.peer_device_info());
}

}  // namespace
}  // namespace tethra::remote_pairing
