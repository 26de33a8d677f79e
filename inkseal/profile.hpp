// Reading a provisioning profile: a CMS SignedData whose content is an XML property list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"

namespace inkseal {

struct EmbeddedProfile {
  platform::plist::Dictionary embedded_plist;
  std::string team_identifier;
  platform::plist::Dictionary entitlements;
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, in the set's order
};

// The profile's signature is not verified. Throws CodeSignError (ProvisioningProfile, Plist).
EmbeddedProfile parse_provisioning_profile(std::span<const std::uint8_t> bytes);

}  // namespace inkseal
