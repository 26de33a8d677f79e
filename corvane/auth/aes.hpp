// The two AES modes of the sign-in's encrypted replies, over OpenSSL.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// AES-256-CBC decryption of whole blocks; the padding stays for the caller to check.
// Throws "Padding error" for a key other than 32 bytes, an IV other than 16, or a length that
// is 0 or not a multiple of 16.
std::vector<std::uint8_t> aes256_cbc_decrypt(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv,
                                             std::span<const std::uint8_t> ciphertext);

// AES-256-GCM decryption with an IV of any non-zero length and a 16-byte tag that follows the
// ciphertext in `sealed`. Throws "Failed to decrypt gcm: ..." when setup fails or the tag does
// not verify; no plaintext is given out then.
std::vector<std::uint8_t> aes256_gcm_decrypt(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> sealed);

}  // namespace corvane
