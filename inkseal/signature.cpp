/*
 * Builds the signature embedded in one Mach-O slice. The bytes up to the code limit are hashed
 * page by page with both SHA-256 and SHA-1, and each digest kind gets its own code directory
 * holding the page hashes after the hashes of the requirements, entitlements and other sealed
 * blobs. A signer, when given, then signs the two finished directories, and all blobs are gathered
 * behind one index. Page hashes depend only on the data and the code limit, so they can be
 * computed early and handed in.
 */
#include "inkseal/signature.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "inkseal/bytes.hpp"
#include "inkseal/error.hpp"
#include "inkseal/parallel.hpp"
#include "inkseal/wire.hpp"

namespace inkseal {
namespace {

constexpr std::string_view kMemory = "<memory>";
// Below this much code the pool costs more than it saves.
constexpr std::uint64_t kParallelPageThreshold = 0x7000;
// Compared with ">", so eight pages are the fewest that make build_signature build the two
// directories side by side.
constexpr std::size_t kParallelDirectoryPages = 7;
// From 65536 bytes on, the resource document alone is reason enough to go parallel, since each
// directory hashes it once.
constexpr std::size_t kParallelDirectoryResources = 65535;

// Rounds up: one byte past a full page adds a page, and a code limit of 0 gives none.
std::size_t page_count(std::uint64_t code_limit) {
  return static_cast<std::size_t>((code_limit + wire::kPageSize - 1) / wire::kPageSize);
}

// The last page is hashed at its real length, without padding. `page` must be below page_count and
// the code limit within `data`, or the subtraction and subspan go out of range.
void hash_page(std::span<const std::uint8_t> data, std::uint64_t code_limit, std::size_t page, PageHash& out,
               Hasher& hasher) {
  const std::uint64_t start = static_cast<std::uint64_t>(page) * wire::kPageSize;
  const std::uint64_t end = std::min<std::uint64_t>(start + wire::kPageSize, code_limit);
  const auto bytes = data.subspan(start, end - start);
  hasher.sha256(bytes, out.sha256);
  hasher.sha1(bytes, out.sha1);
}

// An absent blob leaves its slot as zeros, while a present but empty one is hashed as empty input;
// the two give different slots.
void append_digest(std::vector<std::uint8_t>& out, DigestKind kind,
                   std::optional<std::span<const std::uint8_t>> bytes, Hasher& hasher) {
  const std::size_t size = digest_size(kind);
  const std::size_t at = out.size();
  // The buffer grows before its address is taken, because resize may move it.
  out.resize(at + size, 0);
  if (!bytes) return;
  if (kind == DigestKind::Sha1) {
    hasher.sha1(*bytes, out.data() + at);
  } else {
    hasher.sha256(*bytes, out.data() + at);
  }
}

}  // namespace

std::vector<std::uint8_t> requirements_blob() {
  std::vector<std::uint8_t> blob;
  append_be32(blob, wire::kRequirementsMagic);
  append_be32(blob, 12);
  append_be32(blob, 0);
  return blob;
}

// A bit is set only by a boolean true: a key that is absent, false or of another type adds
// nothing. Two keys share the allow-unsigned bit, so either one is enough.
std::uint64_t exec_segment_flags(const platform::plist::Dictionary& entitlements, bool main_binary) {
  struct Flag {
    std::string_view key;
    std::uint64_t bit;
  };
  static constexpr Flag kFlags[] = {
      {"get-task-allow", wire::kExecSegAllowUnsigned},
      {"run-unsigned-code", wire::kExecSegAllowUnsigned},
      {"com.apple.private.cs.debugger", wire::kExecSegDebugger},
      {"dynamic-codesigning", wire::kExecSegJit},
      {"com.apple.private.skip-library-validation", wire::kExecSegSkipLibraryValidation},
      {"com.apple.private.amfi.can-load-cdhash", wire::kExecSegCanLoadCdhash},
      {"com.apple.private.amfi.can-execute-cdhash", wire::kExecSegCanExecuteCdhash},
  };
  std::uint64_t flags = main_binary ? wire::kExecSegMainBinary : 0;
  for (const Flag& flag : kFlags) {
    const auto* value = entitlements.find(flag.key);
    const bool* set = value != nullptr ? value->as_bool() : nullptr;
    if (set != nullptr && *set) flags |= flag.bit;
  }
  return flags;
}

// Chunk 2 covers pages 128 to 191, with page 128 in out[0]. Filling stops at the end of `out`, at
// 64 records or at the last page, whichever comes first.
void hash_page_chunk(std::span<const std::uint8_t> data, std::uint64_t code_limit, std::size_t chunk,
                     std::span<PageHash> out, Hasher& hasher) {
  const std::size_t pages = page_count(code_limit);
  for (std::size_t j = 0; j < out.size() && j < kPagesPerChunk; ++j) {
    const std::size_t page = chunk * kPagesPerChunk + j;
    if (page >= pages) break;
    hash_page(data, code_limit, page, out[j], hasher);
  }
}

std::vector<PageHash> hash_pages_sequential(std::span<const std::uint8_t> data, std::uint64_t code_limit) {
  std::vector<PageHash> pages(page_count(code_limit));
  Hasher hasher;
  for (std::size_t page = 0; page < pages.size(); ++page)
    hash_page(data, code_limit, page, pages[page], hasher);
  return pages;
}

// Each record has a place fixed by its page number and is written by one range, so the result does
// not depend on how the work is split.
std::vector<PageHash> hash_pages(std::span<const std::uint8_t> data, std::uint64_t code_limit,
                                 const HashedRange& hashed) {
  if (code_limit <= kParallelPageThreshold) return hash_pages_sequential(data, code_limit);
  std::vector<PageHash> pages(page_count(code_limit));
  // 130 pages make (130 + 63) / 64 = 3 chunks, of 64, 64 and 2 pages.
  const std::size_t chunks = (pages.size() + kPagesPerChunk - 1) / kPagesPerChunk;
  // No exception may leave a body, and no cancellation may enter (see parallel.hpp); each range
  // keeps its own failure.
  std::vector<std::exception_ptr> errors(chunks);
  // An isolated context is not bound to a caller's group, so a cancellation there cannot skip
  // ranges and leave records unfilled.
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks),
      [&](const tbb::blocked_range<std::size_t>& range) {
        try {
          // One hasher per range, so no hashing state is shared between workers.
          Hasher hasher;
          for (std::size_t chunk = range.begin(); chunk != range.end(); ++chunk) {
            const std::size_t first = chunk * kPagesPerChunk;
            const std::size_t count = std::min(kPagesPerChunk, pages.size() - first);
            hash_page_chunk(data, code_limit, chunk, std::span<PageHash>(pages).subspan(first, count),
                            hasher);
          }
          // Once per range: giving pages back interrupts every core that ran this process.
          if (hashed) {
            // Widened before multiplying, to keep the product in 64 bits. The end is cut to the
            // code limit because the last chunk is seldom full.
            const std::uint64_t from = std::uint64_t{range.begin()} * kPagesPerChunk * wire::kPageSize;
            const std::uint64_t to = std::uint64_t{range.end()} * kPagesPerChunk * wire::kPageSize;
            hashed(from, std::min(to, code_limit));
          }
        } catch (...) {
          // Ranges do not overlap, so each first chunk belongs to one worker and the slot needs no
          // lock. The rest of this range is skipped; the others run on.
          errors[range.begin()] = std::current_exception();
        }
      },
      context);
  // Scanned by position, so when several ranges fail the lowest one's error is thrown, whichever
  // failed first in time.
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  return pages;
}

// The layout is an 88-byte header, the identifier and team id with a zero byte each, the special
// slots from highest to lowest, then the page hashes. The hash offset in the header points at the
// first page hash; special slots are found by counting back from it.
std::vector<std::uint8_t> build_code_directory(const SignatureInputs& inputs, DigestKind kind,
                                               std::span<const PageHash> pages) {
  const std::uint64_t hash_size = digest_size(kind);
  const std::uint32_t special_slots =
      inputs.main_binary ? wire::kSpecialSlotsExecutable : wire::kSpecialSlotsLibrary;
  // 90 is the header plus two terminators. Identifier "com.x" and a team id of 10 letters end at
  // 105; seven SHA-1 slots then put the first page hash at 105 + 140 = 245.
  const std::uint64_t strings =
      90 + static_cast<std::uint64_t>(inputs.identifier.size()) + inputs.team_id.size();
  const std::uint64_t hash_offset = strings + special_slots * hash_size;
  const std::uint64_t length = hash_offset + pages.size() * hash_size;
  if (inputs.main_binary && !inputs.der_entitlements)
    throw CodeSignError::macho(std::string(kMemory), "executable signatures require DER entitlements");
  // Checked before the 32-bit casts below; the offsets are smaller than the length, so this one
  // test covers them.
  if (length > 0xffffffffULL) throw CodeSignError::macho(std::string(kMemory), "code directory exceeds u32");
  const bool small_limit = inputs.code_limit < (1ULL << 32);

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(length));
  append_be32(out, wire::kCodeDirectoryMagic);
  append_be32(out, static_cast<std::uint32_t>(length));
  append_be32(out, wire::kCodeDirectoryVersion);
  append_be32(out, 0);  // flags
  append_be32(out, static_cast<std::uint32_t>(hash_offset));
  append_be32(out, static_cast<std::uint32_t>(wire::kCodeDirectoryHeaderSize));
  append_be32(out, special_slots);
  append_be32(out, static_cast<std::uint32_t>(pages.size()));
  // A limit that fits 32 bits goes here and leaves the 64-bit field zero; a larger one does the
  // reverse.
  append_be32(out, small_limit ? static_cast<std::uint32_t>(inputs.code_limit) : 0);
  out.push_back(static_cast<std::uint8_t>(hash_size));
  out.push_back(kind == DigestKind::Sha1 ? wire::kHashTypeSha1 : wire::kHashTypeSha256);
  out.push_back(0);  // platform
  out.push_back(wire::kPageSizeLog2);
  append_be32(out, 0);  // spare2
  append_be32(out, 0);  // scatterOffset
  // Offset of the team id: header, identifier and one terminator, so 94 for a 5-letter identifier.
  append_be32(out, static_cast<std::uint32_t>(89 + inputs.identifier.size()));
  append_be32(out, 0);  // spare3
  append_be64(out, small_limit ? 0 : inputs.code_limit);
  append_be64(out, inputs.exec_seg_base);
  append_be64(out, inputs.exec_seg_limit);
  append_be64(out, inputs.exec_seg_flags);
  append(out, inputs.identifier);
  out.push_back(0);
  append(out, inputs.team_id);
  out.push_back(0);

  Hasher hasher;
  // The number of digests appended from here to slot 1 must equal special_slots, or the page
  // hashes no longer start at the hash offset. A library starts at slot 5.
  if (inputs.main_binary) {
    append_digest(out, kind, inputs.der_entitlements, hasher);  // slot 7
    append_digest(out, kind, std::nullopt, hasher);             // slot 6
  }
  append_digest(out, kind, inputs.entitlements, hasher);    // slot 5
  append_digest(out, kind, std::nullopt, hasher);           // slot 4
  append_digest(out, kind, inputs.code_resources, hasher);  // slot 3
  append_digest(out, kind, inputs.requirements, hasher);    // slot 2
  append_digest(out, kind, inputs.info_plist, hasher);      // slot 1
  for (const PageHash& page : pages) {
    if (kind == DigestKind::Sha1) {
      out.insert(out.end(), std::begin(page.sha1), std::end(page.sha1));
    } else {
      out.insert(out.end(), std::begin(page.sha256), std::end(page.sha256));
    }
  }
  return out;
}

// The length includes the 8-byte header: with 16384 bytes reserved, a CMS of 16376 bytes just fits
// and one more byte throws.
std::vector<std::uint8_t> wrap_cms_blob(std::span<const std::uint8_t> cms, std::uint64_t cms_reservation) {
  const std::uint64_t length = 8 + static_cast<std::uint64_t>(cms.size());
  if (length > cms_reservation) throw CodeSignError::signature_too_large(length, cms_reservation);
  std::vector<std::uint8_t> blob;
  blob.reserve(static_cast<std::size_t>(length));
  append_be32(blob, wire::kCmsWrapperMagic);
  append_be32(blob, static_cast<std::uint32_t>(length));
  append(blob, cms);
  return blob;
}

std::vector<std::uint8_t> build_signature(const SignatureInputs& inputs, const CodeSigner* signer,
                                          std::uint64_t cms_reservation) {
  if (inputs.code_limit > inputs.data.size())
    throw CodeSignError::macho(std::string(kMemory), fmt::format("code limit {} exceeds Mach-O length {}",
                                                                 inputs.code_limit, inputs.data.size()));
  return build_signature(inputs, hash_pages(inputs.data, inputs.code_limit), signer, cms_reservation);
}

std::vector<std::uint8_t> build_signature(const SignatureInputs& inputs, std::span<const PageHash> pages,
                                          const CodeSigner* signer, std::uint64_t cms_reservation) {
  // Only the count can be checked here; that the hashes belong to this data is up to the caller.
  if (pages.size() != page_count(inputs.code_limit))
    throw CodeSignError::macho(std::string(kMemory), "page hashes do not match the code limit");

  std::vector<std::uint8_t> sha1_directory;
  std::vector<std::uint8_t> sha256_directory;
  const bool parallel =
      pages.size() > kParallelDirectoryPages ||
      (inputs.code_resources && inputs.code_resources->size() > kParallelDirectoryResources);
  if (parallel) {
    // Both run to their end so that the SHA-1 directory's error wins when both fail.
    parallel_both([&] { sha1_directory = build_code_directory(inputs, DigestKind::Sha1, pages); },
                  [&] { sha256_directory = build_code_directory(inputs, DigestKind::Sha256, pages); });
  } else {
    sha1_directory = build_code_directory(inputs, DigestKind::Sha1, pages);
    sha256_directory = build_code_directory(inputs, DigestKind::Sha256, pages);
  }

  std::vector<std::uint8_t> cms_blob;
  // Without a signer the signature has no CMS blob and no index entry for one.
  if (signer != nullptr) {
    const CodeDirectoryRef refs[] = {{sha1_directory, DigestKind::Sha1},
                                     {sha256_directory, DigestKind::Sha256}};
    cms_blob = wrap_cms_blob(signer->build_cms_signature(refs), cms_reservation);
  }

  // The spans own nothing: the directories, the CMS blob and the caller's inputs must stay
  // unchanged until the blobs are copied below.
  struct Entry {
    std::uint32_t type;
    std::span<const std::uint8_t> blob;
  };
  std::vector<Entry> entries = {{wire::kSlotCodeDirectory, sha1_directory},
                                {wire::kSlotRequirements, inputs.requirements},
                                {wire::kSlotEntitlements, inputs.entitlements}};
  if (inputs.der_entitlements) entries.push_back({wire::kSlotDerEntitlements, *inputs.der_entitlements});
  entries.push_back({wire::kSlotAlternateCodeDirectory, sha256_directory});
  if (signer != nullptr) entries.push_back({wire::kSlotCmsSignature, cms_blob});

  // 12 bytes of header plus 8 per index entry: with all six entries the first blob starts at 12 +
  // 48 = 60.
  std::uint64_t length = 12 + 8 * entries.size();
  for (const Entry& entry : entries) length += entry.blob.size();
  if (length > 0xffffffffULL) throw CodeSignError::macho(std::string(kMemory), "signature exceeds u32");
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(length));
  append_be32(out, wire::kEmbeddedSignatureMagic);
  append_be32(out, static_cast<std::uint32_t>(length));
  append_be32(out, static_cast<std::uint32_t>(entries.size()));
  std::uint64_t offset = 12 + 8 * entries.size();
  for (const Entry& entry : entries) {
    append_be32(out, entry.type);
    append_be32(out, static_cast<std::uint32_t>(offset));
    offset += entry.blob.size();
  }
  // Must follow the order of the index loop, since each offset was summed from the sizes of the
  // entries before it.
  for (const Entry& entry : entries) append(out, entry.blob);
  return out;
}

}  // namespace inkseal
