// What the special apps are given while their bundle is prepared: the app group, the signing
// certificate as a PKCS#12 archive, AltStore's encrypted pairing file and UDID, and LiveContainer's
// keychain groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/sideload/application.hpp"
#include "corvane/sideload/cert_identity.hpp"
#include "platform/plist/value.hpp"

namespace corvane::sideload {

// A nested bundle signed under a profile of its own.
struct ExtensionProfile {
  std::string bundle_id;
  std::vector<std::uint8_t> profile;  // the profile file as downloaded
  platform::plist::Dictionary entitlements;
};

// Info.plist changes stay in memory; the archive and the pairing file are written at once.
// Throws platform::report::Report.
void add_special_app_extras(Bundle& main_bundle, std::optional<SpecialApp> special, std::string_view group_id,
                            const CertificateIdentity& identity,
                            std::optional<std::span<const std::uint8_t>> pairing_file,
                            std::optional<std::string_view> device_udid);

// 128 groups "<team>.com.kdt.livecontainer.shared" and ".1" to ".127" into the main entitlements
// and those of the first profile whose bundle id ends in "LiveProcess".
void add_livecontainer_keychain_groups(platform::plist::Dictionary& entitlements,
                                       std::vector<ExtensionProfile>& profiles, std::string_view team_id);

// 12-byte nonce, then AES-256-GCM ciphertext and tag under SHA-256 of the machine id.
std::vector<std::uint8_t> encrypt_pairing_file(std::span<const std::uint8_t> pairing_file,
                                               std::string_view machine_id);

}  // namespace corvane::sideload
