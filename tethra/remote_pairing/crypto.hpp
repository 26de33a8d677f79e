// The primitives of remote pairing over OpenSSL: HKDF-SHA-512, ChaCha20-Poly1305, X25519 and
// Ed25519, and a byte buffer for key material that is zeroed when replaced or dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tethra::remote_pairing {

using Bytes = std::vector<std::uint8_t>;

// Key material: zeroed on destruction, on assignment over it, and by wipe().
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
  explicit Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  void wipe() noexcept;
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t> writable() noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.bytes_ == b.bytes_; }

 private:
  Bytes bytes_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// From the operating system's secure source; throws TethraError (InternalError) when it fails.
Secret random_secret(std::size_t count);

// HKDF with the digest named `digest` ("SHA512", "SHA256"); without `salt` the extraction uses
// as many zero bytes as the digest is long.
Secret hkdf(std::string_view digest, std::span<const std::uint8_t> key, std::optional<std::string_view> salt,
            std::string_view info, std::size_t length);
inline Secret hkdf_sha512(std::span<const std::uint8_t> key, std::optional<std::string_view> salt,
                          std::string_view info, std::size_t length) {
  return hkdf("SHA512", key, salt, info, length);
}

// The ciphertext followed by the 16-byte tag (pairing uses empty associated data). Throws TethraError
// RemotePairing(ChachaEncryption) when the cipher fails.
Bytes chacha_seal(const Secret& key, std::span<const std::uint8_t, 12> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated = {});
// nullopt when the ciphertext does not authenticate (or is shorter than its tag).
std::optional<Secret> chacha_open(const Secret& key, std::span<const std::uint8_t, 12> nonce,
                                  std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> associated = {});

// The nonce "\0\0\0\0" + an eight-character message label.
std::array<std::uint8_t, 12> message_nonce(std::string_view label);

// X25519: the public key of a 32-byte secret, and the shared secret with a peer's public key.
Bytes x25519_public(const Secret& secret);
// Throws TethraError (InternalError) when the peer's key gives no shared secret.
Secret x25519_shared(const Secret& secret, std::span<const std::uint8_t> peer_public);

// Ed25519 with a 32-byte private key (seed).
Bytes ed25519_public(const Secret& seed);
Bytes ed25519_sign(const Secret& seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Every byte of both is examined, whatever the earlier ones were.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tethra::remote_pairing
