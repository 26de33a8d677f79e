#include "corvane/auth/aes.hpp"

#include <memory>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "corvane/auth/apple_account.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using platform::report::Report;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void gcm_setup_failed() {
  ERR_clear_error();
  throw Report("Failed to decrypt gcm: cipher setup failed");
}

}  // namespace

std::vector<std::uint8_t> aes256_cbc_decrypt(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv,
                                             std::span<const std::uint8_t> ciphertext) {
  if (key.size() != 32 || iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0)
    throw Report("Padding error");
  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> plain(ciphertext.size() + 16);
  int written = 0;
  int last = 0;
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + written, &last) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    throw Report("Padding error");
  }
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

std::vector<std::uint8_t> aes256_gcm_decrypt(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> sealed) {
  constexpr std::string_view target = kAppleAccountTarget;
  if (key.size() != 32 || iv.empty() || sealed.size() < 16) gcm_setup_failed();
  const auto body = sealed.first(sealed.size() - 16);
  const auto tag = sealed.last(16);

  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    gcm_setup_failed();
  platform::log::debug(target, "GCM key created successfully");
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    gcm_setup_failed();
  platform::log::debug(target, "GCM cipher initialized successfully");
  platform::log::debug(target, "GCM nonce created successfully");
  std::vector<std::uint8_t> plain(body.size() + 16);
  int written = 0;
  int ignored = 0;
  int last = 0;
  const bool ok =
      (aad.empty() ||
       EVP_DecryptUpdate(cipher.get(), nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(cipher.get(), plain.data(), &written, body.data(), static_cast<int>(body.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) ==
          1 &&
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + written, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    throw Report("Failed to decrypt gcm: authentication tag mismatch");
  }
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace corvane
