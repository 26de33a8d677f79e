// The CMS signature (detached SignedData) over a slice's code directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "inkseal/digest.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace inkseal {

struct CodeDirectoryRef {
  std::span<const std::uint8_t> bytes;
  DigestKind kind;
};

// Produces the CMS bytes for a list of code directories, the first being the primary one.
// Implementations are shared by every worker thread of a signing run.
class CodeSigner {
 public:
  virtual ~CodeSigner() = default;
  // DER ContentInfo; throws CodeSignError (Cms, Plist).
  virtual std::vector<std::uint8_t> build_cms_signature(
      std::span<const CodeDirectoryRef> code_directories) const = 0;
};

class CmsSigner final : public CodeSigner {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Takes references on the key and certificates. Throws CodeSignError (Cms) when the key is not an
  // RSA key or does not belong to `certificate`, so that nothing gets signed with a mismatched pair.
  CmsSigner(EVP_PKEY* signing_key, X509* certificate, std::span<X509* const> chain,
            std::optional<Time> signing_time = std::chrono::system_clock::now());
  ~CmsSigner() override;
  CmsSigner(const CmsSigner&) = delete;
  CmsSigner& operator=(const CmsSigner&) = delete;

  std::vector<std::uint8_t> build_cms_signature(
      std::span<const CodeDirectoryRef> code_directories) const override;

  const std::optional<Time>& signing_time() const noexcept { return signing_time_; }

 private:
  EVP_PKEY* key_;
  std::vector<std::uint8_t> issuer_and_serial_;          // DER IssuerAndSerialNumber
  std::vector<std::vector<std::uint8_t>> certificates_;  // DER, chain first, each once
  std::optional<Time> signing_time_;
};

}  // namespace inkseal
