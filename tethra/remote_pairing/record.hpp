// RPPairing: what the host keeps after pairing remotely with a phone, its Ed25519 identity for that
// pairing, an identifier fixed by the pairing host name, and the phone's alternate
// identity-resolving key once pair-setup has finished.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"
#include "tethra/remote_pairing/crypto.hpp"

namespace tethra::remote_pairing {

// The version-3 (MD5) name-based UUID of `name` in the DNS namespace, lower-case and hyphenated.
std::string uuid_v3_dns(std::span<const std::uint8_t> name);

class RPPairing {
 public:
  // A new key pair from the secure random source; the identifier from the host name.
  explicit RPPairing(std::span<const std::uint8_t> name);

  // A new key pair; alt_irk becomes absent and the identifier stays.
  void regenerate_keys();

  const std::string& identifier() const noexcept { return identifier_; }
  const Bytes& public_key() const noexcept { return public_key_; }
  const Secret& private_key() const noexcept { return private_key_; }
  const std::optional<Secret>& alt_irk() const noexcept { return alt_irk_; }
  void set_alt_irk(Secret key) { alt_irk_ = std::move(key); }

  // {"public_key", "private_key", "identifier", "alt_irk" when present}, in that order.
  platform::plist::Value to_value() const;
  // That dictionary as an XML property list.
  std::vector<std::uint8_t> to_bytes() const;

 private:
  std::string identifier_;
  Secret private_key_;
  Bytes public_key_;
  std::optional<Secret> alt_irk_;
};

}  // namespace tethra::remote_pairing
