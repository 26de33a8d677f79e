/*
 * Signs Mach-O files, thin or fat, by reserving space at the end of __LINKEDIT, hashing the pages
 * before it and writing the built signature there. parse_fat_header() and parse_slice() check the
 * input and turn it into offsets, which SliceSigning then uses to edit one slice in place. Its
 * order is reserve(), hash(), finish(); when finish() returns false the CMS blob was too big, and
 * the first two steps run again with a larger reservation. The in-memory path (sign_macho_slice,
 * rebuild_fat) works on byte vectors. PreparedMacho works on private file images, keeps them with
 * their signings in one State, and writes the file after the last slice is finished.
 */
#include "inkseal/macho.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include "inkseal/bytes.hpp"
#include "inkseal/digest.hpp"
#include "inkseal/entitlements.hpp"
#include "inkseal/error.hpp"
#include "inkseal/file_io.hpp"
#include "inkseal/parallel.hpp"
#include "inkseal/signature.hpp"
#include "inkseal/wire.hpp"

namespace inkseal {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
// Load commands and slice headers are read and written little-endian; the fat header and its table
// are big-endian.
constexpr auto kLe = std::endian::little;
constexpr auto kBe = std::endian::big;
constexpr std::uint64_t kU32Max = 0xffffffffULL;
// Smallest CMS reservation that grown_cms_reservation() hands back. The first attempt uses the
// request's own value, which this does not touch.
constexpr std::uint64_t kMinCmsReserve = 16384;
// Counts failed builds of one slice: the eighth failure throws, so a slice gets at most seven
// larger reservations.
constexpr int kMaxAttempts = 8;

// Reserves `capacity` bytes. Large buffers ask for huge pages: faulting in a few hundred MiB of
// small pages costs more than copying them.
void reserve_buffer(Bytes& bytes, std::size_t capacity) {
  bytes.reserve(capacity);
#ifdef __linux__
  // 2 << 20 is 2097152 bytes, 2 MiB, so the threshold below is a capacity of 8 MiB.
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (capacity >= 4 * kHuge) {
    // The start is rounded up and the end down to 2 MiB, so the advice covers whole blocks inside
    // this buffer and leaves neighbouring heap memory alone. With a start at 3 MiB and an end at
    // 13 MiB, the range advised is 4 MiB to 12 MiB.
    const auto start = (reinterpret_cast<std::uintptr_t>(bytes.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + capacity) & ~(kHuge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint only
  }
#endif
}

// Builds the error and leaves the throw to the caller, so that the control flow stays visible at
// each check.
CodeSignError short_data(const fs::path& path, std::string_view name, std::uint64_t needed,
                         std::uint64_t present) {
  return CodeSignError::macho(path,
                              fmt::format("{} requires {} bytes, file only has {}", name, needed, present));
}

CodeSignError overflow(const fs::path& path, std::string_view name) {
  return CodeSignError::macho(path, fmt::format("{} offset overflow", name));
}

// Rounds up to the next multiple, which must not be zero: 100 with 16 has rest 4, so 12 is added
// and the result is 112. A value that is already a multiple returns without touching `overflowed`,
// so callers must set it to false first. On overflow the result is 0 and must not be used as a
// size.
std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple, bool& overflowed) {
  const std::uint64_t rest = value % multiple;
  if (rest == 0) return value;
  const std::uint64_t add = multiple - rest;
  // Compares against the room left below the top, because value + add itself would already have
  // wrapped.
  overflowed = value > std::numeric_limits<std::uint64_t>::max() - add;
  return overflowed ? 0 : value + add;
}

// The 16 name bytes up to the first zero; a name that is not UTF-8 matches nothing.
std::optional<std::string_view> segment_name(std::span<const std::uint8_t> slice, std::size_t command) {
  // The name field follows cmd and cmdsize, four bytes each. It need not hold a zero; a name of 16
  // characters then uses the whole field. The caller must have checked that the segment command
  // lies inside the slice.
  const auto bytes = slice.subspan(command + 8, 16);
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string_view name(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::size_t>(end - bytes.begin()));
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Stands in for a name that is not UTF-8, so that messages can still show something: bytes outside
// printable ASCII become '?'. The result is for display; parse_slice() looks for __TEXT and
// __LINKEDIT with segment_name() instead.
std::string lossy_segment_name(std::span<const std::uint8_t> slice, std::size_t command) {
  std::string name;
  for (std::size_t index = 0; index < 16 && slice[command + 8 + index] != 0; ++index) {
    const std::uint8_t byte = slice[command + 8 + index];
    name.push_back(byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?');
  }
  return name;
}

// The fields shared by both segment commands, with the 32-bit ones widened so that later
// arithmetic has a single form.
struct Segment {
  std::uint64_t vmsize;
  std::uint64_t fileoff;
  std::uint64_t filesize;
  std::uint32_t nsects;
};

// fileoff + filesize; a sum past the top saturates, so that the segment reaches past everything.
std::uint64_t segment_end(const Segment& segment) {
  // The subtraction form avoids the wrap it tests for. With fileoff 0x4000 and filesize
  // 0xffffffffffffffff the sum would wrap to 0x3fff and the segment would look tiny; here its end
  // becomes the largest 64-bit value.
  return segment.filesize > std::numeric_limits<std::uint64_t>::max() - segment.fileoff
             ? std::numeric_limits<std::uint64_t>::max()
             : segment.fileoff + segment.filesize;
}

// `is64` tells the kind of the segment command, not of the file header. The two kinds differ in
// field width, so the offsets drift apart: fileoff is at 40 in the 64-bit command and at 32 in the
// other. The whole command must already be known to lie in the slice.
Segment read_segment(std::span<const std::uint8_t> slice, std::size_t command, bool is64) {
  if (is64)
    return {load<std::uint64_t>(slice, command + 32, kLe), load<std::uint64_t>(slice, command + 40, kLe),
            load<std::uint64_t>(slice, command + 48, kLe), load<std::uint32_t>(slice, command + 64, kLe)};
  return {load<std::uint32_t>(slice, command + 28, kLe), load<std::uint32_t>(slice, command + 32, kLe),
          load<std::uint32_t>(slice, command + 36, kLe), load<std::uint32_t>(slice, command + 48, kLe)};
}

// Smallest file offset of content in this segment, if it has any.
std::optional<std::uint64_t> first_content(std::span<const std::uint8_t> slice, std::size_t command,
                                           bool is64, const Segment& segment) {
  // Without section headers the segment's own range is the content. A file offset of 0 is left
  // out, since it would name the Mach-O header itself as the first content and say nothing about
  // padding.
  if (segment.nsects == 0) {
    if (segment.fileoff != 0 && segment.filesize != 0) return segment.fileoff;
    return std::nullopt;
  }
  std::optional<std::uint64_t> smallest;
  const std::size_t first = command + (is64 ? wire::kSegmentCommand64Size : wire::kSegmentCommandSize);
  const std::size_t stride = is64 ? wire::kSection64Size : wire::kSection32Size;
  // parse_slice() has checked that nsects section headers fit in cmdsize, which keeps this loop
  // inside the command.
  for (std::uint32_t index = 0; index < segment.nsects; ++index) {
    const std::size_t section = first + index * stride;
    const std::uint64_t size =
        is64 ? load<std::uint64_t>(slice, section + 40, kLe) : load<std::uint32_t>(slice, section + 36, kLe);
    const std::uint32_t offset = load<std::uint32_t>(slice, section + (is64 ? 48 : 40), kLe);
    // The low byte of the flags is the section type; the higher bits are attributes and would
    // spoil the comparison below.
    const std::uint32_t type = load<std::uint32_t>(slice, section + (is64 ? 64 : 56), kLe) & 0xff;
    // Zero-fill sections take up no bytes in the file, so their offset must not pull the limit of
    // the padding down. The same goes for empty sections and for an offset of 0.
    if (size == 0 || offset == 0 || type == wire::kSectionZerofill ||
        type == wire::kSectionThreadLocalZerofill)
      continue;
    if (!smallest || offset < *smallest) smallest = offset;
  }
  return smallest;
}

}  // namespace

// Returns nullopt for a file that is not fat, which callers then treat as a single slice.
// Otherwise the entries come back in table order, each one inside the file and, where it has
// bytes, not overlapping the next.
std::optional<std::vector<FatArch>> parse_fat_header(const fs::path& path,
                                                     std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) throw CodeSignError::macho(path, "file is too small");
  // The magic is loaded little-endian and compared with constants in that byte order, although the
  // rest of the fat header is read big-endian.
  const std::uint32_t magic = load<std::uint32_t>(bytes, 0, kLe);
  if (magic == wire::kFat64MagicLe)
    throw CodeSignError::macho(path, "64-bit fat Mach-O headers are not supported yet");
  if (magic != wire::kFatMagicLe) return std::nullopt;
  if (bytes.size() < wire::kFatHeaderSize)
    throw short_data(path, "fat header", wire::kFatHeaderSize, bytes.size());
  const std::uint32_t count = load<std::uint32_t>(bytes, 4, kBe);
  // The count is widened before multiplying, so a large one cannot wrap. Two entries need 8 + 20 *
  // 2 = 48 bytes. Checking this against the file size before reserve() also keeps a forged count
  // from asking for a huge allocation.
  const std::uint64_t table = wire::kFatHeaderSize + wire::kFatArchSize * static_cast<std::uint64_t>(count);
  if (table > bytes.size()) throw short_data(path, "fat architecture table", table, bytes.size());
  std::vector<FatArch> entries;
  entries.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::size_t at = wire::kFatHeaderSize + wire::kFatArchSize * index;
    // Takes offset, size and alignment. The CPU type and subtype in the first eight bytes of the
    // entry are skipped, because the new header gets them from each slice's own Mach-O header.
    FatArch entry{load<std::uint32_t>(bytes, at + 8, kBe), load<std::uint32_t>(bytes, at + 12, kBe),
                  load<std::uint32_t>(bytes, at + 16, kBe)};
    if (!fits(entry.offset, entry.size, bytes.size()))
      throw short_data(path, "fat architecture slice", entry.offset + entry.size, bytes.size());
    entries.push_back(entry);
  }
  // Each slice is copied out on its own; overlapping slices would let a small file claim its own
  // size many times over and exhaust memory.
  std::vector<FatArch> by_offset = entries;
  // The sort works on a copy, since the returned entries must keep the table's order. Once sorted,
  // comparing neighbours is enough: a slice from 0x1000 to 0x3000 followed by one at 0x2000 is
  // refused, while one at 0x3000 passes.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const FatArch& a, const FatArch& b) { return a.offset < b.offset; });
  for (std::size_t index = 1; index < by_offset.size(); ++index) {
    const FatArch& previous = by_offset[index - 1];
    if (previous.size != 0 && by_offset[index].offset < previous.offset + previous.size)
      throw CodeSignError::macho(path, "fat architecture slices overlap");
  }
  return entries;
}

// Walks the load commands once and records offsets rather than pointers, so the layout stays
// usable when the slice's buffer is resized or moved. It changes nothing in the slice. A repeated
// __TEXT, __LINKEDIT or LC_CODE_SIGNATURE replaces the one found before it.
SliceLayout parse_slice(const fs::path& path, std::span<const std::uint8_t> slice) {
  // The smaller header is checked first, as the magic has to be read before it is known which
  // header size applies.
  if (slice.size() < wire::kMachHeader32Size) throw short_data(path, "Mach-O header", 28, slice.size());
  const std::uint32_t magic = load<std::uint32_t>(slice, 0, kLe);
  // Big-endian slices end up here too, because their magic reads byte-swapped.
  if (magic != wire::kMachMagic32 && magic != wire::kMachMagic64)
    throw CodeSignError::macho(path, fmt::format("unsupported Mach-O magic 0x{:08x}", magic));
  const bool is64 = magic == wire::kMachMagic64;
  SliceLayout layout;
  layout.header_size = is64 ? wire::kMachHeader64Size : wire::kMachHeader32Size;
  if (slice.size() < layout.header_size)
    throw short_data(path, "Mach-O header", layout.header_size, slice.size());
  layout.cputype = load<std::uint32_t>(slice, 4, kLe);
  layout.cpusubtype = load<std::uint32_t>(slice, 8, kLe);
  layout.filetype = load<std::uint32_t>(slice, 12, kLe);
  layout.ncmds = load<std::uint32_t>(slice, 16, kLe);
  layout.sizeofcmds = load<std::uint32_t>(slice, 20, kLe);
  // Added in 64 bits: sizeofcmds comes from the file and could wrap a 32-bit sum to a small value
  // that passes the check.
  const std::uint64_t commands_end = layout.header_size + static_cast<std::uint64_t>(layout.sizeofcmds);
  if (commands_end > slice.size()) throw short_data(path, "load commands", commands_end, slice.size());

  // Lowest file offset of content found in the segments. It becomes the limit of the padding only
  // when it lies between the end of the commands and the end of the slice; otherwise the slice's
  // end is the limit.
  std::optional<std::uint64_t> content;
  std::uint64_t offset = layout.header_size;
  for (std::uint32_t index = 0; index < layout.ncmds; ++index) {
    // The first eight bytes must be present before cmdsize can be read; the second check below
    // then holds the whole command inside sizeofcmds. Since cmdsize is at least 8, each round
    // moves forward, and a huge ncmds runs into one of these errors instead of looping for long.
    if (!fits(offset, 8, slice.size())) throw short_data(path, "load command", offset + 8, slice.size());
    const std::uint32_t cmd = load<std::uint32_t>(slice, offset, kLe);
    const std::uint32_t cmdsize = load<std::uint32_t>(slice, offset + 4, kLe);
    if (cmdsize < 8) throw CodeSignError::macho(path, "load command is smaller than 8 bytes");
    if (!fits(offset, cmdsize, commands_end))
      throw CodeSignError::macho(path, "load command extends beyond sizeofcmds");
    const auto at = static_cast<std::size_t>(offset);
    // The command decides which field layout applies, whatever the header's magic says.
    if (cmd == wire::kLcSegment || cmd == wire::kLcSegment64) {
      const bool segment64 = cmd == wire::kLcSegment64;
      const std::uint64_t base = segment64 ? wire::kSegmentCommand64Size : wire::kSegmentCommandSize;
      const std::uint64_t stride = segment64 ? wire::kSection64Size : wire::kSection32Size;
      const std::string_view kind = segment64 ? "LC_SEGMENT_64" : "LC_SEGMENT";
      if (cmdsize < base) throw CodeSignError::macho(path, fmt::format("{} is too small", kind));
      const Segment segment = read_segment(slice, at, segment64);
      // The product is 64-bit, so a forged nsects cannot wrap it. A 64-bit segment with two
      // sections needs 72 + 2 * 80 = 232 bytes.
      if (cmdsize < base + stride * segment.nsects)
        throw CodeSignError::macho(path, fmt::format("{} sections exceed cmdsize", kind));
      const auto name = segment_name(slice, at);
      const std::uint64_t end = segment_end(segment);
      layout.segments.push_back(
          {name ? std::string(*name) : lossy_segment_name(slice, at), at, segment.fileoff, end});
      // `name` is empty for a name that is not UTF-8, and an empty optional equals no string, so
      // such a segment is never taken for __LINKEDIT or __TEXT.
      if (name == "__LINKEDIT") layout.linkedit_command = at;
      if (name == "__TEXT") {
        // finish() passes this range on as the base and limit of the executable segment.
        layout.text_start = segment.fileoff;
        layout.text_end = segment.fileoff + segment.filesize;  // wraps like the format's own arithmetic
      }
      const auto candidate = first_content(slice, at, segment64, segment);
      if (candidate && (!content || *candidate < *content)) content = candidate;
    } else if (cmd == wire::kLcCodeSignature) {
      // reserve_space() reads and writes the fields at +8 and +12 of this command, so a shorter
      // one would let it reach into whatever follows.
      if (cmdsize < wire::kCodeSignatureCommandSize)
        throw CodeSignError::macho(path, "LC_CODE_SIGNATURE is too small");
      layout.code_signature_command = at;
    }
    offset += cmdsize;
  }
  // May be less than sizeofcmds when bytes are left over after the last command;
  // add_code_signature_command() refuses to add to such a slice.
  layout.commands_used = offset - layout.header_size;
  // Content starting right at the end of the commands leaves no padding: a new command must not overwrite it.
  layout.padding_limit =
      content && *content >= commands_end && *content < slice.size() ? *content : slice.size();
  return layout;
}

// Adds `growth` to the segment's filesize and raises vmsize to at least that size rounded up to 16
// KiB. vmsize is never lowered. A filesize of 0x5000 grown by 0x1234 becomes 0x6234, which asks
// for a vmsize of 0x8000. The slice itself is not resized here; reserve_space() does that with
// matching numbers.
void grow_linkedit(const fs::path& path, std::span<std::uint8_t> slice, std::size_t command,
                   std::uint64_t growth) {
  const std::uint32_t cmd = load<std::uint32_t>(slice, command, kLe);
  bool overflowed = false;
  if (cmd == wire::kLcSegment) {
    const std::uint64_t filesize = load<std::uint32_t>(slice, command + 36, kLe);
    if (growth > std::numeric_limits<std::uint64_t>::max() - filesize)
      throw overflow(path, "__LINKEDIT filesize");
    const std::uint64_t grown = filesize + growth;
    if (grown > kU32Max) throw CodeSignError::macho(path, "__LINKEDIT filesize exceeds u32");
    store<std::uint32_t>(slice, command + 36, static_cast<std::uint32_t>(grown), kLe);
    const std::uint64_t rounded = round_up(grown, 16384, overflowed);
    // The rounded size can be exactly 2^32 even though the filesize fits, for instance for
    // 0xfffff000, so it needs a check of its own. The 64-bit rounding cannot overflow here.
    if (rounded > kU32Max) throw CodeSignError::macho(path, "__LINKEDIT vmsize exceeds u32");
    const std::uint32_t vmsize = load<std::uint32_t>(slice, command + 28, kLe);
    store<std::uint32_t>(slice, command + 28, std::max(vmsize, static_cast<std::uint32_t>(rounded)), kLe);
  } else if (cmd == wire::kLcSegment64) {
    const std::uint64_t filesize = load<std::uint64_t>(slice, command + 48, kLe);
    if (growth > std::numeric_limits<std::uint64_t>::max() - filesize)
      throw CodeSignError::macho(path, "__LINKEDIT filesize overflow");
    const std::uint64_t grown = filesize + growth;
    store<std::uint64_t>(slice, command + 48, grown, kLe);
    std::uint64_t rounded = round_up(grown, 16384, overflowed);
    // The highest multiple of 16 KiB in 64 bits stands in when rounding up would pass the top.
    if (overflowed) rounded = 0xffffffffffffc000ULL;
    const std::uint64_t vmsize = load<std::uint64_t>(slice, command + 32, kLe);
    store<std::uint64_t>(slice, command + 32, std::max(vmsize, rounded), kLe);
  } else {
    throw CodeSignError::macho(path, "__LINKEDIT command was not a segment command");
  }
}

// An upper estimate made before anything is hashed. For a code limit of 10000, an executable,
// 16384 bytes of CMS, 500 fixed and 300 of entitlements, pages is 3 and the result is 52 * 5 +
// 16384 + 500 + 300 + 260 = 17704. If the estimate is too low, finish() throws rather than writing
// past the space.
std::uint64_t signature_reservation(std::uint64_t estimated_code_limit, bool executable, std::uint64_t cms,
                                    std::uint64_t fixed, std::uint64_t entitlements_blob_length) {
  const std::uint64_t pages = (estimated_code_limit + wire::kPageSize - 1) / wire::kPageSize;
  const std::uint64_t extra = executable ? 2 : 0;
  return 52 * (pages + extra) + cms + fixed + entitlements_blob_length + 260;
}

namespace {

// Adds an LC_CODE_SIGNATURE of size 16 in the padding after the load commands.
template <class Buffer>
void add_code_signature_command(const fs::path& path, Buffer& slice, SliceLayout& layout,
                                std::uint64_t reservation) {
  const std::uint64_t end = layout.header_size + static_cast<std::uint64_t>(layout.sizeofcmds);
  // A reader walks ncmds commands; one written after a gap in sizeofcmds would never be found.
  if (layout.commands_used != layout.sizeofcmds)
    throw CodeSignError::macho(
        path,
        fmt::format("sizeofcmds is {} but the {} load commands take {} bytes; no LC_CODE_SIGNATURE can be "
                    "added after the gap",
                    layout.sizeofcmds, layout.ncmds, layout.commands_used));
  // The new command takes 16 bytes, and the first content may start right after them. The error
  // carries the reservation, so the caller learns how much signature space was wanted.
  if (end + 16 > layout.padding_limit)
    throw CodeSignError::needs_code_signature_allocation(path, reservation);
  if (end + 16 > slice.size())
    throw CodeSignError::macho(path, "Mach-O ended before available load command padding");
  const auto at = static_cast<std::size_t>(end);
  // Bytes that are not zero may belong to something no segment or section describes, so they are
  // not overwritten.
  if (std::any_of(slice.begin() + at, slice.begin() + at + 16, [](std::uint8_t b) { return b != 0; }))
    throw CodeSignError::needs_code_signature_allocation(path, reservation);
  store<std::uint32_t>(slice, at, wire::kLcCodeSignature, kLe);
  store<std::uint32_t>(slice, at + 4, 16, kLe);
  // Offset and size start as zero. reserve_space() takes a zero datasize to mean that there is no
  // space yet and places a new one after __LINKEDIT.
  store<std::uint32_t>(slice, at + 8, 0, kLe);
  store<std::uint32_t>(slice, at + 12, 0, kLe);
  // The layout is updated together with the header fields. head_end() and check_signature_place()
  // read sizeofcmds from the layout and must count the added command.
  layout.ncmds += 1;
  layout.sizeofcmds += 16;
  layout.commands_used += 16;
  store<std::uint32_t>(slice, 16, layout.ncmds, kLe);
  store<std::uint32_t>(slice, 20, layout.sizeofcmds, kLe);
  layout.code_signature_command = at;
}

// Makes the slice `total` bytes long with zeros from `keep` on. The cut has to come first: with
// 1000 bytes, keep 900 and total 1200, growing alone would leave the old bytes 900 to 999 in
// place.
template <class Buffer>
void resize_to(Buffer& slice, std::uint64_t keep, std::uint64_t total) {
  if (slice.size() > keep) slice.resize(static_cast<std::size_t>(keep));
  slice.resize(static_cast<std::size_t>(total), 0);
}

// The __LINKEDIT range as the command holds it now; it grows while the space is reserved.
std::optional<SegmentRange> linkedit_range(std::span<const std::uint8_t> slice, const SliceLayout& layout) {
  if (!layout.linkedit_command) return std::nullopt;
  const std::size_t command = *layout.linkedit_command;
  // Reads the command again instead of using layout.segments, whose ranges date from parse_slice()
  // and miss any growth since.
  const bool is64 = load<std::uint32_t>(slice, command, kLe) == wire::kLcSegment64;
  const Segment segment = read_segment(slice, command, is64);
  return SegmentRange{"__LINKEDIT", command, segment.fileoff, segment_end(segment)};
}

// Everything from `start` on is replaced by the signature space (or, for reused space, the bytes
// [start, end) are zeroed). It must not reach back into the load commands or into another
// segment's content, and it must lie inside __LINKEDIT, or the file comes out broken.
// `what` names the place in the messages.
void check_signature_place(const fs::path& path, std::span<const std::uint8_t> slice,
                           const SliceLayout& layout, std::string_view what, std::uint64_t start,
                           std::optional<std::uint64_t> end) {
  const std::uint64_t commands_end = layout.header_size + static_cast<std::uint64_t>(layout.sizeofcmds);
  if (start < commands_end)
    throw CodeSignError::macho(path,
                               fmt::format("{} at offset 0x{:x} lies inside the load commands, which end "
                                           "at 0x{:x}",
                                           what, start, commands_end));
  for (const SegmentRange& segment : layout.segments) {
    // The recorded range of __LINKEDIT is skipped, because the signature belongs inside it; its
    // present range is tested further down. The match is by command offset, not by name.
    if (layout.linkedit_command && segment.command == *layout.linkedit_command) continue;
    // Segments without file bytes, such as __PAGEZERO, cannot be damaged and are passed over.
    if (segment.end > segment.fileoff && start < segment.end)
      throw CodeSignError::macho(
          path, fmt::format("{} at offset 0x{:x} lies before the end of segment {} (0x{:x} to 0x{:x})", what,
                            start, segment.name, segment.fileoff, segment.end));
  }
  const std::optional<SegmentRange> linkedit = linkedit_range(slice, layout);
  if (!linkedit) throw CodeSignError::macho(path, "missing __LINKEDIT segment for code signature");
  // `end` is missing when the space is still to be made: it then starts at the end of __LINKEDIT,
  // and the segment is grown over it afterwards.
  if (start < linkedit->fileoff || (end && *end > linkedit->end))
    throw CodeSignError::macho(
        path, fmt::format("{} at offset 0x{:x} lies outside __LINKEDIT (0x{:x} to 0x{:x})", what, start,
                          linkedit->fileoff, linkedit->end));
}

// Makes datasize at least `reservation`, growing the space at the end of the slice when needed.
// Returns the first offset it changed there.
template <class Buffer>
std::uint64_t reserve_space(const fs::path& path, Buffer& slice, const SliceLayout& layout,
                            std::uint64_t reservation) {
  // Needs the LC_CODE_SIGNATURE command to exist already. Three cases follow: existing space that
  // is large enough is reused, smaller space at the end of the slice is enlarged, and with a
  // datasize of zero new space is made behind __LINKEDIT.
  const std::size_t command = *layout.code_signature_command;
  const std::uint64_t dataoff = load<std::uint32_t>(slice, command + 8, kLe);
  const std::uint64_t datasize = load<std::uint32_t>(slice, command + 12, kLe);
  // Space larger than asked for keeps its size, so neither the load commands nor the slice's
  // length change in this case.
  if (datasize != 0 && datasize >= reservation) {
    if (!fits(dataoff, datasize, slice.size()))
      throw short_data(path, "code signature", dataoff + datasize, slice.size());
    check_signature_place(path, {slice.data(), slice.size()}, layout, "LC_CODE_SIGNATURE data", dataoff,
                          dataoff + datasize);
    std::fill_n(slice.begin() + static_cast<std::ptrdiff_t>(dataoff), datasize, 0);
    return dataoff;
  }
  if (datasize != 0) {
    // Growing replaces everything from dataoff on, so data behind the old signature would be lost.
    // With dataoff 0x8000 and datasize 0x400, a slice of 0x9000 bytes is refused.
    if (dataoff + datasize < slice.size())
      throw CodeSignError::macho(path,
                                 "cannot grow a code signature that is not at the end of the Mach-O slice");
    if (!layout.linkedit_command)
      throw CodeSignError::macho(path, "missing __LINKEDIT segment for code signature");
    // A claimed offset past the end would make us allocate up to 4 GiB of zeros for nothing.
    if (dataoff > slice.size()) throw short_data(path, "code signature", dataoff + datasize, slice.size());
    check_signature_place(path, {slice.data(), slice.size()}, layout, "LC_CODE_SIGNATURE data", dataoff,
                          dataoff + datasize);
    // __LINKEDIT already counts the old space, so it grows by the difference: from 20000 to 30000
    // bytes of signature adds 10000.
    grow_linkedit(path, slice, *layout.linkedit_command, reservation - datasize);
    if (reservation > kU32Max) throw CodeSignError::macho(path, "code signature size exceeds u32");
    resize_to(slice, dataoff, dataoff + reservation);
    store<std::uint32_t>(slice, command + 12, static_cast<std::uint32_t>(reservation), kLe);
    return dataoff;
  }
  if (!layout.linkedit_command)
    throw CodeSignError::macho(path, "missing __LINKEDIT segment for code signature");
  const std::size_t linkedit = *layout.linkedit_command;
  const std::uint32_t cmd = load<std::uint32_t>(slice, linkedit, kLe);
  std::uint64_t end = 0;
  if (cmd == wire::kLcSegment64) {
    const std::uint64_t fileoff = load<std::uint64_t>(slice, linkedit + 40, kLe);
    const std::uint64_t filesize = load<std::uint64_t>(slice, linkedit + 48, kLe);
    // A wrapped sum must be an error here, because the result becomes a write position. That is
    // why this does not use segment_end(), which saturates.
    if (filesize > std::numeric_limits<std::uint64_t>::max() - fileoff)
      throw CodeSignError::macho(path, "__LINKEDIT end overflow");
    end = fileoff + filesize;
  } else if (cmd == wire::kLcSegment) {
    end = static_cast<std::uint64_t>(load<std::uint32_t>(slice, linkedit + 32, kLe)) +
          load<std::uint32_t>(slice, linkedit + 36, kLe);
  } else {
    throw CodeSignError::macho(path, "__LINKEDIT command was not a segment command");
  }
  if (end > slice.size()) throw CodeSignError::macho(path, "__LINKEDIT extends beyond the Mach-O slice");
  check_signature_place(path, {slice.data(), slice.size()}, layout, "the end of __LINKEDIT", end,
                        std::nullopt);
  bool overflowed = false;
  // The signature starts on a multiple of 16. If __LINKEDIT ends at 0x8005, start is 0x8010 and
  // padding is 11, and the segment grows by 11 plus the reservation so that it covers both.
  const std::uint64_t start = round_up(end, 16, overflowed);
  const std::uint64_t padding = start - end;
  if (reservation > std::numeric_limits<std::uint64_t>::max() - padding)
    throw overflow(path, "__LINKEDIT code signature growth");
  grow_linkedit(path, slice, linkedit, padding + reservation);
  // 0xfffffff0 is the largest multiple of 16 that fits in 32 bits, so an end up to it gives a
  // start that can be stored in the command.
  if (end > 0xfffffff0ULL) throw CodeSignError::macho(path, "code signature offset exceeds u32");
  if (reservation > kU32Max) throw CodeSignError::macho(path, "code signature size exceeds u32");
  // Cuts at `end`, not at `start`, so the padding is zeroed and anything that followed __LINKEDIT
  // is dropped.
  resize_to(slice, end, start + reservation);
  store<std::uint32_t>(slice, command + 8, static_cast<std::uint32_t>(start), kLe);
  store<std::uint32_t>(slice, command + 12, static_cast<std::uint32_t>(reservation), kLe);
  // The padding was written too, so the changed bytes begin here and not at the signature's
  // offset.
  return end;
}

// Takes the larger of the size needed and twice the old reservation, at least 16384, rounded up to
// 4096. An old value of 9000 with 21000 needed gives 24576. Doubling keeps the number of rounds
// small even if the blob grows a little each time it is built.
std::uint64_t grown_cms_reservation(std::uint64_t actual, std::uint64_t old) {
  const std::uint64_t doubled = old > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : old * 2;
  const std::uint64_t wanted = std::max(actual, doubled);
  if (wanted <= kMinCmsReserve) return kMinCmsReserve;
  bool overflowed = false;
  const std::uint64_t rounded = round_up(wanted, 4096, overflowed);
  return overflowed ? wanted : rounded;
}

// One slice's signing in two steps: prepare() reserves the space and hashes the pages, which does
// not depend on the sealed files; finish() builds the signature with them and writes it into the
// slice. `Buffer` is a byte vector or a FileImage.
template <class Buffer>
class SliceSigning {
 public:
  // Keeps references to the path, the slice and the request, which must all outlive this object.
  // Parsing comes early in the member order because the initialisers after it depend on the file
  // type. Nothing in the slice is changed until reserve().
  SliceSigning(const fs::path& path, Buffer& slice, const MachoSignRequest& request)
      : path_(path),
        slice_(slice),
        request_(request),
        layout_(parse_slice(path, slice)),
        entitlements_(request.entitlements ? *request.entitlements : empty_),
        executable_(layout_.filetype == wire::kFiletypeExecute),
        requirements_(requirements_blob()),
        xml_entitlements_(entitlements_xml_blob(entitlements_)) {
    // Only main executables carry the DER form of the entitlements. For others the optional stays
    // empty, and both the size estimate and finish() leave it out.
    if (executable_) der_entitlements_ = der_entitlements_blob(entitlements_);
    const std::uint64_t blob_count = 4 + (executable_ ? 1 : 0) + (has_signer() ? 1 : 0);
    // The part of the estimate that does not depend on the page count. Without a signer and DER
    // entitlements, an identifier of 20 bytes and a team id of 10 give 24 + 0 + 8 * 4 + 2 * 30 +
    // 180 = 296.
    fixed_ = 12 + 12 + (der_entitlements_ ? der_entitlements_->size() : 0) + 8 * blob_count +
             2 * (request.identifier.size() + request.team_id.size()) + 180;
    exec_flags_ = exec_segment_flags(entitlements_, executable_);
    cms_reservation_ = request.cms_reserve;
  }

  // Used for the first attempt and again after finish() has returned false. The steps are also
  // public on their own, so that PreparedMacho can reserve all slices before it hashes them.
  void prepare() {
    reserve();
    hash();
  }

  // The space for the current CMS reservation; the bytes before code_limit() are final after it.
  void reserve() {
    // The page count needs the offset where the signature will start. An existing command gives
    // it; otherwise the slice's present size is used.
    const std::uint64_t estimated =
        layout_.code_signature_command ? load<std::uint32_t>(slice_, *layout_.code_signature_command + 8, kLe)
                                       : slice_.size();
    const std::uint64_t reservation = signature_reservation(
        estimated, executable_, has_signer() ? cms_reservation_ : 0, fixed_, xml_entitlements_.size());
    // Runs at most once per signing: later rounds find the command that the first one added.
    if (!layout_.code_signature_command) add_code_signature_command(path_, slice_, layout_, reservation);
    // Keeps the lowest offset over all rounds. If __LINKEDIT ended at 0x8005, the first round
    // returns 0x8005 and a repeated one 0x8010; without the minimum the zeroed padding between
    // them would not be reported as changed.
    tail_start_ = std::min(tail_start_, reserve_space(path_, slice_, layout_, reservation));
    if (!layout_.code_signature_command)
      throw CodeSignError::macho(path_, "missing LC_CODE_SIGNATURE after reserve");
    code_limit_ = load<std::uint32_t>(slice_, *layout_.code_signature_command + 8, kLe);
    if (code_limit_ > slice_.size())
      throw CodeSignError::macho(
          "<memory>", fmt::format("code limit {} exceeds Mach-O length {}", code_limit_, slice_.size()));
  }

  void hash() {
    const std::span<const std::uint8_t> bytes(slice_.data(), slice_.size());
    // A plain byte vector has no release_unwritten(), so this branch must not be compiled for it.
    if constexpr (std::is_same_v<Buffer, FileImage>) {
      if (release_hashed_) {
        // The signing writes only the load commands and the signature space; the pages between
        // them are the file's own, so each goes back once hashed and a large file never lies in
        // memory whole.
        const std::uint64_t written_from = std::min(code_limit_, tail_start_);
        // Each hashed range is clipped to the bytes between the load commands and the signature
        // space. Giving back a page that was written would lose the edit, as the page would come
        // back from the file in its old form. The lower of the two offsets is taken because the
        // padding before the code limit was written as well.
        pages_ = hash_pages(bytes, code_limit_, [&](std::uint64_t from, std::uint64_t to) {
          slice_.release_unwritten(static_cast<std::size_t>(std::max(from, head_end())),
                                   static_cast<std::size_t>(std::min(to, written_from)));
        });
        return;
      }
    }
    pages_ = hash_pages(bytes, code_limit_);
  }

  // Hashed pages are given back to the file: nothing reads them from this image again.
  void release_hashed_pages() { release_hashed_ = true; }

  // False when the CMS blob did not fit its reservation; prepare() then runs again.
  bool finish(std::optional<std::span<const std::uint8_t>> info_plist,
              std::optional<std::span<const std::uint8_t>> code_resources) {
    // The sealed files come in as arguments, not from request_: PreparedMacho hashes before they
    // are known and clears them in its stored request. Needs pages_ and code_limit_ from a
    // prepare() on the slice as it is now.
    SignatureInputs inputs;
    inputs.identifier = request_.identifier;
    inputs.team_id = request_.team_id;
    inputs.data = std::span<const std::uint8_t>(slice_.data(), slice_.size());
    inputs.code_limit = code_limit_;
    inputs.exec_seg_base = layout_.text_start;
    inputs.exec_seg_limit = layout_.text_end;
    inputs.exec_seg_flags = exec_flags_;
    inputs.main_binary = executable_;
    inputs.requirements = requirements_;
    inputs.entitlements = xml_entitlements_;
    if (der_entitlements_) inputs.der_entitlements = std::span<const std::uint8_t>(*der_entitlements_);
    inputs.info_plist = info_plist;
    inputs.code_resources = code_resources;
    try {
      const Bytes signature = build_signature(inputs, pages_, request_.signer, cms_reservation_);
      const std::size_t command = *layout_.code_signature_command;
      // The size is read from the command, since reused space can be larger than the reservation
      // that was asked for.
      const std::uint64_t datasize = load<std::uint32_t>(slice_, command + 12, kLe);
      if (datasize < signature.size())
        throw CodeSignError::macho(path_, "encoded signature exceeded reserved LC_CODE_SIGNATURE size");
      if (!fits(code_limit_, datasize, slice_.size()))
        throw short_data(path_, "code signature", code_limit_ + datasize, slice_.size());
      const auto start = slice_.begin() + static_cast<std::ptrdiff_t>(code_limit_);
      std::copy(signature.begin(), signature.end(), start);
      // The space behind the signature is cleared up to datasize, so nothing from an earlier
      // signature or attempt remains there.
      std::fill(start + static_cast<std::ptrdiff_t>(signature.size()),
                start + static_cast<std::ptrdiff_t>(datasize), 0);
      return true;
    } catch (const CodeSignError& error) {
      // Only an oversized CMS blob can be cured by another round; every other error goes on to the
      // caller.
      if (error.kind() != CodeSignError::Kind::SignatureTooLarge) throw;
      cms_reservation_ = grown_cms_reservation(error.actual(), cms_reservation_);
      if (++attempts_ >= kMaxAttempts)
        throw CodeSignError::macho(path_, "CMS signature did not fit after repeated reservation growth");
      // The caller must run prepare() next. More space can change datasize and the __LINKEDIT
      // sizes in the load commands, and those bytes lie in the hashed pages, so the old hashes no
      // longer hold.
      return false;
    }
  }

  const SliceLayout& layout() const { return layout_; }
  std::uint64_t code_limit() const { return code_limit_; }
  // Every byte the signing changed lies before head_end() or from tail_start() on; the bytes in
  // between are the slice's own.
  std::uint64_t head_end() const {
    return layout_.header_size + static_cast<std::uint64_t>(layout_.sizeofcmds);
  }
  std::uint64_t tail_start() const { return tail_start_; }
  // How often the CMS reservation grew; each time the slice changed after reserve().
  int attempts() const { return attempts_; }

 private:
  bool has_signer() const { return request_.signer != nullptr; }

  const fs::path& path_;
  Buffer& slice_;
  const MachoSignRequest& request_;
  SliceLayout layout_;
  // entitlements_ refers to this member when the request has none. A copied or moved signing would
  // still point at the old object's dictionary, so signings are built in place and must stay
  // there.
  const platform::plist::Dictionary empty_{};
  const platform::plist::Dictionary& entitlements_;
  bool executable_;
  Bytes requirements_;
  Bytes xml_entitlements_;
  std::optional<Bytes> der_entitlements_;
  std::uint64_t fixed_ = 0;
  std::uint64_t exec_flags_ = 0;
  std::uint64_t cms_reservation_ = 0;
  int attempts_ = 0;
  bool release_hashed_ = false;
  std::uint64_t code_limit_ = 0;
  // Starts at the top so that the first reserve() sets it through the minimum.
  std::uint64_t tail_start_ = std::numeric_limits<std::uint64_t>::max();
  std::vector<PageHash> pages_;
};

}  // namespace

// Takes the slice by value and signs it in that buffer, so a caller that moves it in avoids a
// copy. The CPU fields can be read after the slice is moved out, because the layout holds its own
// values. The alignment is left 0 for plan_fat() to fill in.
SignedSlice sign_macho_slice(const fs::path& path, Bytes slice, const MachoSignRequest& request) {
  SliceSigning<Bytes> signing(path, slice, request);
  do {
    signing.prepare();
  } while (!signing.finish(request.info_plist, request.code_resources));
  return SignedSlice{std::move(slice), signing.layout().cputype, signing.layout().cpusubtype, 0};
}

namespace {

// Where the signed slices of a fat file go, and the new header.
struct FatLayout {
  // One offset per slice, in the order of the fat table.
  std::vector<std::uint64_t> offsets;
  std::uint64_t total = 0;
  Bytes header;
};

// `align` is an exponent, as in the fat table: 14 stands for a boundary of 16384 bytes.
struct FatSliceInfo {
  std::uint64_t size;
  std::uint32_t cputype;
  std::uint32_t cpusubtype;
  std::uint32_t align;
};

// Places the slices one after another behind the header, each rounded up to its own alignment. Two
// slices with align 14 start from position 48: the first goes to 16384, and if it holds 50000
// bytes the next position is 66384, which rounds to 81920.
FatLayout lay_out_fat(const fs::path& path, std::span<const FatSliceInfo> slices) {
  FatLayout layout;
  std::uint64_t position = wire::kFatHeaderSize + wire::kFatArchSize * slices.size();
  for (const FatSliceInfo& slice : slices) {
    // Shifting a 64-bit one by 64 or more is undefined, so the exponent is checked before it is
    // used.
    if (slice.align > 63)
      throw CodeSignError::macho(path, fmt::format("invalid fat arch alignment {}", slice.align));
    bool overflowed = false;
    const std::uint64_t offset = round_up(position, std::uint64_t{1} << slice.align, overflowed);
    if (overflowed || slice.size > std::numeric_limits<std::uint64_t>::max() - offset)
      throw overflow(path, "fat Mach-O data");
    layout.offsets.push_back(offset);
    position = offset + slice.size;
  }
  // Offsets and sizes are all at most the final position, so this one check covers the narrowing
  // casts below.
  if (position > kU32Max) throw CodeSignError::macho(path, "fat Mach-O exceeds 32-bit offsets");
  layout.total = position;

  append_be32(layout.header, wire::kFatMagic);
  append_be32(layout.header, static_cast<std::uint32_t>(slices.size()));
  for (std::size_t index = 0; index < slices.size(); ++index) {
    append_be32(layout.header, slices[index].cputype);
    append_be32(layout.header, slices[index].cpusubtype);
    append_be32(layout.header, static_cast<std::uint32_t>(layout.offsets[index]));
    append_be32(layout.header, static_cast<std::uint32_t>(slices[index].size));
    append_be32(layout.header, slices[index].align);
  }
  return layout;
}

// Signed slices of a fat file with their new offsets and the new header.
struct FatPlan {
  std::vector<SignedSlice> slices;
  FatLayout layout;
};

// Copies the slices out first, then signs the copies. `release_input` is called between the two
// steps so that the input need not stay in memory while signing; `bytes` must not be read after
// that.
FatPlan plan_fat(const fs::path& path, std::span<const std::uint8_t> bytes, std::span<const FatArch> entries,
                 const MachoSignRequest& request, const std::function<void()>& release_input) {
  std::vector<Bytes> copies(entries.size());
  parallel_each(entries.size(), [&](std::size_t index) {
    const FatArch& entry = entries[index];
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(entry.offset);
    // Leaves room for the signature so that growing the slice does not copy it. The page hashes
    // take 52 bytes per 4096, about 1/79 of the size, which the 1/64 covers; the rest is for the
    // CMS blob, including one doubling, and the small parts.
    reserve_buffer(copies[index], entry.size + entry.size / 64 + 2 * request.cms_reserve + 65536);
    copies[index].assign(first, first + static_cast<std::ptrdiff_t>(entry.size));
  });
  if (release_input) release_input();

  FatPlan plan;
  plan.slices.resize(entries.size());
  parallel_each(entries.size(), [&](std::size_t index) {
    // Each task writes the elements at its own index alone, so the vectors, already at full size,
    // need no lock.
    plan.slices[index] = sign_macho_slice(path, std::move(copies[index]), request);
    plan.slices[index].align = entries[index].align;
  });
  std::vector<FatSliceInfo> infos;
  for (const SignedSlice& slice : plan.slices)
    infos.push_back({slice.bytes.size(), slice.cputype, slice.cpusubtype, slice.align});
  plan.layout = lay_out_fat(path, infos);
  return plan;
}

}  // namespace

// Signs the slices and joins them into one new buffer, header first. An error in any slice is
// thrown before the buffer is made.
std::vector<std::uint8_t> rebuild_fat(const fs::path& path, std::span<const std::uint8_t> bytes,
                                      std::span<const FatArch> entries, const MachoSignRequest& request,
                                      const std::function<void()>& release_input) {
  FatPlan plan = plan_fat(path, bytes, entries, request, release_input);
  Bytes out;
  reserve_buffer(out, static_cast<std::size_t>(plan.layout.total));
  append(out, plan.layout.header);
  for (std::size_t index = 0; index < plan.slices.size(); ++index) {
    // Fills the gap up to the slice's offset with zeros. The layout's offsets rise past what has
    // been written, so this never cuts anything.
    out.resize(static_cast<std::size_t>(plan.layout.offsets[index]), 0);
    append(out, plan.slices[index].bytes);
    // Frees each slice once it is copied, since clearing alone would keep its memory; otherwise
    // the output and all slices would be held together at the end.
    Bytes().swap(plan.slices[index].bytes);
  }
  return out;
}

namespace {

// Feeds the bytes [from, to) of a file laid out as `pieces` with zeros between them.
void digest_range(StreamDigest& digest, std::span<const FilePiece> pieces, std::uint64_t total,
                  std::uint64_t from, std::uint64_t to) {
  // Walks the pieces in rising offset order and treats the space between them as zeros, clipping
  // each part to [from, to). With 48 bytes at 0 and a large piece at 16384, the range 0 to 20000
  // feeds 48 bytes, 16336 zeros and then 3616 bytes.
  std::uint64_t position = 0;
  const auto feed = [&](std::uint64_t start, std::uint64_t end, const std::uint8_t* bytes) {
    const std::uint64_t first = std::max(start, from);
    const std::uint64_t last = std::min(end, to);
    if (first >= last) return;
    const auto count = static_cast<std::size_t>(last - first);
    if (bytes == nullptr) {
      digest.update_zeros(count);
    } else {
      digest.update({bytes + (first - start), count});
    }
  };
  for (const FilePiece& piece : pieces) {
    feed(position, piece.offset, nullptr);
    feed(piece.offset, piece.offset + piece.bytes.size(), piece.bytes.data());
    position = piece.offset + piece.bytes.size();
  }
  feed(position, total, nullptr);
}

}  // namespace

// The signings hold references to path, request and the images in here, so a State must not move
// once they exist; PreparedMacho keeps it on the heap for that reason.
struct PreparedMacho::State {
  fs::path path;
  MachoSignRequest request;  // without the sealed files; what the signings refer to
  FileImage image;           // the whole file; a thin image is signed in it
  std::optional<SliceSigning<FileImage>> signing;
  // Empty for a thin file. This decides between `signing` and the two per-slice vectors
  // throughout.
  std::optional<std::vector<FatArch>> entries;
  std::vector<FileImage> slices;  // of a fat file, each signed in an image of its own
  std::vector<std::optional<SliceSigning<FileImage>>> slice_signings;
  // The new file's digests, fed while the pages are hashed with the bytes that are final by then.
  std::optional<StreamDigest> digest;
  // Bytes of the new file already fed to the digest; finish() continues from this offset.
  std::uint64_t digested = 0;

  // The new file as pieces, and its length.
  std::vector<FilePiece> pieces(std::uint64_t& total) {
    // The result points into the images and into `header`, so it is good only until an image is
    // resized or detached or this is called again, which replaces the header.
    if (!entries) {
      total = image.size();
      return {{0, std::span<const std::uint8_t>(image.data(), image.size())}};
    }
    std::vector<FatSliceInfo> infos;
    for (std::size_t index = 0; index < entries->size(); ++index) {
      const SliceLayout& layout = slice_signings[index]->layout();
      // Sizes come from the images as they are now, while the alignment is kept from the old
      // table.
      infos.push_back({slices[index].size(), layout.cputype, layout.cpusubtype, (*entries)[index].align});
    }
    header = lay_out_fat(path, infos);
    total = header.total;
    std::vector<FilePiece> out{{0, header.header}};
    for (std::size_t index = 0; index < entries->size(); ++index) {
      const std::uint64_t old_offset = (*entries)[index].offset;
      // How far the slice moves towards the end: from 16384 to 32768 gives 16384. A slice that
      // moves the other way gets 0 here, and finish() detaches it from the file instead.
      const std::uint64_t moved = header.offsets[index] > old_offset ? header.offsets[index] - old_offset : 0;
      out.push_back({header.offsets[index],
                     std::span<const std::uint8_t>(slices[index].data(), slices[index].size()), moved});
    }
    return out;
  }
  FatLayout header;

  // Hashes the pages of every slice; with a digest wanted, feeds it the bytes already final.
  void hash() {
    const auto hash_slices = [&] {
      if (!entries) {
        signing->hash();
        return;
      }
      parallel_each(slices.size(), [&](std::size_t index) { slice_signings[index]->hash(); });
    };
    if (!digest) return hash_slices();
    std::uint64_t total = 0;
    std::vector<FilePiece> layout;
    try {
      layout = pieces(total);
    } catch (const CodeSignError&) {
      return hash_slices();  // reported in its turn, after the slices' own faults
    }
    if (!entries) {
      // Everything before the code limit is final once the space is reserved, unless finish() has
      // to grow the CMS reservation.
      digested = signing->code_limit();
    } else {
      // The digest has to be fed in file order, so it can go no further than the first slice's
      // code limit: that slice's signature comes next and does not exist yet.
      digested = entries->empty() ? 0 : header.offsets[0] + slice_signings[0]->code_limit();
    }
    // Both sides only read the images, so the digest can run beside the page hashing.
    parallel_both(hash_slices, [&] { digest_range(*digest, layout, total, 0, digested); });
  }
};

namespace {

// Maps the file and reserves the signature space of every slice: every check of the signing
// short of building the signature.
void reserve_all(PreparedMacho::State& state, const fs::path& path, const MachoSignRequest& request) {
  // The copies are made before any signing is built, because the signings refer to these members
  // and not to the caller's objects.
  state.path = path;
  state.request = request;
  state.request.info_plist.reset();
  state.request.code_resources.reset();
  // Room for the signature (52 bytes per 4 KiB page plus the CMS) so that growing an image does
  // not move it.
  const SpareCapacity spare{static_cast<std::size_t>(2 * request.cms_reserve + 65536), 1};
  state.image = map_file_image(path, spare);
  state.entries = parse_fat_header(path, state.image);
  // Without a digest of the new file, nothing reads a slice's code again once it is hashed.
  const bool release = !state.digest;
  // A thin file is signed in the image of the whole file. For a fat one that image stays as it was
  // read, and each slice gets its own.
  if (!state.entries) {
    state.signing.emplace(state.path, state.image, state.request);
    if (release) state.signing->release_hashed_pages();
    state.signing->reserve();
    return;
  }
  const std::vector<FatArch>& entries = *state.entries;
  // Both vectors get their full size before the tasks start. Growing them later would move images
  // and signings that others refer to.
  state.slices.resize(entries.size());
  state.slice_signings.resize(entries.size());
  parallel_each(entries.size(), [&](std::size_t index) {
    state.slices[index] =
        map_file_range(path, entries[index].offset, static_cast<std::size_t>(entries[index].size), spare);
    state.slice_signings[index].emplace(state.path, state.slices[index], state.request);
    if (release) state.slice_signings[index]->release_hashed_pages();
    state.slice_signings[index]->reserve();
  });
}

}  // namespace

PreparedMacho::PreparedMacho(const fs::path& path, const MachoSignRequest& request, bool digest_file)
    : state_(std::make_unique<State>()) {
  // Has to come before reserve_all(), which looks at the digest to decide whether hashed pages may
  // be given back. With a digest wanted, the pages are read a second time.
  if (digest_file) state_->digest.emplace();
  reserve_all(*state_, path, request);
  state_->hash();
}

// Runs the reservation on private images and drops them, so the file is not changed and no page is
// hashed. Failures that only show while the signature is built, such as an oversized CMS blob, are
// not found here.
void check_macho(const fs::path& path, const MachoSignRequest& request) {
  PreparedMacho::State state;
  reserve_all(state, path, request);
  if (state.entries) {
    std::uint64_t total = 0;
    state.pieces(total);  // the new fat layout's own checks
  }
}

// Defined here because State is incomplete in the header. Moving a PreparedMacho passes on the
// pointer and leaves State in place, so the references inside it stay valid.
PreparedMacho::~PreparedMacho() = default;
PreparedMacho::PreparedMacho(PreparedMacho&&) noexcept = default;
PreparedMacho& PreparedMacho::operator=(PreparedMacho&&) noexcept = default;

// Takes the sealed files from `request`; the signer, identifier and the rest come from the copy
// made at construction. The file is written after every slice has been finished, so an error while
// signing leaves it as it was.
std::optional<FileDigests> PreparedMacho::finish(const MachoSignRequest& request) {
  State& state = *state_;
  bool changed = false;
  // The first round uses the hashes made by the constructor; prepare() runs only when the CMS blob
  // turned out too large.
  const auto finish_slice = [&](SliceSigning<FileImage>& signing) {
    while (!signing.finish(request.info_plist, request.code_resources)) signing.prepare();
  };
  if (!state.entries) {
    finish_slice(*state.signing);
    changed = state.signing->attempts() > 0;
  } else {
    parallel_each(state.slices.size(),
                  [&](std::size_t index) { finish_slice(*state.slice_signings[index]); });
    for (const auto& signing : state.slice_signings) changed = changed || signing->attempts() > 0;
  }
  std::uint64_t total = 0;
  // Asked for again after signing, since a grown reservation changes slice sizes and with them the
  // offsets of later slices.
  std::vector<FilePiece> pieces = state.pieces(total);
  // A slice that moves towards the start of the file would be overwritten before it is written
  // from its image; such a slice leaves the file first.
  for (std::size_t index = 0; state.entries && index < state.entries->size(); ++index) {
    // Piece 0 is the fat header, so slice `index` is piece index + 1.
    if (pieces[index + 1].offset < (*state.entries)[index].offset) state.slices[index].detach();
    // The view is taken again after detach(), in case the bytes now lie elsewhere.
    pieces[index + 1].bytes =
        std::span<const std::uint8_t>(state.slices[index].data(), state.slices[index].size());
  }
  std::optional<FileDigests> digests;
  if (state.digest) {
    // A grown CMS reservation changed bytes that were already fed: start again.
    if (changed) {
      state.digest.emplace();
      state.digested = 0;
    }
    // Feeds what was not yet final during hashing: for a thin file the signature space, for a fat
    // one everything from the first signature on.
    digest_range(*state.digest, pieces, total, state.digested, total);
    digests.emplace();
    state.digest->finish(digests->sha1, digests->sha256);
  }
  // For a fat file this image was never edited and holds the bytes as read, which the write
  // compares with. For a thin file it is the signed image, so it serves as the new content.
  const std::span<const std::uint8_t> old_content(state.image.data(), state.image.size());
  if (!state.entries) {
    const SliceSigning<FileImage>& signing = *state.signing;
    // The head covers the header and load commands, the tail the padding and signature. The bytes
    // between them were never written, so they need no comparison.
    const ByteRange changed[] = {{0, signing.head_end()}, {signing.tail_start(), total}};
    write_changed_image(state.path, old_content, changed);
  } else {
    write_changed_pieces(state.path, old_content, pieces, total);
  }
  return digests;
}

// Does both steps at once for callers that already have the sealed files; any digests are dropped.
void sign_macho(const fs::path& path, const MachoSignRequest& request) {
  PreparedMacho(path, request).finish(request);
}

}  // namespace inkseal
