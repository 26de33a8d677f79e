/*
 * Feeds literal JSON to the readers of the anisette server's messages and compares either the
 * parsed fields or the text of the error. A message may be an object tagged by its result field or
 * an array that starts with the tag, and both forms are covered. Many error texts are compared in
 * full, so a change of wording in a reader breaks these tests.
 */
#include "corvane/anisette/remote_v3/messages.hpp"

#include <gtest/gtest.h>

#include "platform/report/report.hpp"

namespace corvane {
namespace {

// Gives the outermost context text of the thrown Report, or "accepted" when nothing was thrown.
// That word lets a test demand a refusal without fixing the parser's own wording.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const platform::report::Report& report) {
    return report.root().context->text();
  }
  return "accepted";
}

// The value is the one string a variant carries, whether its field is called cpim, adi_pb or
// message, and it is empty for a variant that has none. Unknown fields such as extra and other are
// skipped.
TEST(ProvisioningMessages, ReadsEveryVariant) {
  using Kind = ProvisioningMessage::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    std::string value;
  };
  const Case cases[] = {
      {R"({"result":"GiveIdentifier"})", Kind::GiveIdentifier, ""},
      {R"({"result":"GiveStartProvisioningData","extra":1})", Kind::GiveStartProvisioningData, ""},
      {R"({"result":"GiveEndProvisioningData","cpim":"Y3BpbQ==","other":[1]})", Kind::GiveEndProvisioningData,
       "Y3BpbQ=="},
      {R"(["GiveEndProvisioningData","abc"])", Kind::GiveEndProvisioningData, "abc"},
      {R"({"result":"ProvisioningSuccess","adi_pb":"YWRp"})", Kind::ProvisioningSuccess, "YWRp"},
      {R"({"result":"Timeout"})", Kind::Timeout, ""},
      {R"({"result":"InvalidIdentifier"})", Kind::InvalidIdentifier, ""},
      {R"({"result":"StartProvisioningError","message":"x"})", Kind::StartProvisioningError, "x"},
      {R"({"result":"EndProvisioningError","message":"y"})", Kind::EndProvisioningError, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ProvisioningMessage message = read_provisioning_message(c.text);
    EXPECT_EQ(message.kind, c.kind);
    // Base64 values are compared as the characters that were sent, so the reader must not decode
    // them.
    EXPECT_EQ(message.value, c.value);
  }
}

// The length in an array error leaves out the tag: the array with the tag, "a" and "b" has three
// elements and is reported as length 2. A repeated field is refused, although an unknown one would
// be skipped.
TEST(ProvisioningMessages, RefusesMalformedMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"result":"GiveEndProvisioningData"})", "missing field `cpim`"},
      {R"({"result":"GiveEndProvisioningData","cpim":"a","cpim":"b"})", "duplicate field `cpim`"},
      {R"({"result":"GiveEndProvisioningData","cpim":5})", "invalid type: integer `5`, expected a string"},
      {R"(["GiveEndProvisioningData","a","b"])",
       "invalid length 2, expected struct variant ProvisioningMessage::GiveEndProvisioningData with 1 "
       "elements"},
      {R"({"cpim":"a"})", "missing field `result`"},
      {R"({"result":7})", "invalid type: integer `7`, expected variant identifier"},
      {"[]", "invalid length 0, expected internally tagged enum ProvisioningMessage"},
      {R"("GiveIdentifier")", "invalid type: string, expected internally tagged enum ProvisioningMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { read_provisioning_message(c.text); }), c.error);
  }
  // rfind from position 0 can match only at the start, so 0 means that the error begins with this
  // prefix. The rest of the text is left open.
  EXPECT_EQ(
      error_of([] { read_provisioning_message(R"({"result":"Nope"})"); }).rfind("unknown variant `Nope`", 0),
      0u);
  EXPECT_NE(error_of([] { read_provisioning_message("{"); }), "accepted");
  // A frame cut off inside a value: the parser's error names the place, never the data.
  for (std::string_view text :
       {std::string_view(R"({"result":"ProvisioningSuccess","adi_pb":"c2VjcmV0)"),
        std::string_view(R"({"result":"ProvisioningSuccess","adi_pb":"c2VjcmV0"x})")}) {
    // The first text ends inside the string; the second closes the string and then has a stray x.
    SCOPED_TRACE(text);
    const std::string error = error_of([&] { read_provisioning_message(text); });
    EXPECT_NE(error, "accepted");
    EXPECT_EQ(error.find("c2VjcmV0"), std::string::npos) << error;
  }
}

// Array elements are read by position: machine identifier, one-time password, routing info. When
// one is left out, the array form can report only a length, while the object form names the
// missing field.
TEST(AnisetteHeadersReply, ObjectAndArrayForms) {
  const auto reply = read_headers_reply(R"(["Headers","m","md","rinfo"])");
  EXPECT_EQ(reply.kind, AnisetteHeadersReply::Kind::Headers);
  EXPECT_EQ(reply.machine_id, "m");
  EXPECT_EQ(reply.one_time_password, "md");
  EXPECT_EQ(reply.routing_info, "rinfo");
  EXPECT_EQ(error_of([] { read_headers_reply(R"(["Headers","m","md"])"); }),
            "invalid length 2, expected struct variant AnisetteHeaders::Headers with 3 elements");
  EXPECT_EQ(
      error_of([] { read_headers_reply(R"({"result":"Headers","X-Apple-I-MD-M":"m","X-Apple-I-MD":"x"})"); }),
      "missing field `X-Apple-I-MD-RINFO`");
  // The message is kept as text even when it looks like a number.
  EXPECT_EQ(read_headers_reply(R"({"result":"GetHeadersError","message":"-45061"})").message, "-45061");
  EXPECT_EQ(read_client_info(R"({"client_info":"c","user_agent":"u","x":1})").user_agent, "u");
  EXPECT_EQ(error_of([] { read_client_info(R"({"client_info":"c"})"); }), "missing field `user_agent`");
}

}  // namespace
}  // namespace corvane
