/*
 * Exercises Mach-O signing from header parsing to files on disk. Tests build small images with
 * tiny_macho and fat_of, patch fields by offset, and sign them in memory with sign_macho_slice,
 * which then serves as the reference for sign_macho and PreparedMacho on files; rebuild_fat plays
 * that part for fat files. Signing reuses or adds the LC_CODE_SIGNATURE command, reserves space
 * after __LINKEDIT, and grows the reservation when the CMS turns out larger. Refused input must
 * give a CodeSignError and leave the file as it was. Signed fixtures are also checked with a
 * verifier command.
 */
#include "inkseal/macho.hpp"

#include <atomic>

#include <tbb/global_control.h>

#include "inkseal/signature.hpp"
#include "inkseal/tests/support.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;

// With no signer the signature carries no CMS blob and its reservation is exact. The request is
// given a plain pointer, so the signer must outlive the signing calls made with it.
MachoSignRequest request_for(const std::string& identifier, const CodeSigner* signer = nullptr) {
  MachoSignRequest request;
  request.identifier = identifier;
  request.team_id = "TEAM123456";
  request.signer = signer;
  return request;
}

// Returns a CMS of a fixed size whatever it is asked to sign.
class SizedSigner final : public CodeSigner {
 public:
  explicit SizedSigner(std::size_t size) : size_(size) {}
  std::vector<std::uint8_t> build_cms_signature(std::span<const CodeDirectoryRef>) const override {
    return std::vector<std::uint8_t>(size_, 0x5a);
  }

 private:
  std::size_t size_;
};

// Each CMS is larger than twice the one before, so no reservation ever catches up.
class GrowingSigner final : public CodeSigner {
 public:
  // Gives 20000 bytes on the first call, 40000 on the second, 80000 on the third; a reservation
  // sized for one answer is too small for the next.
  std::vector<std::uint8_t> build_cms_signature(std::span<const CodeDirectoryRef>) const override {
    const std::size_t calls = calls_++;
    return std::vector<std::uint8_t>((std::size_t{20000} << calls), 0x5a);
  }

 private:
  // Mutable because the method is const, and atomic so that calls from several threads would each
  // get their own number.
  mutable std::atomic<std::size_t> calls_{0};
};

std::string message_of(const Bytes& slice) {
  return error_text([&] { sign_macho_slice("f", slice, request_for("x")); });
}

TEST(FatHeader, RejectsMalformedTables) {
  // A fat header is big-endian: magic, then the entry count, here 1. Each entry takes 20 bytes
  // with offset at +8, size at +12 and alignment at +16, so the first spans bytes 8 to 27 and a
  // second 28 to 47.
  Bytes fat = {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 1};
  Bytes short_slice = fat;
  // 28 bytes hold the header and one whole entry, so the table check passes and the slice check
  // fails: 64 + 16 = 80.
  short_slice.resize(28, 0);
  short_slice[8 + 11] = 0x40;  // offset 64
  short_slice[8 + 15] = 0x10;  // size 16
  // Two entries claiming the same 64 bytes.
  Bytes overlapping = {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2};
  overlapping.resize(128, 0);
  for (const std::size_t entry : {8u, 28u}) {
    overlapping[entry + 11] = 0x40;  // offset 64
    overlapping[entry + 15] = 0x40;  // size 64
  }
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  const Case cases[] = {
      {"three bytes", {0xca, 0xfe, 0xba}, "Mach-O error in f: file is too small"},
      {"64-bit fat",
       {0xca, 0xfe, 0xba, 0xbf, 0, 0, 0, 0},
       "Mach-O error in f: 64-bit fat Mach-O headers are not supported yet"},
      {"short header",
       {0xca, 0xfe, 0xba, 0xbe, 0},
       "Mach-O error in f: fat header requires 8 bytes, file only has 5"},
      {"short table", fat, "Mach-O error in f: fat architecture table requires 28 bytes, file only has 8"},
      {"slice past end", short_slice,
       "Mach-O error in f: fat architecture slice requires 80 bytes, file only has 28"},
      {"overlapping slices", overlapping, "Mach-O error in f: fat architecture slices overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { parse_fat_header("f", c.file); }), c.error);
  }
  EXPECT_FALSE(parse_fat_header("f", tiny_macho()).has_value());
}

TEST(MachoSlice, RejectsMalformedHeadersAndCommands) {
  // Each case changes a fresh copy of a valid slice. The 64-bit header takes 32 bytes with ncmds
  // at 16 and sizeofcmds at 20; the first segment command runs from 32 to 184 (72 bytes plus one
  // 80-byte section) and __LINKEDIT from 184 to 256. A command's size field is 4 bytes in, so 36
  // and 36 + 152 are the two cmdsize fields.
  const auto with = [](auto change) {
    Bytes bytes = tiny_macho();
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes slice;
    std::string error;
  };
  // The numbers follow from that layout: 32 + 0x100000 is 1048608, and two sections would need 72
  // + 160 = 232 bytes in a command of 152. A __LINKEDIT size of all ones makes offset plus size
  // wrap to 0x3fff, which would pass a plain comparison with the slice size, so it has its own
  // error.
  const Case cases[] = {
      {"big-endian magic", with([](Bytes& b) {
         b[0] = 0xfe;
         b[1] = 0xed;
         b[2] = 0xfa;
         b[3] = 0xce;
       }),
       "Mach-O error in f: unsupported Mach-O magic 0xcefaedfe"},
      {"sizeofcmds past end", with([](Bytes& b) { put32(b, 20, 0x100000); }),
       "Mach-O error in f: load commands requires 1048608 bytes, file only has 16640"},
      {"command smaller than 8", with([](Bytes& b) { put32(b, 36, 4); }),
       "Mach-O error in f: load command is smaller than 8 bytes"},
      {"command beyond sizeofcmds", with([](Bytes& b) { put32(b, 36 + 152, 0x1000); }),
       "Mach-O error in f: load command extends beyond sizeofcmds"},
      {"ncmds lies", with([](Bytes& b) { put32(b, 16, 3); }),
       "Mach-O error in f: load command is smaller than 8 bytes"},
      {"segment too small", with([](Bytes& b) {
         put32(b, 36 + 152, 40);
         put32(b, 20, 152 + 40);
       }),
       "Mach-O error in f: LC_SEGMENT_64 is too small"},
      {"sections exceed cmdsize", with([](Bytes& b) { put32(b, 32 + 64, 2); }),
       "Mach-O error in f: LC_SEGMENT_64 sections exceed cmdsize"},
      {"code signature too small", with([](Bytes& b) {
         put32(b, 32 + 152, 0x1d);
         put32(b, 36 + 152, 8);
         put32(b, 20, 152 + 8);
         put32(b, 16, 2);
       }),
       "Mach-O error in f: LC_CODE_SIGNATURE is too small"},
      {"no __LINKEDIT",
       with([](Bytes& b) { std::memcpy(&b[kTinyLinkeditCommand + 8], "__DATA\0\0\0\0", 10); }),
       "Mach-O error in f: missing __LINKEDIT segment for code signature"},
      {"__LINKEDIT past the end", with([](Bytes& b) { put64(b, kTinyLinkeditCommand + 48, 0x10000); }),
       "Mach-O error in f: __LINKEDIT extends beyond the Mach-O slice"},
      {"empty signature command counts no pages", with([](Bytes& b) {
         // Writes a third command in the space after the existing ones, with its data offset and
         // size left as they were. ncmds and sizeofcmds must grow with it, or the command would
         // not be read.
         put32(b, kTinyCommandsEnd, 0x1d);
         put32(b, kTinyCommandsEnd + 4, 16);
         put32(b, 16, 3);
         put32(b, 20, 152 + 72 + 16);
       }),
       "Mach-O error in f: encoded signature exceeded reserved LC_CODE_SIGNATURE size"},
      {"__LINKEDIT end overflow", with([](Bytes& b) { put64(b, kTinyLinkeditCommand + 48, ~0ULL); }),
       "Mach-O error in f: __LINKEDIT end overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.slice), c.error);
  }
}

TEST(MachoSlice, EveryTruncationFailsCleanly) {
  const Bytes whole = read_file(fixtures() / "macho/exe_signed");
  // The first 1024 cuts are tried one by one, because the header and load commands lie there and
  // are read field by field; after that 509, an odd step, keeps the cuts from falling on the same
  // alignment.
  for (std::size_t cut = 0; cut < whole.size(); cut += cut < 1024 ? 1 : 509) {
    SCOPED_TRACE(cut);
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // Signing a cut slice may also succeed. Of the failures, a CodeSignError of the two kinds
    // below is accepted; another kind or another exception type fails the test.
    try {
      sign_macho_slice("f", part, request_for("x"));
    } catch (const CodeSignError& error) {
      EXPECT_EQ(error.kind() == CodeSignError::Kind::MachO ||
                    error.kind() == CodeSignError::Kind::NeedsCodeSignatureAllocation,
                true)
          << error.display();
    }
  }
}

// Hostile input: random byte changes in the header and load commands give a signed slice or a
// CodeSignError, never a crash or an out-of-bounds access (run under the sanitizers to see the latter).
TEST(MachoSlice, RandomCorruptionGivesErrorsOnly) {
  const Bytes whole = read_file(fixtures() / "macho/exe_signed");
  // A xorshift generator with a fixed seed: each run sees the same 1500 inputs, so a failing round
  // can be repeated by its number. The state must not be 0, which the shifts would keep at 0 for
  // ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    Bytes changed = whole;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int edit = 0; edit < edits; ++edit) {
      const std::size_t at = next() % 700;  // header and load commands
      // About a third of the edits write 0xff, which makes sizes and offsets very large and so
      // reaches the range checks more often than uniform bytes would.
      changed[at] = static_cast<std::uint8_t>(next() % 3 == 0 ? 0xff : next());
    }
    try {
      sign_macho_slice("f", changed, request_for("x"));
    } catch (const CodeSignError& error) {
      EXPECT_FALSE(error.display().empty());
    }
  }
}

TEST(MachoSlice, AddsCommandAndPlacesSignatureAfterLinkedit) {
  // The odd size 0x101 makes the signature start need rounding: 0x4000 + 0x101 = 0x4101, then
  // 0x4110, with 0xf bytes of padding.
  const Bytes original = tiny_macho({.filetype = 2, .linkedit_offset = 0x4000, .linkedit_size = 0x101});
  const SignedSlice signed_slice = sign_macho_slice("f", original, request_for("com.example"));
  const Bytes& out = signed_slice.bytes;
  EXPECT_EQ(get32(out, 16), 3u);
  EXPECT_EQ(get32(out, 20), 152u + 72 + 16);
  EXPECT_EQ(get32(out, kTinyCommandsEnd), 0x1du);
  EXPECT_EQ(get32(out, kTinyCommandsEnd + 4), 16u);
  const std::uint32_t dataoff = get32(out, kTinyCommandsEnd + 8);
  const std::uint32_t datasize = get32(out, kTinyCommandsEnd + 12);
  EXPECT_EQ(dataoff, 0x4110u);  // end of __LINKEDIT rounded up to 16
  EXPECT_EQ(out.size(), dataoff + datasize);
  // __LINKEDIT must cover its old bytes, the padding and the signature, so its file size grows to
  // 0x110 + datasize; its memory size is that rounded up to 16 KiB pages.
  EXPECT_EQ(get64(out, kTinyLinkeditCommand + 48), 0x101u + 0xf + datasize);
  EXPECT_EQ(get64(out, kTinyLinkeditCommand + 32), (0x101u + 0xf + datasize + 16383) / 16384 * 16384);
  // Signature blobs are big-endian, unlike the load commands: magic first, then total length at
  // +4.
  EXPECT_EQ(get_be32(out, dataoff), 0xfade0cc0u);
  EXPECT_EQ(get_be32(out, dataoff + 4) <= datasize, true);
  // The reservation is exact without a CMS blob: the signature fills the space.
  EXPECT_EQ(get_be32(out, dataoff + 4), datasize);
}

TEST(MachoSlice, RefusesToOverwriteLoadCommandPadding) {
  Bytes dirty = tiny_macho();
  // Both slices lack 16 free zero bytes after the commands: dirty has a nonzero byte there, and
  // tight has section contents starting after 8.
  dirty[kTinyCommandsEnd + 5] = 1;
  const Bytes tight = tiny_macho({.text_section_offset = kTinyCommandsEnd + 8});
  for (const Bytes* slice : std::initializer_list<const Bytes*>{&dirty, &tight}) {
    const auto error = error_of([&] { sign_macho_slice("f", *slice, request_for("x")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CodeSignError::Kind::NeedsCodeSignatureAllocation);
    EXPECT_GT(error->signature_len(), 260u);
  }
}

TEST(MachoSlice, ReusesLargerSpaceAndGrowsSmallerAtTheEnd) {
  const Bytes first = sign_macho_slice("f", tiny_macho(), request_for("a")).bytes;
  const std::uint32_t dataoff = get32(first, kTinyCommandsEnd + 8);
  const std::uint32_t datasize = get32(first, kTinyCommandsEnd + 12);

  // A shorter identifier needs less room: same place, same size, zeros after the new signature.
  Bytes bigger_space = sign_macho_slice("f", tiny_macho(), request_for("a-much-longer-identifier")).bytes;
  const std::uint32_t big_size = get32(bigger_space, kTinyCommandsEnd + 12);
  const Bytes resigned = sign_macho_slice("f", bigger_space, request_for("a")).bytes;
  EXPECT_EQ(get32(resigned, kTinyCommandsEnd + 8), dataoff);
  EXPECT_EQ(get32(resigned, kTinyCommandsEnd + 12), big_size);
  EXPECT_EQ(resigned.size(), bigger_space.size());
  // The blob states its own length; the space past it must be cleared, or bytes of the longer old
  // signature would remain.
  const std::uint32_t length = get_be32(resigned, dataoff + 4);
  EXPECT_TRUE(
      std::all_of(resigned.begin() + dataoff + length, resigned.end(), [](auto b) { return b == 0; }));

  // A longer identifier grows the space in place at the end of the slice.
  const Bytes grown = sign_macho_slice("f", first, request_for("a-much-longer-identifier")).bytes;
  EXPECT_EQ(get32(grown, kTinyCommandsEnd + 8), dataoff);
  EXPECT_GT(get32(grown, kTinyCommandsEnd + 12), datasize);
  // Growing must leave no trace of the shorter signature: the result is byte for byte what signing
  // an unsigned slice gives.
  EXPECT_EQ(grown, bigger_space);

  Bytes trailing = first;
  // With one byte after the signature, growing it would run over data the command does not
  // describe, so it is refused.
  trailing.push_back(0);
  EXPECT_EQ(error_text([&] { sign_macho_slice("f", trailing, request_for("a-much-longer-identifier")); }),
            "Mach-O error in f: cannot grow a code signature that is not at the end of the Mach-O slice");
}

TEST(MachoSlice, GrowsCmsReservationUntilItFits) {
  struct Case {
    std::size_t cms;
    std::uint64_t reserved;
  };
  // Sizes are less 8 for the header that wraps the CMS, so 20000, 40000 and 108 bytes are needed.
  // The smallest stays at 16384 reserved. 20000 gets 32768, and 40000 gets 40960 rather than
  // 65536, so growth is not plain doubling.
  for (const Case& c : {Case{20000 - 8, 32768}, Case{40000 - 8, 40960}, Case{100, 16384}}) {
    SCOPED_TRACE(c.cms);
    const SizedSigner signer(c.cms);
    const MachoSignRequest request = request_for("x", &signer);
    const Bytes out = sign_macho_slice("f", tiny_macho({.filetype = 6}), request).bytes;
    const std::uint32_t datasize = get32(out, kTinyCommandsEnd + 12);
    const std::uint32_t used = get_be32(out, get32(out, kTinyCommandsEnd + 8) + 4);
    // The rest of the signature is packed, so the unused tail of the space is the CMS reservation
    // minus its blob: 32768 - 20000 = 12768 in the first case.
    EXPECT_EQ(datasize - used, c.reserved - (c.cms + 8));
  }
  const GrowingSigner growing;
  EXPECT_EQ(error_text([&] { sign_macho_slice("f", tiny_macho(), request_for("x", &growing)); }),
            "Mach-O error in f: CMS signature did not fit after repeated reservation growth");
}

TEST(FatFile, LaysOutSignedSlicesAtTheirAlignment) {
  const Bytes thin_a = tiny_macho({.filetype = 6});
  const Bytes thin_b = tiny_macho({.filetype = 6, .linkedit_size = 0x2345});
  Bytes fat(8 + 40, 0);
  auto be = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) fat[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  be(0, 0xcafebabe);
  be(4, 2);
  fat.resize(0x4000, 0);
  be(8 + 8, 0x4000);
  be(8 + 12, static_cast<std::uint32_t>(thin_a.size()));
  be(8 + 16, 14);
  fat.insert(fat.end(), thin_a.begin(), thin_a.end());
  fat.resize(0xc000, 0);
  be(28 + 8, 0xc000);
  be(28 + 12, static_cast<std::uint32_t>(thin_b.size()));
  be(28 + 16, 14);
  fat.insert(fat.end(), thin_b.begin(), thin_b.end());

  const fs::path dir = make_temp_dir("inkseal-fat");
  write_file(dir / "fat", fat);
  sign_macho(dir / "fat", request_for("fat"));
  const Bytes out = read_file(dir / "fat");
  const Bytes signed_a = sign_macho_slice("f", thin_a, request_for("fat")).bytes;
  const Bytes signed_b = sign_macho_slice("f", thin_b, request_for("fat")).bytes;
  EXPECT_EQ(get_be32(out, 8), 0x0100000cu);  // cputype from the slice
  EXPECT_EQ(get_be32(out, 16), 0x4000u);
  EXPECT_EQ(get_be32(out, 20), signed_a.size());
  EXPECT_EQ(get_be32(out, 24), 14u);
  // The second slice moves to the first 0x4000 boundary at or after the end of the signed first
  // one, and nothing is padded after the last slice.
  const std::uint32_t second = (0x4000 + signed_a.size() + 0x3fff) / 0x4000 * 0x4000;
  EXPECT_EQ(get_be32(out, 36), second);
  EXPECT_EQ(get_be32(out, 40), signed_b.size());
  EXPECT_EQ(out.size(), second + signed_b.size());
  EXPECT_TRUE(std::equal(signed_a.begin(), signed_a.end(), out.begin() + 0x4000));
  EXPECT_TRUE(std::equal(signed_b.begin(), signed_b.end(), out.begin() + second));
  // The in-memory form is the same file.
  EXPECT_EQ(rebuild_fat("f", fat, *parse_fat_header("f", fat), request_for("fat")), out);
}

// The file path signs in a private image of the file in two steps; the in-memory signer of a
// copy is its oracle.
TEST(SignMacho, PreparedFileMatchesTheInMemorySigner) {
  const SizedSigner large_cms(40000 - 8);
  const Bytes first = sign_macho_slice("f", tiny_macho(), request_for("a")).bytes;
  const Bytes bigger_space =
      sign_macho_slice("f", tiny_macho(), request_for("a-much-longer-identifier")).bytes;
  Bytes trailing = tiny_macho();
  trailing.resize(trailing.size() + 5000, 0x77);  // bytes after __LINKEDIT are cut away
  // Several MiB: parallel page hashes and more than one written block.
  const Bytes large = tiny_macho({.linkedit_size = 0x400000 + 123});
  const std::string info = "<plist/>";
  const std::string resources(70000, 'r');
  struct Case {
    std::string_view name;
    // A temporary bound here by brace initialisation lives as long as the array, which the rows
    // passing tiny_macho() rely on.
    const Bytes& file;
    const CodeSigner* signer;
    bool sealed;
  };
  const Case cases[] = {
      {"new command", tiny_macho(), nullptr, false},
      {"larger old space", bigger_space, nullptr, false},
      {"smaller old space at the end", first, nullptr, true},
      {"bytes after __LINKEDIT", trailing, nullptr, true},
      {"CMS reservation grows", tiny_macho(), &large_cms, true},
      {"large", large, &large_cms, true},
  };
  const fs::path dir = make_temp_dir("inkseal-prepared");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachoSignRequest request = request_for("a-much-longer-identifier", c.signer);
    if (c.sealed) {
      request.info_plist = std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
      request.code_resources =
          std::span(reinterpret_cast<const std::uint8_t*>(resources.data()), resources.size());
    }
    const Bytes expected = sign_macho_slice("f", c.file, request).bytes;
    write_file(dir / "f", c.file);
    // The constructor gets a request without Info.plist and resources, and finish gets the full
    // one; the result must still equal signing with both from the start.
    MachoSignRequest unsealed = request;
    unsealed.info_plist.reset();
    unsealed.code_resources.reset();
    PreparedMacho prepared(dir / "f", unsealed);
    // Preparing must not write: the file changes in finish alone.
    EXPECT_EQ(read_file(dir / "f"), c.file);
    prepared.finish(request);
    EXPECT_EQ(read_file(dir / "f"), expected);
    write_file(dir / "f", c.file);
    sign_macho(dir / "f", request);
    EXPECT_EQ(read_file(dir / "f"), expected);
  }
}

// Each slice of a fat file is signed in an image of the file itself, and the slices move when
// the file is written back; the in-memory rebuild of a copy is the oracle.
TEST(FatFile, SignedInPlaceWhereverItsSlicesMove) {
  // __LINKEDIT gets bytes of its own, so that a slice overwritten too early shows.
  const auto patterned = [](Bytes slice) {
    for (std::size_t at = 0x4000; at < slice.size(); ++at) slice[at] = static_cast<std::uint8_t>(at * 7 + 1);
    return slice;
  };
  const Bytes small = patterned(tiny_macho({.filetype = 6}));
  // Over a MiB, so that a slice moves by less than one written block.
  const Bytes large = patterned(tiny_macho({.filetype = 6, .linkedit_size = 0x280000}));
  struct Case {
    std::string_view name;
    std::vector<FatSlice> slices;
  };
  // A page-aligned slice that moves later by less than a page.
  const std::size_t grown = sign_macho_slice("f", large, request_for("fat")).bytes.size();
  // 48 + grown, rounded up to 4, is where the second slice will land after signing. Rounding that
  // down to 4096 gives its starting place, so it moves by less than a page.
  const auto second = static_cast<std::uint32_t>((48 + grown + 3) / 4 * 4 / 4096 * 4096);
  // The chosen place must not lie before the end of the unsigned first slice, or the two would
  // overlap and the fat header be rejected.
  ASSERT_GE(second, 48 + large.size());
  // In the first case the first slice ends at 0x4000 + 0x284000 = 0x288000, leaving 0x4000 bytes
  // before the second; a longer signature pushes the second to a later 0x4000 boundary. In the
  // third case the first slice falls back from 0x10000 to 0x4000, the first aligned offset after
  // the 48-byte header.
  const Case cases[] = {
      {"second slice moves later", {{large, 0x4000, 14}, {large, 0x4000 + 0x288000, 14}}},
      {"second slice moves later by less than a page", {{large, 48, 2}, {large, second, 2}}},
      {"first slice moves to the start", {{small, 0x10000, 14}, {large, 0x20000, 14}}},
      {"slices not on page boundaries", {{small, 0x1004, 2}, {small, 0x7002, 1}}},
  };
  const fs::path dir = make_temp_dir("inkseal-fat-moves");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes fat = fat_of(c.slices);
    const Bytes expected = rebuild_fat("f", fat, *parse_fat_header("f", fat), request_for("fat"));
    write_file(dir / "fat", fat);
    sign_macho(dir / "fat", request_for("fat"));
    EXPECT_EQ(read_file(dir / "fat"), expected);
  }
}

// The digests of the new file are fed while its pages are hashed; a grown CMS reservation changes
// bytes already fed.
TEST(SignMacho, PreparedFileDigestsAreThoseOfTheWrittenFile) {
  const SizedSigner small_cms(100);
  const SizedSigner large_cms(40000 - 8);
  const Bytes thin = tiny_macho({.linkedit_size = 0x200000});
  const Bytes fat = fat_of({{tiny_macho({.filetype = 6}), 0x4000, 14}, {thin, 0xc000, 14}});
  const fs::path dir = make_temp_dir("inkseal-digests");
  for (const Bytes* file : {&thin, &fat}) {
    for (const SizedSigner* signer : {&small_cms, &large_cms}) {
      SCOPED_TRACE(std::string(file == &thin ? "thin" : "fat") + (signer == &large_cms ? ", CMS grows" : ""));
      write_file(dir / "f", *file);
      // The last argument asks for digests of the finished file. With its 8-byte header the small
      // CMS needs 108 bytes and fits the first reservation of 16384; the large one needs 40000 and
      // forces the growth.
      PreparedMacho prepared(dir / "f", request_for("x", signer), true);
      const std::optional<FileDigests> digests = prepared.finish(request_for("x", signer));
      ASSERT_TRUE(digests);
      const Bytes out = read_file(dir / "f");
      EXPECT_EQ(Bytes(digests->sha1.begin(), digests->sha1.end()), digest_bytes(DigestKind::Sha1, out));
      EXPECT_EQ(Bytes(digests->sha256.begin(), digests->sha256.end()), digest_bytes(DigestKind::Sha256, out));
    }
  }
}

TEST(FatFile, EmptyTableKeepsOnlyTheHeader) {
  const fs::path dir = make_temp_dir("inkseal-fat0");
  // The entry count is 0 and 4 bytes follow the header: no slice claims them, so the result is the
  // 8-byte header alone.
  write_file(dir / "fat", Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0, 1, 2, 3, 4});
  sign_macho(dir / "fat", request_for("x"));
  EXPECT_EQ(read_file(dir / "fat"), (Bytes{0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0}));
}

TEST(SignMacho, LeavesTheFileUntouchedOnFailure) {
  const fs::path dir = make_temp_dir("inkseal-bad");
  Bytes bad = tiny_macho();
  bad[kTinyCommandsEnd + 1] = 7;
  write_file(dir / "bad", bad);
  EXPECT_EQ(error_of([&] { sign_macho(dir / "bad", request_for("x")); })->kind(),
            CodeSignError::Kind::NeedsCodeSignatureAllocation);
  EXPECT_EQ(read_file(dir / "bad"), bad);
  const auto missing = error_of([&] { sign_macho(dir / "missing", request_for("x")); });
  EXPECT_EQ(missing->kind(), CodeSignError::Kind::Io);
  EXPECT_EQ(missing->path(), dir / "missing");
}

TEST(SignMacho, SignedFilesPassTheVerifier) {
  const auto signer = fixture_signer();
  const fs::path dir = copy_of(fixtures() / "macho", "inkseal-machos");
  for (const char* name : {"exe", "exe_signed", "exe_x86_64", "lib.dylib", "fat.dylib"}) {
    SCOPED_TRACE(name);
    sign_macho(dir / name, request_for(name, signer.get()));
    const Command checked = verify("macho " + shell_quote(dir / name) + " --identifier " + name);
    EXPECT_EQ(checked.status, 0) << checked.output;
    // Signing again replaces the signature in place and still verifies.
    sign_macho(dir / name, request_for(name, signer.get()));
    const Command again = verify("macho " + shell_quote(dir / name) + " --identifier " + name);
    EXPECT_EQ(again.status, 0) << again.output;
  }
  // The verifier must be able to refuse, or the passes above would mean nothing.
  const Command unsigned_check =
      verify("macho " + shell_quote(fixtures() / "macho/exe") + " --identifier exe");
  EXPECT_NE(unsigned_check.status, 0);
}

TEST(SignMacho, OutputDoesNotDependOnWorkerCount) {
  const auto signer = fixture_signer();
  Bytes outputs[2];
  for (int round = 0; round < 2; ++round) {
    // The limit holds while this object lives, and TBB applies the smallest of the active limits;
    // scoping it to the round keeps 1 from carrying over to the second.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, round == 0 ? 1 : 8);
    const fs::path dir = copy_of(fixtures() / "macho", "inkseal-workers");
    sign_macho(dir / "fat.dylib", request_for("fat", signer.get()));
    outputs[round] = read_file(dir / "fat.dylib");
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Shapes whose signature would land on the header, on code or on commands, or where a new command
// would sit after slack that a reader walking ncmds commands never reaches. Each is refused, thin
// or inside a fat file, in memory or on disk, and the file stays as it was.
TEST(MachoSlice, RefusesSignatureSpaceThatWouldBreakTheFile) {
  struct Case {
    std::string_view name;
    Bytes slice;
    std::string_view message;
  };
  Bytes linkedit_at_zero = tiny_macho({.filetype = 6});
  // Offset and size both 0 put the end of __LINKEDIT at 0, so a signature there would cover the
  // header.
  put64(linkedit_at_zero, kTinyLinkeditCommand + 40, 0);
  put64(linkedit_at_zero, kTinyLinkeditCommand + 48, 0);
  Bytes linkedit_in_text = tiny_macho({.filetype = 6});  // __TEXT covers 0 to 0x4000
  put64(linkedit_in_text, kTinyLinkeditCommand + 40, 0x700);
  put64(linkedit_in_text, kTinyLinkeditCommand + 48, 0x100);
  Bytes signature_on_commands = tiny_macho({.filetype = 6});
  put32(signature_on_commands, 16, 3);
  put32(signature_on_commands, 20, 152 + 72 + 16);
  put32(signature_on_commands, kTinyCommandsEnd, 0x1d);
  put32(signature_on_commands, kTinyCommandsEnd + 4, 16);
  put32(signature_on_commands, kTinyCommandsEnd + 8, 48);
  put32(signature_on_commands, kTinyCommandsEnd + 12, 0x2000);
  Bytes slack = tiny_macho({.filetype = 6});
  put32(slack, 20, 152 + 72 + 32);
  // 0x110 is 32 + 224 + 16: the end of the commands counts the signature command, whether it is
  // present or still to be added.
  const Case cases[] = {
      {"__LINKEDIT ends at 0", linkedit_at_zero,
       "the end of __LINKEDIT at offset 0x0 lies inside the load commands, which end at 0x110"},
      {"__LINKEDIT ends inside __TEXT", linkedit_in_text,
       "the end of __LINKEDIT at offset 0x800 lies before the end of segment __TEXT (0x0 to 0x4000)"},
      {"signature over the load commands", signature_on_commands,
       "LC_CODE_SIGNATURE data at offset 0x30 lies inside the load commands, which end at 0x110"},
      {"sizeofcmds larger than its commands", slack,
       "sizeofcmds is 256 but the 2 load commands take 224 bytes; no LC_CODE_SIGNATURE can be added after "
       "the "
       "gap"},
  };
  const fs::path dir = make_temp_dir("inkseal-placement");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad slice comes second, after a valid one, so a signer that wrote slices as it went
    // would leave a half-changed file.
    const Bytes fat = fat_of({{tiny_macho({.filetype = 6}), 0x4000, 14}, {c.slice, 0xc000, 14}});
    // ASSERT_TRUE returns from this lambda alone, so the later checks of the case still run.
    const auto expect_refused = [&](const fs::path& path, const std::function<void()>& sign) {
      const auto error = error_of(sign);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), CodeSignError::Kind::MachO);
      EXPECT_EQ(error->path(), path);
      EXPECT_EQ(error->display(), "Mach-O error in " + path.string() + ": " + std::string(c.message));
    };
    expect_refused("thin", [&] { sign_macho_slice("thin", c.slice, request_for("x")); });
    expect_refused("fat", [&] { rebuild_fat("fat", fat, *parse_fat_header("fat", fat), request_for("x")); });
    for (const Bytes* file : {&c.slice, &fat}) {
      const fs::path path = dir / (file == &fat ? "fat-file" : "thin-file");
      write_file(path, *file);
      expect_refused(path, [&] { sign_macho(path, request_for("x")); });
      // check_macho must give the same error as sign_macho did; the comparison after both calls
      // shows that neither wrote to the file.
      expect_refused(path, [&] { check_macho(path, request_for("x")); });
      EXPECT_EQ(read_file(path), *file);
    }
  }
}

}  // namespace
}  // namespace inkseal
