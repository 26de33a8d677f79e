// Mach-O and fat files through the signer, in memory and without a CMS signer: every input is
// refused with a CodeSignError or signed into a file whose every slice parses again and carries
// its new signature inside __LINKEDIT, after its load commands.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "inkseal/error.hpp"
#include "inkseal/macho.hpp"

namespace {

void check_signed_slice(std::span<const std::uint8_t> slice) {
  const inkseal::SliceLayout layout = inkseal::parse_slice("out", slice);
  if (!layout.code_signature_command || !layout.linkedit_command) std::abort();
  const auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(slice[at] | slice[at + 1] << 8 | slice[at + 2] << 16 |
                                      static_cast<std::uint32_t>(slice[at + 3]) << 24);
  };
  const std::uint64_t dataoff = le32(*layout.code_signature_command + 8);
  const std::uint64_t datasize = le32(*layout.code_signature_command + 12);
  if (dataoff < layout.header_size + layout.sizeofcmds || dataoff + datasize > slice.size()) std::abort();
  for (const inkseal::SegmentRange& segment : layout.segments) {
    if (segment.command != *layout.linkedit_command) continue;
    if (dataoff < segment.fileoff || dataoff + datasize > segment.end) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  inkseal::MachoSignRequest request;
  request.identifier = "com.example.fuzz";
  request.team_id = "TEAM123456";
  request.cms_reserve = 0;
  try {
    const auto entries = inkseal::parse_fat_header("in", bytes);
    if (!entries) {
      const inkseal::SignedSlice slice =
          inkseal::sign_macho_slice("in", std::vector<std::uint8_t>(bytes.begin(), bytes.end()), request);
      check_signed_slice(slice.bytes);
      return 0;
    }
    const std::vector<std::uint8_t> out = inkseal::rebuild_fat("in", bytes, *entries, request);
    const auto signed_entries = inkseal::parse_fat_header("out", out);
    if (!signed_entries || signed_entries->size() != entries->size()) std::abort();
    for (const inkseal::FatArch& entry : *signed_entries)
      check_signed_slice(std::span(out).subspan(entry.offset, entry.size));
  } catch (const inkseal::CodeSignError&) {
  }
  return 0;
}
