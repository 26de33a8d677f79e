#include "corvane/auth/spd.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "corvane/auth/apple_account.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"

namespace corvane {
namespace {

using platform::report::Report;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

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
  const std::vector<std::uint8_t> key = hmac_sha256(session_key, "extra data key:");
  const std::vector<std::uint8_t> iv = hmac_sha256(session_key, "extra data iv:");
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) throw Report("Padding error");
  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> plain(ciphertext.size() + 16);
  int written = 0;
  int last = 0;
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + written, &last) != 1) {
    ERR_clear_error();
    throw Report("Padding error");
  }
  plain.resize(static_cast<std::size_t>(written + last));
  // The padding is checked here, in constant time over the last block.
  const std::uint8_t p = plain.back();
  unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > 16);
  for (std::size_t k = 1; k <= 16; ++k) {
    const unsigned in_pad = static_cast<unsigned>(k <= p);
    bad |= in_pad & static_cast<unsigned>(plain[plain.size() - k] != p);
  }
  if (bad != 0) throw Report("Padding error");
  plain.resize(plain.size() - p);
  return plain;
}

std::vector<std::uint8_t> decrypt_app_token(std::span<const std::uint8_t> token,
                                            std::span<const std::uint8_t> key) {
  if (token.size() < 35)
    throw Report(fmt::format("Encrypted token is too short to be valid (only {} bytes)", token.size()));
  if (!(token[0] == 'X' && token[1] == 'Y' && token[2] == 'Z'))
    throw Report(fmt::format("Encrypted token is in an unknown format: {}",
                             platform::text::lossy_utf8(token.first(3))));
  if (key.size() != 32)
    throw Report(fmt::format("Session key is not the correct length: {} bytes", key.size()));
  constexpr std::string_view target = kAppleAccountTarget;
  platform::log::debug(target, "Decrypting GCM data with key of length {} and IV of length {}", 32, 16);
  const auto iv = token.subspan(3, 16);
  const auto body = token.subspan(19, token.size() - 35);
  const auto tag = token.last(16);

  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw Report("Failed to decrypt gcm: cipher setup failed");
  }
  platform::log::debug(target, "GCM key created successfully");
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
    ERR_clear_error();
    throw Report("Failed to decrypt gcm: cipher setup failed");
  }
  platform::log::debug(target, "GCM cipher initialized successfully");
  platform::log::debug(target, "GCM nonce created successfully");
  std::vector<std::uint8_t> plain(body.size() + 16);
  int written = 0;
  int ignored = 0;
  int last = 0;
  const bool ok = EVP_DecryptUpdate(cipher.get(), nullptr, &ignored, token.data(), 3) == 1 &&
                  EVP_DecryptUpdate(cipher.get(), plain.data(), &written, body.data(),
                                    static_cast<int>(body.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                      const_cast<std::uint8_t*>(tag.data())) == 1 &&
                  EVP_DecryptFinal_ex(cipher.get(), plain.data() + written, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    throw Report("Failed to decrypt gcm: authentication tag mismatch");
  }
  plain.resize(static_cast<std::size_t>(written + last));
  platform::log::debug(target, "GCM decryption successful");
  return plain;
}

}  // namespace corvane
