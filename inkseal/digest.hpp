// SHA-1 and SHA-256 through OpenSSL, with reusable contexts for hashing many small inputs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace inkseal {

enum class DigestKind { Sha1, Sha256 };

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;

std::size_t digest_size(DigestKind kind);

// 20 bytes (SHA-1) or 32 bytes (SHA-256) of `bytes`.
std::vector<std::uint8_t> digest_bytes(DigestKind kind, std::span<const std::uint8_t> bytes);

// Holds one OpenSSL context per digest; one object per thread.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void sha1(std::span<const std::uint8_t> bytes, std::uint8_t* out);    // writes 20 bytes
  void sha256(std::span<const std::uint8_t> bytes, std::uint8_t* out);  // writes 32 bytes

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

struct FileDigests {
  std::array<std::uint8_t, kSha1Size> sha1{};
  std::array<std::uint8_t, kSha256Size> sha256{};
};

// SHA-1 and SHA-256 of bytes given in pieces; large pieces feed both digests in parallel.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update_zeros(std::size_t count);
  // Ends both digests; the object cannot be fed afterwards.
  void finish(std::array<std::uint8_t, kSha1Size>& sha1, std::array<std::uint8_t, kSha256Size>& sha256);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace inkseal
