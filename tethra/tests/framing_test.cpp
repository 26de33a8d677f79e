#include "tethra/framing.hpp"

#include <gtest/gtest.h>

#include "platform/plist/codec.hpp"
#include "tethra/bytes.hpp"
#include "tethra/services/lockdown.hpp"
#include "tethra/tests/support/error_of.hpp"
#include "tethra/tests/support/socket_pair.hpp"

namespace tethra {
namespace {

using platform::plist::Dictionary;
using platform::plist::Value;
using tethra::testing::error_of;
using tethra::testing::SocketPair;

std::vector<std::uint8_t> frame(const std::string& body) {
  std::vector<std::uint8_t> bytes;
  put_be32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}
std::vector<std::uint8_t> frame(const Dictionary& body) {
  return frame(platform::plist::write_xml(body));
}

// A connection whose peer has already queued `replies`.
struct Fixture {
  SocketPair pair;
  DeviceConnection connection;
  explicit Fixture(const std::vector<Dictionary>& replies)
      : connection{"Palomire", std::nullopt, pair.take_stream()} {
    for (const Dictionary& reply : replies) pair.peer_write(frame(reply));
  }
  Dictionary sent() {
    const auto length = pair.peer_read_exact(4);
    const auto body = pair.peer_read_exact(load_be32(std::span(length).first<4>()));
    return *platform::plist::parse(body).as_dictionary();
  }
};

TEST(ReadPlist, MapsErrorReplies) {
  struct Case {
    std::string_view name;
    Dictionary reply;
    TethraError expected;
  };
  const Case cases[] = {
      {"locked", {{"Error", "DeviceLocked"}}, TethraError::device_locked()},
      {"integer with ErrorString",
       {{"Error", 3}, {"ErrorString", "InvalidHostID"}},
       TethraError::invalid_host_id()},
      {"integer alone", {{"Error", 42}}, TethraError::unknown_error_type("42")},
      {"unknown with description",
       {{"Error", "Odd"}, {"ErrorDescription", "why"}},
       TethraError::unknown_error_type("Odd (why)")},
      {"unknown", {{"Error", "Odd"}}, TethraError::unknown_error_type("Odd")},
      {"internal without detail", {{"Error", "InternalError"}}, TethraError::internal_error("No context")},
      {"internal, image",
       {{"Error", "InternalError"},
        {"DetailedError", "x There is no matching entry in the device map for y"}},
       TethraError::image_not_mounted()},
      {"developer mode anywhere",
       {{"Error", "Failed: Developer mode is not enabled. Sorry"}},
       TethraError::developer_mode_not_enabled()},
      {"canceled", {{"Error", "E NSDebugDescription=Canceled by user. F"}}, TethraError::canceled_by_user()},
      {"verification",
       {{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad sig"}},
       TethraError::application_verification_failed("bad sig")},
      {"verification without description",
       {{"Error", "ApplicationVerificationFailed"}},
       TethraError::application_verification_failed("No context")},
      {"prohibited", {{"Error", "GetProhibited"}}, TethraError::get_prohibited()},
      {"inactive", {{"Error", "SessionInactive"}}, TethraError::session_inactive()},
      {"malformed", {{"Error", "MalformedCommand"}}, TethraError::malformed_command()},
      {"denied", {{"Error", "UserDeniedPairing"}}, TethraError::user_denied_pairing()},
      {"password", {{"Error", "PasswordProtected"}}, TethraError::password_protected()},
      {"watch", {{"Error", "UnsupportedWatchKey"}}, TethraError::unsupported_watch_key()},
      {"pending",
       {{"Error", "PairingDialogResponsePending"}},
       TethraError::pairing_dialog_response_pending()},
      {"error of another type",
       {{"Error", true}},
       TethraError::unexpected_response("error value is not a string or integer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture({c.reply});
    EXPECT_EQ(error_of([&] { read_plist(fixture.connection); }), c.expected);
  }
}

TEST(ReadPlist, RefusesBadFrames) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    TethraError::Kind kind;
  };
  std::vector<std::uint8_t> huge;
  put_be32(huge, kMaxPlistFrame + 1);
  const Case cases[] = {
      {"empty body", frame(std::string()), TethraError::Kind::Plist},
      {"not a property list", frame(std::string("hello")), TethraError::Kind::Plist},
      {"array root", frame(platform::plist::write_xml(platform::plist::Array{})), TethraError::Kind::Plist},
      {"length beyond the maximum", huge, TethraError::Kind::UnexpectedResponse},
      {"stream ends inside the body", {0, 0, 0, 9, 'a'}, TethraError::Kind::Socket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture({});
    fixture.pair.peer_write(c.bytes);
    fixture.pair.peer_close_write();
    EXPECT_EQ(error_of([&] { read_plist(fixture.connection); }).kind(), c.kind);
  }
  DeviceConnection without{"Palomire", std::nullopt, nullptr};
  EXPECT_EQ(error_of([&] { read_plist(without); }), TethraError::no_established_connection());
  EXPECT_EQ(error_of([&] { send_plist(without, Dictionary{}); }), TethraError::no_established_connection());
}

TEST(ReadPlist, ReadsBinaryBodiesToo) {
  const auto binary_frame = [](const Dictionary& body) {
    const auto encoded = platform::plist::write_binary(body);
    std::vector<std::uint8_t> bytes;
    put_be32(bytes, static_cast<std::uint32_t>(encoded.size()));
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    return bytes;
  };
  Fixture fixture({});
  fixture.pair.peer_write(binary_frame(Dictionary{{"Error", "DeviceLocked"}}));
  fixture.pair.peer_write(binary_frame(Dictionary{{"Value", "Phone"}}));
  EXPECT_EQ(error_of([&] { read_plist(fixture.connection); }), TethraError::device_locked());
  EXPECT_EQ(read_plist(fixture.connection), (Dictionary{{"Value", "Phone"}}));
}

TEST(Lockdown, GetValueSendsOnlyWhatIsGivenAndPrefersTheError) {
  Fixture fixture(
      {{{"Value", "Phone"}}, {{"Error", "DeviceLocked"}, {"Value", "x"}}, {{"Key", "DeviceName"}}});
  services::LockdownClient client(std::move(fixture.connection));
  EXPECT_EQ(client.get_value(std::nullopt, std::nullopt), Value("Phone"));
  EXPECT_EQ(fixture.sent(), (Dictionary{{"Label", "Palomire"}, {"Request", "GetValue"}}));
  EXPECT_EQ(error_of([&] { client.get_value("DeviceName", "com.apple.x"); }), TethraError::device_locked());
  EXPECT_EQ(
      fixture.sent(),
      (Dictionary{
          {"Label", "Palomire"}, {"Request", "GetValue"}, {"Key", "DeviceName"}, {"Domain", "com.apple.x"}}));
  EXPECT_EQ(error_of([&] { client.get_value("DeviceName", std::nullopt); }),
            TethraError::unexpected_response("missing Value in GetValue response"));
}

TEST(Lockdown, StartServiceChecksThePort) {
  struct Case {
    std::string_view name;
    Dictionary reply;
    std::optional<services::LockdownClient::ServiceInfo> expected;
    std::string error;
  };
  const Case cases[] = {
      {"plain", {{"Port", 49152}}, services::LockdownClient::ServiceInfo{49152, false}, ""},
      {"ssl", {{"Port", 1}, {"EnableServiceSSL", true}}, services::LockdownClient::ServiceInfo{1, true}, ""},
      {"ssl not a boolean",
       {{"Port", 2}, {"EnableServiceSSL", "yes"}},
       services::LockdownClient::ServiceInfo{2, false},
       ""},
      {"above 16 bits",
       {{"Port", 70000}},
       std::nullopt,
       "Port 70000 is out of range in StartService response"},
      {"zero", {{"Port", 0}}, std::nullopt, "Port 0 is out of range in StartService response"},
      {"negative", {{"Port", -1}}, std::nullopt, "Port is not an unsigned integer in StartService response"},
      {"missing", {{"Service", "x"}}, std::nullopt, "missing Port in StartService response"},
      {"text", {{"Port", "49152"}}, std::nullopt, "missing Port in StartService response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture({c.reply});
    services::LockdownClient client(std::move(fixture.connection));
    if (c.expected) {
      const auto info = client.start_service("com.apple.afc");
      EXPECT_EQ(info.port, c.expected->port);
      EXPECT_EQ(info.enable_service_ssl, c.expected->enable_service_ssl);
    } else {
      EXPECT_EQ(error_of([&] { client.start_service("com.apple.afc"); }),
                TethraError::unexpected_response(c.error));
    }
    EXPECT_EQ(fixture.sent(), (Dictionary{{"Request", "StartService"}, {"Service", "com.apple.afc"}}));
  }
}

TEST(Lockdown, StartSessionNeverContinuesWithoutTls) {
  PairingFile pairing;
  pairing.host_id = "HOST";
  pairing.system_buid = "BUID";
  struct Case {
    Dictionary reply;
    std::string error;
  };
  const Case cases[] = {{{{"EnableSessionSSL", false}}, "EnableSessionSSL is false in StartSession response"},
                        {{{"SessionID", "S"}}, "missing EnableSessionSSL in StartSession response"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture fixture({{{"Value", "4.3.5"}}, c.reply});
    services::LockdownClient client(std::move(fixture.connection));
    EXPECT_EQ(error_of([&] { client.start_session(pairing); }), TethraError::unexpected_response(c.error));
    fixture.sent();
    EXPECT_EQ(
        fixture.sent(),
        (Dictionary{
            {"Label", "Palomire"}, {"Request", "StartSession"}, {"HostID", "HOST"}, {"SystemBUID", "BUID"}}));
  }
}

TEST(Lockdown, LegacyFlagComesFromTheMajorVersion) {
  struct Case {
    std::string_view version;
    bool legacy;
  };
  const Case cases[] = {{"4.3.5", true}, {"17.4", false}, {"5.0", false}, {"+4", true},    {"4", true},
                        {"x.1", false},  {"", false},     {"+", false},   {"-4.1", false}, {"256.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(services::is_legacy_version(c.version), c.legacy);
  }
}

}  // namespace
}  // namespace tethra
