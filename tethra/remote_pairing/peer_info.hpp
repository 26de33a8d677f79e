// The phone's description of itself in the last message of pair-setup.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"
#include "tethra/remote_pairing/crypto.hpp"
#include "tethra/remote_pairing/tlv.hpp"

namespace tethra::remote_pairing {

struct PeerDeviceInfo {
  std::string account_id;
  Secret alt_irk;  // 16 bytes
  std::string model;
  std::string name;
  std::string remotepairing_udid;
};

// Every failure is TethraError UnexpectedResponse.
PeerDeviceInfo parse_pair_record_response(std::span<const TLV8Entry> entries);
PeerDeviceInfo peer_device_info_from_dictionary(const platform::plist::Dictionary& dictionary);
std::string required_string_field(const platform::plist::Dictionary& dictionary, std::string_view key);

}  // namespace tethra::remote_pairing
