/*
 * Decrypts the two kinds of data the sign-in returns. The server-provided data uses AES-256-CBC
 * with a key and an IV that are both derived from the session key, and its padding is checked and
 * removed here. An app token carries its own IV and is opened with AES-256-GCM after its length,
 * prefix and key size have been checked.
 */
#include "corvane/auth/spd.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "corvane/auth/aes.hpp"
#include "corvane/auth/apple_account.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"

namespace corvane {
namespace {

using platform::report::Report;

// Wipes a derived key when it goes out of scope, also on a failure.
struct Wipe {
  // A reference, so the vector must be declared before its Wipe: locals are destroyed in reverse
  // order, and the bytes are cleared while the vector still exists.
  std::vector<std::uint8_t>& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::string_view text) {
  std::vector<std::uint8_t> out(32);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
           &length) == nullptr) {
    ERR_clear_error();
    throw Report("HMAC failed");
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> decrypt_spd(std::span<const std::uint8_t> session_key,
                                      std::span<const std::uint8_t> ciphertext) {
  std::vector<std::uint8_t> key = hmac_sha256(session_key, "extra data key:");
  const Wipe wipe_key{key};
  std::vector<std::uint8_t> iv = hmac_sha256(session_key, "extra data iv:");
  // HMAC-SHA256 gives 32 bytes, but CBC takes an IV of one 16-byte block, so the first half is
  // used.
  iv.resize(16);
  std::vector<std::uint8_t> plain = aes256_cbc_decrypt(key, iv, ciphertext);
  // The padding is checked here, in constant time over the last block.
  const std::uint8_t p = plain.back();
  unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > 16);
  // All 16 bytes are visited whatever p is, and in_pad masks out those before the padding. With p
  // = 3 just the last three bytes must equal 3; a 32-byte plaintext then shrinks to 29.
  for (std::size_t k = 1; k <= 16; ++k) {
    const unsigned in_pad = static_cast<unsigned>(k <= p);
    bad |= in_pad & static_cast<unsigned>(plain[plain.size() - k] != p);
  }
  if (bad != 0) {
    // The rejected plaintext is cleared before the throw, as the vector's destructor would free it
    // without wiping.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw Report("Padding error");
  }
  plain.resize(plain.size() - p);
  return plain;
}

std::vector<std::uint8_t> decrypt_app_token(std::span<const std::uint8_t> token,
                                            std::span<const std::uint8_t> key) {
  // 35 is the 3-byte prefix, the 16-byte IV and the 16-byte tag around an empty ciphertext. This
  // check comes first because the indexing and subspans below rely on it.
  if (token.size() < 35)
    throw Report(fmt::format("Encrypted token is too short to be valid (only {} bytes)", token.size()));
  if (!(token[0] == 'X' && token[1] == 'Y' && token[2] == 'Z'))
    throw Report(fmt::format("Encrypted token is in an unknown format: {}",
                             platform::text::lossy_utf8(token.first(3))));
  if (key.size() != 32)
    throw Report(fmt::format("Session key is not the correct length: {} bytes", key.size()));
  constexpr std::string_view target = kAppleAccountTarget;
  platform::log::debug(target, "Decrypting GCM data with key of length {} and IV of length {}", 32, 16);
  // In a 100-byte token, bytes 3 to 18 are the IV and the 81 bytes from 19 on are 65 of ciphertext
  // and the tag. The prefix is passed as additional data, so it is authenticated too.
  std::vector<std::uint8_t> plain =
      aes256_gcm_decrypt(key, token.subspan(3, 16), token.first(3), token.subspan(19));
  platform::log::debug(target, "GCM decryption successful");
  return plain;
}

}  // namespace corvane
