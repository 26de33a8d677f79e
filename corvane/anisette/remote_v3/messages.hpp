// The anisette server's JSON records: client info, the headers reply and the provisioning
// session's messages, each tagged by its key "result".
#pragma once

#include <string>
#include <string_view>

namespace corvane {

struct AnisetteClientInfo {
  std::string client_info;
  std::string user_agent;
};

struct AnisetteHeadersReply {
  enum class Kind { Headers, GetHeadersError };
  Kind kind;
  std::string machine_id;         // X-Apple-I-MD-M
  std::string one_time_password;  // X-Apple-I-MD
  std::string routing_info;       // X-Apple-I-MD-RINFO
  std::string message;            // GetHeadersError
};

struct ProvisioningMessage {
  enum class Kind {
    GiveIdentifier,
    GiveStartProvisioningData,
    GiveEndProvisioningData,
    ProvisioningSuccess,
    Timeout,
    InvalidIdentifier,
    StartProvisioningError,
    EndProvisioningError,
  };
  Kind kind;
  // cpim, adi_pb or message, by kind; empty for the kinds without a field.
  std::string value;
};

std::string_view provisioning_kind_name(ProvisioningMessage::Kind kind);

// Each throws a report with a json::JsonError when the text is not the record.
AnisetteClientInfo read_client_info(std::string_view text);
AnisetteHeadersReply read_headers_reply(std::string_view text);
ProvisioningMessage read_provisioning_message(std::string_view text);

}  // namespace corvane
