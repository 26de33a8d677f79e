// Signing one Mach-O file in place: a thin image or a 32-bit fat file of several slices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inkseal/cms.hpp"
#include "inkseal/digest.hpp"
#include "platform/plist/value.hpp"

namespace inkseal {

inline constexpr std::uint64_t kDefaultCmsReserve = 16384;

struct MachoSignRequest {
  std::string identifier;
  std::string team_id;
  const platform::plist::Dictionary* entitlements = nullptr;    // borrowed; null means empty
  std::optional<std::span<const std::uint8_t>> info_plist;      // borrowed
  std::optional<std::span<const std::uint8_t>> code_resources;  // borrowed
  const CodeSigner* signer = nullptr;                           // without one no CMS blob is made
  std::uint64_t cms_reserve = kDefaultCmsReserve;
};

struct FatArch {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t align = 0;
};

// Where one segment's bytes lie in the slice; `end` saturates when fileoff + filesize overflows.
struct SegmentRange {
  std::string name;  // as the command holds it, invalid UTF-8 replaced
  std::size_t command = 0;
  std::uint64_t fileoff = 0;
  std::uint64_t end = 0;
};

struct SliceLayout {
  std::size_t header_size = 0;
  std::uint32_t cputype = 0;
  std::uint32_t cpusubtype = 0;
  std::uint32_t filetype = 0;
  std::uint32_t ncmds = 0;
  std::uint32_t sizeofcmds = 0;
  std::uint64_t commands_used = 0;  // bytes the ncmds commands take; less than sizeofcmds leaves a gap
  std::vector<SegmentRange> segments;
  std::optional<std::size_t> code_signature_command;  // offset of the last LC_CODE_SIGNATURE
  std::optional<std::size_t> linkedit_command;        // offset of the last __LINKEDIT segment command
  std::uint64_t text_start = 0;
  std::uint64_t text_end = 0;
  std::uint64_t padding_limit = 0;
};

struct SignedSlice {
  std::vector<std::uint8_t> bytes;
  std::uint32_t cputype = 0;
  std::uint32_t cpusubtype = 0;
  std::uint32_t align = 0;
};

// Signs the file at `path` in place. Nothing is written when any step fails. Throws CodeSignError.
void sign_macho(const std::filesystem::path& path, const MachoSignRequest& request);

// sign_macho in two steps. The constructor maps the file and, for every slice, reserves the
// signature space and hashes the pages: everything that does not depend on the request's
// info_plist and code_resources, which it ignores. finish() takes the same request with the sealed
// files, builds the signatures and writes the file. The file must not change in between. Both
// throw CodeSignError; nothing is written when either fails.
// With `digest_file`, finish() also returns the SHA-1 and SHA-256 of the new file, computed while
// the pages are hashed as far as the bytes are final by then.
class PreparedMacho {
 public:
  PreparedMacho(const std::filesystem::path& path, const MachoSignRequest& request, bool digest_file = false);
  ~PreparedMacho();
  PreparedMacho(PreparedMacho&&) noexcept;
  PreparedMacho& operator=(PreparedMacho&&) noexcept;
  std::optional<FileDigests> finish(const MachoSignRequest& request);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Every check sign_macho makes before it builds the signature (parsing, the placement of the
// signature space, the entitlements blobs, the fat layout), without hashing or writing anything.
// Throws the CodeSignError sign_macho would throw for these.
void check_macho(const std::filesystem::path& path, const MachoSignRequest& request);

// No value for a thin file; the table entries of a fat file. Throws CodeSignError (MachO).
std::optional<std::vector<FatArch>> parse_fat_header(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes);

// Validates the header and load commands of one slice. `path` is only used in errors.
SliceLayout parse_slice(const std::filesystem::path& path, std::span<const std::uint8_t> slice);

// Reserves the signature space of `slice` (grown or cut in place) and writes the signature.
SignedSlice sign_macho_slice(const std::filesystem::path& path, std::vector<std::uint8_t> slice,
                             const MachoSignRequest& request);

// Signs every slice of a fat file in parallel and lays out the new fat file. `release_input` is
// called once the slices are copied out of `bytes`, so that at most two copies of the file are alive.
std::vector<std::uint8_t> rebuild_fat(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      std::span<const FatArch> entries, const MachoSignRequest& request,
                                      const std::function<void()>& release_input = {});

// Enlarges the __LINKEDIT segment command at `command_offset` by `growth` bytes. Throws MachO with `path`.
void grow_linkedit(const std::filesystem::path& path, std::span<std::uint8_t> slice,
                   std::size_t command_offset, std::uint64_t growth);

// The byte count LC_CODE_SIGNATURE's datasize gets for the current CMS reservation.
std::uint64_t signature_reservation(std::uint64_t estimated_code_limit, bool executable, std::uint64_t cms,
                                    std::uint64_t fixed, std::uint64_t entitlements_blob_length);

}  // namespace inkseal
