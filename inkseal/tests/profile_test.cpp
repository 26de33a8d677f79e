/*
 * Checks how parse_provisioning_profile unwraps a CMS message, reads the property list inside it
 * and reports input it can't use. Most inputs are built in memory: a dictionary becomes XML, and
 * envelope() wraps that text in CMS and returns DER bytes for the parser. Signed forms use the
 * leaf key and certificate from the generated fixtures, so those must exist first. The error table
 * then breaks one layer at a time, from the outer DER down to single dictionary keys, and compares
 * both the error kind and the start of its text.
 */
#include "inkseal/profile.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "inkseal/tests/support.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

enum class Envelope { Signed, SignedWithoutCerts, Detached, Data };

Bytes envelope(const std::string& content, Envelope kind = Envelope::Signed) {
  // The memory BIO reads straight from `content` without copying it. Neither CMS call streams, so
  // the content has been consumed by the time they return and the BIO can be freed before
  // encoding.
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = nullptr;
  if (kind == Envelope::Data) {
    cms = CMS_data_create(in, CMS_BINARY);
  } else {
    const Key key = load_key(fixtures() / "leaf.key");
    const Cert cert = load_cert(fixtures() / "leaf.pem");
    // CMS_BINARY keeps OpenSSL from rewriting line endings as for MIME text, so the plist comes
    // back byte for byte. CMS_NOCERTS leaves the signer's certificate out of the message, and
    // CMS_DETACHED leaves out the content itself.
    unsigned flags = CMS_BINARY;
    if (kind == Envelope::SignedWithoutCerts) flags |= CMS_NOCERTS;
    if (kind == Envelope::Detached) flags |= CMS_DETACHED;
    cms = CMS_sign(cert.get(), key.get(), nullptr, in, flags);
  }
  BIO_free(in);
  EXPECT_NE(cms, nullptr);
  // The first call, with no output buffer, only measures the encoding. The second writes it and
  // moves `cursor` past the end, which is why it gets a separate pointer.
  const int length = i2d_CMS_ContentInfo(cms, nullptr);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_CMS_ContentInfo(cms, &cursor);
  CMS_ContentInfo_free(cms);
  return der;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string profile_xml(plist::Dictionary body) {
  return plist::write_xml(plist::Value(std::move(body)));
}

// Items are plist values, not just strings, so a case can put a number in the list.
plist::Value strings(std::initializer_list<plist::Value> items) {
  return plist::Value(plist::Array(items));
}

const plist::Dictionary kEntitlements{{"get-task-allow", plist::Value(true)}};

// SEQUENCE { OID 1.2.840.113549.1.7.<kind>, [0] { SEQUENCE { INTEGER 1 } } }: a sound ContentInfo
// shell around content that is no valid SignedData or EnvelopedData.
Bytes shell_around_junk(std::uint8_t kind) {
  // The lengths must add up for the shell to decode: 11 bytes of OID plus 7 bytes of [0] make the
  // 0x12 after the first tag.
  return {0x30, 0x12, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
          0x01, 0x07, kind, 0xa0, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01};
}

TEST(ProvisioningProfile, ReadsTheDownloadedForm) {
  const EmbeddedProfile profile = parse_provisioning_profile(read_file(fixtures() / "main.mobileprovision"));
  EXPECT_EQ(profile.team_identifier, "TEAM123456");
  EXPECT_EQ(*profile.entitlements.find("get-task-allow"), plist::Value(true));
  EXPECT_EQ(profile.embedded_plist.find("AppIDName")->as_string()->c_str(), std::string("Test"));
  EXPECT_EQ(profile.certificates.size(), 2u);
  const Bytes signed_without =
      envelope(profile_xml({{"TeamIdentifier", strings({"T1"})}, {"Entitlements", kEntitlements}}),
               Envelope::SignedWithoutCerts);
  EXPECT_TRUE(parse_provisioning_profile(signed_without).certificates.empty());
}

TEST(ProvisioningProfile, ChoosesTheTeamIdentifier) {
  struct Case {
    const char* name;
    plist::Dictionary body;
    std::string team;
  };
  // The first item of TeamIdentifier wins, so T1 is chosen over T2. An empty list falls back to
  // the prefix. So does a list whose first item is no string: {1, "T2"} gives P, because later
  // items aren't searched.
  const Case cases[] = {
      {"team first",
       {{"TeamIdentifier", strings({"T1", "T2"})}, {"ApplicationIdentifierPrefix", strings({"P"})}},
       "T1"},
      {"empty team list",
       {{"TeamIdentifier", plist::Value(plist::Array{})}, {"ApplicationIdentifierPrefix", strings({"P"})}},
       "P"},
      {"number first",
       {{"TeamIdentifier", strings({plist::Value(1), "T2"})},
        {"ApplicationIdentifierPrefix", strings({"P"})}},
       "P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plist::Dictionary body = c.body;
    // Entitlements are required as well, so without them each case would end in an error instead
    // of a team. The copy is needed because the cases are const.
    body.insert_or_assign("Entitlements", plist::Value(kEntitlements));
    EXPECT_EQ(parse_provisioning_profile(envelope(profile_xml(body))).team_identifier, c.team);
  }
}

TEST(ProvisioningProfile, ReportsBrokenProfiles) {
  const std::string good = profile_xml({{"TeamIdentifier", strings({"T"})}, {"Entitlements", kEntitlements}});
  struct Case {
    const char* name;
    Bytes bytes;
    CodeSignError::Kind kind;
    std::string text;
  };
  const Bytes binary =
      plist::write_binary(plist::Value(plist::Dictionary{{"TeamIdentifier", strings({"T"})}}));
  // The rows also fix the order of the checks. With both keys absent, the missing team is what
  // gets reported. The binary plist is well formed, yet it must fail as a plist error before its
  // missing entitlements matter. One zero byte after a good ContentInfo is enough to make decoding
  // fail.
  const Case cases[] = {
      {"not DER", Bytes{1, 2, 3}, CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: failed to decode CMS ContentInfo: "},
      {"no content", Bytes{0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02},
       CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: failed to decode CMS ContentInfo: "},
      {"bytes after the ContentInfo", concat(envelope(good), Bytes{0}),
       CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: failed to decode CMS ContentInfo: "},
      {"data content", envelope(good, Envelope::Data), CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: CMS ContentInfo is not SignedData"},
      {"broken enveloped data", shell_around_junk(0x03), CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: CMS ContentInfo is not SignedData"},
      {"broken signed data", shell_around_junk(0x02), CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: failed to decode CMS SignedData: "},
      {"detached", envelope(good, Envelope::Detached), CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: CMS SignedData has no embedded plist"},
      {"binary plist", envelope(std::string(binary.begin(), binary.end())), CodeSignError::Kind::Plist,
       "plist error: "},
      {"array root", envelope(plist::write_xml(plist::Value(plist::Array{}))),
       CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: embedded plist is not a dictionary"},
      {"no team", envelope(profile_xml({{"Entitlements", kEntitlements}})),
       CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: profile is missing TeamIdentifier/ApplicationIdentifierPrefix"},
      {"neither", envelope(profile_xml({})), CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: profile is missing TeamIdentifier/ApplicationIdentifierPrefix"},
      {"entitlements array",
       envelope(
           profile_xml({{"TeamIdentifier", strings({"T"})}, {"Entitlements", plist::Value(plist::Array{})}})),
       CodeSignError::Kind::ProvisioningProfile,
       "provisioning profile error: profile is missing Entitlements dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_of([&] { parse_provisioning_profile(c.bytes); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // Only the start is compared, since texts ending in a colon and a space are followed by detail
    // that isn't fixed here.
    EXPECT_EQ(error->display().rfind(c.text, 0), 0u) << error->display();
  }
}

}  // namespace
}  // namespace inkseal
