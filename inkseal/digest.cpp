#include "inkseal/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "inkseal/error.hpp"

namespace inkseal {
namespace {

// Fetched once: an explicit fetch avoids the per-call lookup of the implicit digests.
const EVP_MD* fetched(DigestKind kind) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = kind == DigestKind::Sha1 ? sha1 : sha256;
  if (md == nullptr) {
    ERR_clear_error();
    throw CodeSignError::cms("the SHA digests are not available from OpenSSL");
  }
  return md;
}

void run(EVP_MD_CTX* context, DigestKind kind, std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(context, fetched(kind), nullptr) != 1 ||
      EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context, out, &length) != 1) {
    ERR_clear_error();
    throw CodeSignError::cms("digest computation failed");
  }
}

}  // namespace

std::size_t digest_size(DigestKind kind) {
  return kind == DigestKind::Sha1 ? kSha1Size : kSha256Size;
}

struct Hasher::Contexts {
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  ~Contexts() {
    EVP_MD_CTX_free(sha1);
    EVP_MD_CTX_free(sha256);
  }
};

Hasher::Hasher() : contexts_(std::make_unique<Contexts>()) {
  if (contexts_->sha1 == nullptr || contexts_->sha256 == nullptr) throw std::bad_alloc();
}

Hasher::~Hasher() = default;

void Hasher::sha1(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  run(contexts_->sha1, DigestKind::Sha1, bytes, out);
}

void Hasher::sha256(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  run(contexts_->sha256, DigestKind::Sha256, bytes, out);
}

std::vector<std::uint8_t> digest_bytes(DigestKind kind, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(digest_size(kind));
  Hasher hasher;
  if (kind == DigestKind::Sha1) {
    hasher.sha1(bytes, out.data());
  } else {
    hasher.sha256(bytes, out.data());
  }
  return out;
}

}  // namespace inkseal
