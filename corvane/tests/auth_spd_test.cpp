// Ciphertexts are made here with OpenSSL's EVP interface directly, independent of the code
// under test.
#include "corvane/auth/spd.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "corvane/tests/failure.hpp"
#include "platform/report/report.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SHA-256 gives 32 bytes, which is just the key size AES-256 needs.
Bytes hmac(const Bytes& key, std::string_view text) {
  Bytes out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  return out;
}

// Raw AES-256-CBC of whole blocks (the padding is the caller's).
Bytes cbc(const Bytes& session_key, const Bytes& plain) {
  // Key and IV both come from the session key and differ only in the label. The IV buffer holds 32
  // bytes, of which CBC reads the first 16.
  const Bytes key = hmac(session_key, "extra data key:");
  const Bytes iv = hmac(session_key, "extra data iv:");
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  // With OpenSSL's padding off, the tests can encrypt blocks whose padding is wrong. The input
  // must then be a multiple of 16 bytes, and the update call writes all of it, so no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(context, 0);
  Bytes out(plain.size());
  int written = 0;
  EVP_EncryptUpdate(context, out.data(), &written, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(context);
  return out;
}

// Builds a token as 3 bytes XYZ, the IV, the ciphertext and a 16-byte tag. XYZ is authenticated
// but not encrypted.
Bytes gcm_token(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The cipher is set first without key or IV, because the IV length has to be changed from GCM's
  // default of 12 bytes before the IV is handed over.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), iv.data());
  int written = 0;
  const Bytes tag_bytes = {'X', 'Y', 'Z'};
  // A null output buffer marks the input as additional authenticated data.
  EVP_EncryptUpdate(context, nullptr, &written, tag_bytes.data(), 3);
  Bytes body(plain.size());
  EVP_EncryptUpdate(context, body.data(), &written, plain.data(), static_cast<int>(plain.size()));
  // The final call adds no ciphertext in GCM but completes the tag, so it must come before the tag
  // is fetched.
  EVP_EncryptFinal_ex(context, nullptr, &written);
  Bytes tag(16);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(context);
  Bytes token;
  const Bytes* parts[] = {&tag_bytes, &iv, &body, &tag};
  for (const Bytes* part : parts)
    for (std::uint8_t byte : *part) token.push_back(byte);
  return token;
}

TEST(DecryptSpd, RemovesValidPaddingAndRefusesTheRest) {
  const Bytes session(32, 0x42);
  Bytes message(20, 'm');
  Bytes padded = message;
  // 20 message bytes need 12 more to fill two blocks, and each of the added bytes holds the value
  // 12.
  padded.resize(32, 12);
  EXPECT_EQ(decrypt_spd(session, cbc(session, padded)), message);
  // A block made up of padding alone is valid and leaves an empty message.
  EXPECT_EQ(decrypt_spd(session, cbc(session, Bytes(16, 16))), Bytes{});

  struct Case {
    std::string_view name;
    Bytes ciphertext;
  };
  Bytes bad_run(16, 'x');
  // The last byte claims three padding bytes, but the middle one is 2, so checking the last byte
  // alone would not catch it.
  bad_run[13] = 3, bad_run[14] = 2, bad_run[15] = 3;
  const Case cases[] = {
      {"last byte 17", cbc(session, Bytes(16, 17))},
      {"last byte 0", cbc(session, Bytes(16, 0))},
      {"padding bytes differ", cbc(session, bad_run)},
      {"15 bytes", Bytes(15, 1)},
      {"no bytes", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { decrypt_spd(session, c.ciphertext); }), "Padding error");
  }
}

TEST(DecryptAppToken, ChecksFormatKeyAndTag) {
  const Bytes key(32, 0x11);
  const Bytes iv(16, 0x22);
  const Bytes plain = {'<', 'p', 'l', 'i', 's', 't', '/', '>'};
  const Bytes token = gcm_token(key, iv, plain);
  EXPECT_EQ(decrypt_app_token(token, key), plain);
  // With nothing to encrypt the token is 3 + 16 + 16 = 35 bytes, the shortest one accepted.
  EXPECT_EQ(decrypt_app_token(gcm_token(key, iv, {}), key), Bytes{});

  Bytes abc = token;
  abc[0] = 'A', abc[1] = 'B', abc[2] = 'C';
  Bytes invalid_utf8 = token;
  invalid_utf8[0] = 0xFF;
  // One byte below that minimum, so the length check has to refuse it before the format is looked
  // at.
  Bytes short_token(34, 'X');
  const Bytes short_key(16, 0x11);
  EXPECT_EQ(failure([&] { decrypt_app_token(short_token, key); }),
            "Encrypted token is too short to be valid (only 34 bytes)");
  EXPECT_EQ(failure([&] { decrypt_app_token(abc, key); }), "Encrypted token is in an unknown format: ABC");
  // 0xFF cannot occur in UTF-8, so the message shows U+FFFD, the bytes EF BF BD, in its place.
  EXPECT_EQ(failure([&] { decrypt_app_token(invalid_utf8, key); }),
            "Encrypted token is in an unknown format: \xEF\xBF\xBDYZ");
  EXPECT_EQ(failure([&] { decrypt_app_token(token, short_key); }),
            "Session key is not the correct length: 16 bytes");
  // Offset 3 is the first IV byte, 19 the first ciphertext byte, and the last one belongs to the
  // tag. One flipped bit in any of these parts must make authentication fail.
  for (std::size_t at : {std::size_t{3}, std::size_t{19}, token.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes tampered = token;
    tampered[at] ^= 0x01;
    // Only the start of the message is compared; rfind with position 0 tests for a prefix.
    EXPECT_EQ(failure([&] { decrypt_app_token(tampered, key); }).rfind("Failed to decrypt gcm: ", 0), 0u);
  }
}

}  // namespace
}  // namespace corvane
