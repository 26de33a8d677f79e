/*
 * Computes SHA-1 and SHA-256 through OpenSSL in two ways. Hasher restarts a context for each input
 * and gives one digest per call, while StreamDigest starts both digests once, takes the data in
 * pieces and ends them together in finish. Both share the digest objects fetched on first use, and
 * OpenSSL failures surface as CodeSignError, or std::bad_alloc when a context cannot be created.
 */
#include "inkseal/digest.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "inkseal/error.hpp"
#include "inkseal/parallel.hpp"

namespace inkseal {
namespace {

// Fetched once: an explicit fetch avoids the per-call lookup of the implicit digests.
const EVP_MD* fetched(DigestKind kind) {
  // Static initialisation runs once even with several threads. A failed fetch is remembered too,
  // so each later request for that digest throws again.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = kind == DigestKind::Sha1 ? sha1 : sha256;
  if (md == nullptr) {
    // Empties this thread's error queue, so that these entries do not turn up in the text of a
    // later, unrelated OpenSSL failure.
    ERR_clear_error();
    throw CodeSignError::cms("the SHA digests are not available from OpenSSL");
  }
  return md;
}

// Initialising on every call resets the context, which is what lets one context serve many inputs.
// `out` must have room for the full digest of `kind`.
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
  // contexts_ is already built at this point, so throwing still frees whichever context was
  // created; EVP_MD_CTX_free accepts null.
  if (contexts_->sha1 == nullptr || contexts_->sha256 == nullptr) throw std::bad_alloc();
}

// Defined here because the header only declares Contexts, and unique_ptr needs the complete type
// to delete it.
Hasher::~Hasher() = default;

void Hasher::sha1(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  run(contexts_->sha1, DigestKind::Sha1, bytes, out);
}

void Hasher::sha256(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  run(contexts_->sha256, DigestKind::Sha256, bytes, out);
}

namespace {

void update_or_throw(EVP_MD_CTX* context, std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) {
    ERR_clear_error();
    throw CodeSignError::cms("digest computation failed");
  }
}

// Below this a second task costs more than it saves.
constexpr std::size_t kParallelUpdate = 1 << 20;

}  // namespace

struct StreamDigest::Contexts {
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  ~Contexts() {
    EVP_MD_CTX_free(sha1);
    EVP_MD_CTX_free(sha256);
  }
};

StreamDigest::StreamDigest() : contexts_(std::make_unique<Contexts>()) {
  if (contexts_->sha1 == nullptr || contexts_->sha256 == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(contexts_->sha1, fetched(DigestKind::Sha1), nullptr) != 1 ||
      EVP_DigestInit_ex2(contexts_->sha256, fetched(DigestKind::Sha256), nullptr) != 1) {
    ERR_clear_error();
    throw CodeSignError::cms("digest computation failed");
  }
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::update(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kParallelUpdate) {
    update_or_throw(contexts_->sha1, bytes);
    update_or_throw(contexts_->sha256, bytes);
    return;
  }
  // Each task touches only its own context, and both read the same bytes.
  parallel_both([&] { update_or_throw(contexts_->sha1, bytes); },
                [&] { update_or_throw(contexts_->sha256, bytes); });
}

// Feeds zeros from one shared 64 KiB block: 150000 becomes 65536, 65536 and 18928. These pieces
// stay below kParallelUpdate, so they are hashed one digest after the other.
void StreamDigest::update_zeros(std::size_t count) {
  static const std::vector<std::uint8_t> zeros(1 << 16, 0);
  while (count > 0) {
    const std::size_t size = std::min(count, zeros.size());
    update({zeros.data(), size});
    count -= size;
  }
}

void StreamDigest::finish(std::array<std::uint8_t, kSha1Size>& sha1,
                          std::array<std::uint8_t, kSha256Size>& sha256) {
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(contexts_->sha1, sha1.data(), &length) != 1 ||
      EVP_DigestFinal_ex(contexts_->sha256, sha256.data(), &length) != 1) {
    ERR_clear_error();
    throw CodeSignError::cms("digest computation failed");
  }
}

// Creates a Hasher, and so two contexts, on every call; for many small inputs a kept Hasher avoids
// that.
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
