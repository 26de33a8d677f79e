// Decryption of the sign-in's server-provided data ("spd") and of app tokens ("et").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// AES-256-CBC with key and IV derived from the SRP session key; "Padding error" on bad input.
std::vector<std::uint8_t> decrypt_spd(std::span<const std::uint8_t> session_key,
                                      std::span<const std::uint8_t> ciphertext);

// "XYZ", a 16-byte IV, then AES-256-GCM ciphertext and its 16-byte tag, "XYZ" as the AAD.
std::vector<std::uint8_t> decrypt_app_token(std::span<const std::uint8_t> token,
                                            std::span<const std::uint8_t> key);

}  // namespace corvane
