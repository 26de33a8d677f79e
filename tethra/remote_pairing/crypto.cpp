/*
 * Wraps the OpenSSL primitives that remote pairing needs: random bytes, HKDF, ChaCha20-Poly1305,
 * X25519 and Ed25519. Secret values travel in Secret, which overwrites its old bytes on
 * assignment. Failures to produce a result throw TethraError with OpenSSL's error texts, while
 * chacha_open and ed25519_verify, which judge input from elsewhere, answer with nullopt or false.
 * Both ways empty the thread's OpenSSL error queue, so that a later failure does not report stale
 * errors.
 */
#include "tethra/remote_pairing/crypto.hpp"

#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "tethra/error.hpp"

namespace tethra::remote_pairing {

namespace {

// These deleters let unique_ptr own the OpenSSL objects, so they are also freed when a later step
// throws.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The queue's texts after a failed call, cleared for the next caller.
std::string openssl_failure(std::string_view what) {
  std::string text(what);
  // ERR_get_error removes the oldest entry at each call and returns 0 once the queue is empty.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// Must run right after the failed call, since other OpenSSL calls in between could change the
// queue.
[[noreturn]] void fail(std::string_view what) {
  throw TethraError::internal_error(openssl_failure(what));
}

// Length of the Poly1305 tag, which chacha_seal appends to the ciphertext and chacha_open expects
// at its end.
constexpr std::size_t kTagSize = 16;

// `type` selects X25519 or Ed25519. Both take exactly 32 raw bytes; OpenSSL refuses another
// length, which ends in a throw.
Pkey private_key(int type, const Secret& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.bytes().data(), raw.size()));
  if (!key) fail("raw private key refused");
  return key;
}

Bytes raw_public(const EVP_PKEY* key) {
  Bytes out(32);
  // Goes in as the room available and comes back as the length written; public keys of both types
  // have 32 bytes.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != out.size()) fail("no public key");
  return out;
}

}  // namespace

Secret& Secret::operator=(const Secret& other) {
  // Without this test, self-assignment would wipe the very bytes it is about to copy.
  if (this != &other) {
    // Wiped before the assignment, because the vector may release its old buffer, and the old key
    // would stay behind in freed memory.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // A moved-from vector has no guaranteed content; this leaves `other` definitely empty.
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. It must precede clear(), which sets the size to 0.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Secret random_secret(std::size_t count) {
  Secret secret{Bytes(count)};
  // A count of 0 gives an empty Secret without asking the generator.
  if (count > 0 && RAND_priv_bytes(secret.writable().data(), static_cast<int>(count)) != 1)
    fail("the secure random source failed");
  return secret;
}

Secret hkdf(std::string_view digest_name, std::span<const std::uint8_t> key,
            std::optional<std::string_view> salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) fail("HKDF context");
  // OpenSSL wants a writable, NUL-terminated name, which a string_view does not promise. The
  // parameters keep pointers, not copies, so this string must live until EVP_KDF_derive returns.
  std::string digest(digest_name);
  // Room for digest, key, salt, info and the end mark. Without a salt only four entries are used,
  // and the end mark moves up by one.
  OSSL_PARAM params[5];
  int at = 0;
  params[at++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0);
  // The const_cast only satisfies the constructor's signature; the derivation reads these inputs
  // and does not write them.
  params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                   key.size());
  if (salt)
    params[at++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt->data()), salt->size());
  params[at++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[at] = OSSL_PARAM_construct_end();
  Secret out{Bytes(length)};
  if (EVP_KDF_derive(context.get(), out.writable().data(), length, params) != 1)
    fail("HKDF derivation failed");
  return out;
}

// The result is the ciphertext followed by the tag: 100 bytes of plaintext give 116, with the tag
// at offset 100. A nonce must not be used twice with the same key for different messages, or both
// secrecy and authentication are lost.
Bytes chacha_seal(const Secret& key, std::span<const std::uint8_t, 12> nonce,
                  std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associated) {
  const auto refuse = [](std::string_view what) {
    throw TethraError::remote_pairing(RemotePairingError::chacha_encryption(openssl_failure(what)));
  };
  if (key.size() != 32) refuse("the key is not 32 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  // The associated-data step also writes this, but the plaintext step sets it anew before it
  // serves as the offset for the final call.
  int written = 0;
  int final_written = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1 ||
      (!associated.empty() && EVP_EncryptUpdate(context.get(), nullptr, &written, associated.data(),
                                                static_cast<int>(associated.size())) != 1) ||
      EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1)
    refuse("encryption failed");
  return out;
}

std::optional<Secret> chacha_open(const Secret& key, std::span<const std::uint8_t, 12> nonce,
                                  std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t> associated) {
  // Anything shorter than a tag cannot be a sealed message; exactly 16 bytes is a sealed empty one
  // and can open to an empty Secret.
  if (key.size() != 32 || sealed.size() < kTagSize) return std::nullopt;
  const std::size_t length = sealed.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  Secret out{Bytes(length)};
  auto* plain = out.writable().data();
  int written = 0;
  int final_written = 0;
  // Copied out because the control call takes a non-const pointer. The tag must be set before
  // EVP_DecryptFinal_ex, which does the comparison.
  std::uint8_t tag[kTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag);
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) == 1 &&
      (associated.empty() || EVP_DecryptUpdate(context.get(), nullptr, &written, associated.data(),
                                               static_cast<int>(associated.size())) == 1) &&
      EVP_DecryptUpdate(context.get(), plain, &written, sealed.data(), static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain + written, &final_written) == 1;
  ERR_clear_error();
  // By now `out` may hold decrypted bytes whose tag did not match, so they must not be returned.
  // The caller cannot tell a wrong key from altered data.
  if (!ok) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 12> message_nonce(std::string_view label) {
  std::array<std::uint8_t, 12> nonce{};
  // The first four bytes stay zero and up to eight label bytes follow: "abc" fills bytes 4 to 6.
  // Labels that agree in their first eight bytes give the same nonce.
  for (std::size_t i = 0; i < 8 && i < label.size(); ++i) nonce[4 + i] = static_cast<std::uint8_t>(label[i]);
  return nonce;
}

Bytes x25519_public(const Secret& secret) {
  // The temporary key lives until the end of the full expression, so the raw pointer stays valid
  // throughout raw_public.
  return raw_public(private_key(EVP_PKEY_X25519, secret).get());
}

Secret x25519_shared(const Secret& secret, std::span<const std::uint8_t> peer_public) {
  const Pkey own = private_key(EVP_PKEY_X25519, secret);
  // A peer key of the wrong length is refused here, before the agreement starts.
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) fail("the phone's X25519 key is refused");
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  Secret out{Bytes(32)};
  std::size_t size = out.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), out.writable().data(), &size) != 1 || size != 32)
    fail("X25519 key agreement failed");
  return out;
}

Bytes ed25519_public(const Secret& seed) {
  return raw_public(private_key(EVP_PKEY_ED25519, seed).get());
}

Bytes ed25519_sign(const Secret& seed, std::span<const std::uint8_t> message) {
  const Pkey key = private_key(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t size = signature.size();
  // The digest is left null because Ed25519 does its own hashing, and the message must be passed
  // in one call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != 64)
    fail("Ed25519 signing failed");
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // A malformed key leaves this null and makes the result false, the same answer as for a wrong
  // signature.
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  const bool ok =
      key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) ==
          1;
  ERR_clear_error();
  return ok;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Lengths are not hidden: a mismatch returns at once. Only the content comparison takes time
  // independent of where the bytes differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tethra::remote_pairing
