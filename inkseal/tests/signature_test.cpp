/*
 * Checks the signature bytes against the layout of Apple's code-signing blobs, reading fields at
 * fixed offsets as big-endian numbers. Inputs holds the buffers and hands out SignatureInputs for
 * a library or a main executable; these go to build_code_directory for a single directory or to
 * build_signature for the whole SuperBlob. Page hashes are computed first and passed to the
 * directory builder, with the sequential version as the reference for the parallel one. The
 * remaining tests cover the flags derived from entitlements and the size limit on the CMS wrapper.
 */
#include "inkseal/signature.hpp"

#include <tbb/global_control.h>

#include "inkseal/digest.hpp"
#include "inkseal/entitlements.hpp"
#include "inkseal/tests/support.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

struct Inputs {
  // Stays the first member so that Inputs{pattern(n)} sets the data and leaves the other blobs at
  // their defaults.
  Bytes data;
  Bytes requirements = requirements_blob();
  Bytes entitlements = entitlements_xml_blob({});
  Bytes der = der_entitlements_blob({});
  SignatureInputs get(std::uint64_t code_limit, bool main_binary) const {
    SignatureInputs inputs;
    inputs.identifier = "com.example";
    inputs.team_id = "TEAM123456";
    inputs.data = data;
    inputs.code_limit = code_limit;
    inputs.main_binary = main_binary;
    inputs.requirements = requirements;
    inputs.entitlements = entitlements;
    // The DER entitlements are passed as a span over this object's buffer, so the Inputs must
    // outlive what get() returns. Setting them for main binaries only is what moves the special
    // slot count from five to seven.
    if (main_binary) inputs.der_entitlements = std::span<const std::uint8_t>(der);
    return inputs;
  }
};

Bytes pattern(std::size_t size) {
  Bytes data(size);
  // 4096 times 7 is a multiple of 256, so without the second term every page would have the same
  // bytes. With it, page 0 starts with 0 and page 1 with 1, and a swapped page hash shows up.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return data;
}

TEST(CodeDirectory, LaysOutHeaderSlotsAndPages) {
  struct Case {
    const char* name;
    std::uint64_t code_limit;
    bool main_binary;
    std::uint32_t special;
    std::uint32_t pages;
  };
  const Inputs inputs{pattern(8192)};
  for (const Case& c : {Case{"empty", 0, false, 5, 0}, Case{"4097 bytes", 4097, false, 5, 2},
                        Case{"executable", 8192, true, 7, 2}}) {
    SCOPED_TRACE(c.name);
    const SignatureInputs in = inputs.get(c.code_limit, c.main_binary);
    const auto pages = hash_pages_sequential(in.data, in.code_limit);
    for (const DigestKind kind : {DigestKind::Sha1, DigestKind::Sha256}) {
      const std::size_t hs = digest_size(kind);
      const Bytes cd = build_code_directory(in, kind, pages);
      // The header takes 88 bytes, then come both names with their terminating zeros: 88 + 12 + 11
      // = 111. With five SHA-1 special slots the page hashes start at 211; with seven SHA-256
      // slots they start at 335.
      const std::uint32_t hash_offset = 90 + 11 + 10 + c.special * hs;
      EXPECT_EQ(get_be32(cd, 0), 0xfade0c02u);
      EXPECT_EQ(get_be32(cd, 4), cd.size());
      EXPECT_EQ(cd.size(), hash_offset + c.pages * hs);
      EXPECT_EQ(get_be32(cd, 8), 0x20400u);
      EXPECT_EQ(get_be32(cd, 16), hash_offset);
      EXPECT_EQ(get_be32(cd, 20), 88u);
      EXPECT_EQ(get_be32(cd, 24), c.special);
      EXPECT_EQ(get_be32(cd, 28), c.pages);
      EXPECT_EQ(get_be32(cd, 32), c.code_limit);
      EXPECT_EQ(cd[36], hs);
      EXPECT_EQ(cd[37], kind == DigestKind::Sha1 ? 1 : 2);
      EXPECT_EQ(cd[39], 12);
      EXPECT_EQ(get_be32(cd, 48), 89u + 11);
      // The explicit length of 23 keeps the embedded zeros, which would otherwise end the string
      // early.
      EXPECT_EQ(std::string(cd.begin() + 88, cd.begin() + 111), std::string("com.example\0TEAM123456\0", 23));
      // Special slots are stored backwards in front of the page hashes. For SHA-1 and an offset of
      // 211, slot 1 covers bytes 191 to 210 and slot 5 covers bytes 111 to 130.
      const auto slot = [&](int n) {
        return Bytes(cd.begin() + hash_offset - n * hs, cd.begin() + hash_offset - (n - 1) * hs);
      };
      const Bytes zero(hs, 0);
      EXPECT_EQ(slot(1), zero);
      EXPECT_EQ(slot(2), digest_bytes(kind, inputs.requirements));
      EXPECT_EQ(slot(3), zero);
      EXPECT_EQ(slot(4), zero);
      EXPECT_EQ(slot(5), digest_bytes(kind, inputs.entitlements));
      if (c.main_binary) {
        EXPECT_EQ(slot(6), zero);
        EXPECT_EQ(slot(7), digest_bytes(kind, inputs.der));
      }
      if (c.pages == 2) {
        const Bytes last(cd.end() - hs, cd.end());
        // The last page is hashed at its real length, without padding: a limit of 4097 leaves a
        // single byte.
        EXPECT_EQ(last, digest_bytes(kind, std::span(inputs.data).subspan(4096, c.code_limit - 4096)));
      }
    }
  }
}

TEST(CodeDirectory, EdgeFields) {
  const Inputs inputs{pattern(16)};
  // This limit doesn't fit in 32 bits, so the old field holds 0 and the 64-bit field at offset 56
  // holds the value. The data is only 16 bytes long: the directory builder accepts that, while
  // build_signature compares the limit with the data.
  SignatureInputs in = inputs.get(1ULL << 32, false);
  in.team_id = "";
  const Bytes cd = build_code_directory(in, DigestKind::Sha1, {});
  EXPECT_EQ(get_be32(cd, 32), 0u);
  EXPECT_EQ(get_be32(cd, 56) == 1u && get_be32(cd, 60) == 0u, true);  // codeLimit64, big-endian
  EXPECT_EQ(get_be32(cd, 48), 89u + 11);
  // An empty team still takes up one zero byte, right after the identifier.
  EXPECT_EQ(cd[100], 0);

  SignatureInputs executable = inputs.get(16, true);
  executable.der_entitlements.reset();
  EXPECT_EQ(error_text([&] { build_code_directory(executable, DigestKind::Sha1, {}); }),
            "Mach-O error in <memory>: executable signatures require DER entitlements");
  EXPECT_EQ(error_text([&] { build_signature(inputs.get(17, false), nullptr, 0); }),
            "Mach-O error in <memory>: code limit 17 exceeds Mach-O length 16");
}

TEST(PageHashes, ParallelChunksMatchTheSequentialOracle) {
  // This makes 192 full pages and a short one of 1234 bytes, so the uneven end is covered too.
  const Bytes data = pattern(64 * 4096 * 3 + 1234);
  const auto oracle = hash_pages_sequential(data, data.size());
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
    const auto parallel = hash_pages(data, data.size());
    ASSERT_EQ(parallel.size(), oracle.size());
    EXPECT_EQ(std::memcmp(parallel.data(), oracle.data(), oracle.size() * sizeof(PageHash)), 0);
  }
}

TEST(Signature, ExecSegmentFlags) {
  // Only a boolean true counts: the false value and the string "yes" add nothing. The main binary
  // itself adds the lowest bit.
  const plist::Dictionary entitlements{{"get-task-allow", plist::Value(true)},
                                       {"dynamic-codesigning", plist::Value(false)},
                                       {"com.apple.private.cs.debugger", plist::Value("yes")}};
  EXPECT_EQ(exec_segment_flags(entitlements, true), 0x11u);
  EXPECT_EQ(exec_segment_flags(entitlements, false), 0x10u);
  EXPECT_EQ(exec_segment_flags({{"run-unsigned-code", plist::Value(true)},
                                {"com.apple.private.amfi.can-execute-cdhash", plist::Value(true)}},
                               false),
            0x210u);
}

TEST(Signature, AssemblesSuperBlobInSlotOrder) {
  const Inputs inputs{pattern(8192)};
  const Bytes library = build_signature(inputs.get(8192, false), nullptr, 0);
  EXPECT_EQ(get_be32(library, 0), 0xfade0cc0u);
  EXPECT_EQ(get_be32(library, 4), library.size());
  EXPECT_EQ(get_be32(library, 8), 4u);
  const std::uint32_t types[] = {0, 2, 5, 0x1000};
  // The index follows a 12-byte header with 8 bytes per blob, so the first blob starts at 44. Each
  // blob stores its own length at offset 4, and adding these up must reach the end with no gaps.
  std::uint32_t expected_offset = 12 + 8 * 4;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(get_be32(library, 12 + 8 * i), types[i]);
    EXPECT_EQ(get_be32(library, 16 + 8 * i), expected_offset);
    expected_offset += get_be32(library, expected_offset + 4);
  }
  EXPECT_EQ(expected_offset, library.size());

  const auto signer = fixture_signer();
  const Bytes executable = build_signature(inputs.get(8192, true), signer.get(), 16384);
  EXPECT_EQ(get_be32(executable, 8), 6u);
  EXPECT_EQ(get_be32(executable, 12 + 8 * 3), 7u);
  EXPECT_EQ(get_be32(executable, 12 + 8 * 5), 0x10000u);
  EXPECT_EQ(get_be32(executable, get_be32(executable, 16 + 8 * 5)), 0xfade0b01u);
}

TEST(Signature, CmsWrapperMustFitItsReservation) {
  // The wrapper adds 8 bytes: 16377 becomes 16385, one too many, while 16376 fills the reservation
  // exactly.
  const Bytes cms(16377, 1);
  const auto error = error_of([&] { wrap_cms_blob(cms, 16384); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CodeSignError::Kind::SignatureTooLarge);
  EXPECT_EQ(error->actual(), 16385u);
  EXPECT_EQ(error->reserved(), 16384u);
  EXPECT_EQ(wrap_cms_blob(Bytes(16376, 1), 16384).size(), 16384u);
}

}  // namespace
}  // namespace inkseal
