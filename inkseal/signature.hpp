// The embedded signature of one Mach-O slice: code directories, requirements, entitlements, CMS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inkseal/cms.hpp"
#include "inkseal/digest.hpp"
#include "platform/plist/value.hpp"

namespace inkseal {

struct SignatureInputs {
  std::string identifier;
  std::string team_id;
  std::span<const std::uint8_t> data;  // the slice with its signature space reserved
  std::uint64_t code_limit = 0;        // leading bytes of `data` that are hashed
  std::uint64_t exec_seg_base = 0;
  std::uint64_t exec_seg_limit = 0;
  std::uint64_t exec_seg_flags = 0;
  bool main_binary = false;
  std::span<const std::uint8_t> requirements;
  std::span<const std::uint8_t> entitlements;
  std::optional<std::span<const std::uint8_t>> der_entitlements;
  std::optional<std::span<const std::uint8_t>> info_plist;
  std::optional<std::span<const std::uint8_t>> code_resources;
};

// SHA-256 then SHA-1 of one page.
struct PageHash {
  std::uint8_t sha256[32];
  std::uint8_t sha1[20];
};

inline constexpr std::size_t kPagesPerChunk = 64;

// Magic, length 12, no requirements.
std::vector<std::uint8_t> requirements_blob();

// The SuperBlob. Throws CodeSignError: MachO ("<memory>"), Cms and Plist from the signer, or
// SignatureTooLarge when only the CMS blob exceeds `cms_reservation`.
std::vector<std::uint8_t> build_signature(const SignatureInputs& inputs, const CodeSigner* signer,
                                          std::uint64_t cms_reservation);
// The same with the page hashes of `inputs` already computed (hash_pages), so that they can be made
// before the sealed files are known.
std::vector<std::uint8_t> build_signature(const SignatureInputs& inputs, std::span<const PageHash> pages,
                                          const CodeSigner* signer, std::uint64_t cms_reservation);
std::vector<std::uint8_t> build_code_directory(const SignatureInputs& inputs, DigestKind kind,
                                               std::span<const PageHash> pages);
// Fills the records of chunk `chunk` (up to 64 pages); `out` holds the chunk's records.
void hash_page_chunk(std::span<const std::uint8_t> data, std::uint64_t code_limit, std::size_t chunk,
                     std::span<PageHash> out, Hasher& hasher);
// All page hashes one page after the other on the calling thread: the oracle of the parallel path.
std::vector<PageHash> hash_pages_sequential(std::span<const std::uint8_t> data, std::uint64_t code_limit);
// `hashed`, when given, hears of each byte range [from, to) once its pages are hashed, on the
// worker that hashed them.
using HashedRange = std::function<void(std::uint64_t from, std::uint64_t to)>;
std::vector<PageHash> hash_pages(std::span<const std::uint8_t> data, std::uint64_t code_limit,
                                 const HashedRange& hashed = {});
std::uint64_t exec_segment_flags(const platform::plist::Dictionary& entitlements, bool main_binary);
// Throws SignatureTooLarge {8 + CMS length, reservation} when the wrapper does not fit.
std::vector<std::uint8_t> wrap_cms_blob(std::span<const std::uint8_t> cms, std::uint64_t cms_reservation);

}  // namespace inkseal
