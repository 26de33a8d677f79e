#include "corvane/anisette/remote_v3/messages.hpp"

#include <array>

#include <fmt/format.h>

#include "corvane/auth/json_reader.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using json::Json;

constexpr std::array<std::string_view, 8> kProvisioningNames = {
    "GiveIdentifier", "GiveStartProvisioningData", "GiveEndProvisioningData", "ProvisioningSuccess",
    "Timeout",        "InvalidIdentifier",         "StartProvisioningError",  "EndProvisioningError"};

// The tag of an internally tagged message: "result" of an object, or the first element of an array.
std::string tag_of(const Json& value, std::string_view expected) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    const auto found = value.find("result");
    if (found == value.end()) throw platform::report::Report(json::JsonError{"missing field `result`"});
    tag = &*found;
  } else if (value.is_array()) {
    if (value.empty())
      throw platform::report::Report(json::JsonError{fmt::format("invalid length 0, expected {}", expected)});
    tag = &value[0];
  } else {
    json::invalid_type(value, expected);
  }
  if (!tag->is_string()) json::invalid_type(*tag, "variant identifier");
  return tag->get<std::string>();
}

[[noreturn]] void unknown_variant(const std::string& tag, std::span<const std::string_view> names) {
  std::string list;
  for (std::string_view name : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
  throw platform::report::Report(
      json::JsonError{fmt::format("unknown variant `{}`, expected one of {}", tag, list)});
}

// The one text field of a variant (object by name, or the array after its tag).
std::string one_field(const Json& value, std::string_view expected, std::string_view name) {
  const std::array<std::string_view, 1> fields{name};
  return json::Record(value, expected, fields, 1).string(0);
}

}  // namespace

std::string_view provisioning_kind_name(ProvisioningMessage::Kind kind) {
  return kProvisioningNames[static_cast<std::size_t>(kind)];
}

AnisetteClientInfo read_client_info(std::string_view text) {
  const Json value = json::parse(text);
  static constexpr std::array<std::string_view, 2> fields{"client_info", "user_agent"};
  const json::Record record(value, "struct AnisetteClientInfo", fields);
  return AnisetteClientInfo{record.string(0), record.string(1)};
}

AnisetteHeadersReply read_headers_reply(std::string_view text) {
  const Json value = json::parse(text);
  const std::string tag = tag_of(value, "internally tagged enum AnisetteHeaders");
  AnisetteHeadersReply reply{};
  if (tag == "Headers") {
    static constexpr std::array<std::string_view, 3> fields{"X-Apple-I-MD-M", "X-Apple-I-MD",
                                                            "X-Apple-I-MD-RINFO"};
    const json::Record record(value, "struct variant AnisetteHeaders::Headers", fields, 1);
    reply.kind = AnisetteHeadersReply::Kind::Headers;
    reply.machine_id = record.string(0);
    reply.one_time_password = record.string(1);
    reply.routing_info = record.string(2);
    return reply;
  }
  if (tag == "GetHeadersError") {
    reply.kind = AnisetteHeadersReply::Kind::GetHeadersError;
    reply.message = one_field(value, "struct variant AnisetteHeaders::GetHeadersError", "message");
    return reply;
  }
  static constexpr std::array<std::string_view, 2> names{"Headers", "GetHeadersError"};
  unknown_variant(tag, names);
}

ProvisioningMessage read_provisioning_message(std::string_view text) {
  const Json value = json::parse(text);
  const std::string tag = tag_of(value, "internally tagged enum ProvisioningMessage");
  using Kind = ProvisioningMessage::Kind;
  for (std::size_t index = 0; index < kProvisioningNames.size(); ++index) {
    if (tag != kProvisioningNames[index]) continue;
    const auto kind = static_cast<Kind>(index);
    const std::string expected = fmt::format("struct variant ProvisioningMessage::{}", tag);
    switch (kind) {
      case Kind::GiveEndProvisioningData:
        return {kind, one_field(value, expected, "cpim")};
      case Kind::ProvisioningSuccess:
        return {kind, one_field(value, expected, "adi_pb")};
      case Kind::StartProvisioningError:
      case Kind::EndProvisioningError:
        return {kind, one_field(value, expected, "message")};
      default:
        // Unit variants: nothing but the tag in the array form.
        if (value.is_array() && value.size() != 1)
          throw platform::report::Report(json::JsonError{fmt::format(
              "invalid length {}, expected unit variant ProvisioningMessage::{}", value.size(), tag)});
        return {kind, {}};
    }
  }
  unknown_variant(tag, kProvisioningNames);
}

}  // namespace corvane
