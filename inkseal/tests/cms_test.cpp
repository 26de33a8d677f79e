/*
 * Checks the detached CMS signature that CmsSigner builds over a list of code directories, by
 * parsing the DER with OpenSSL rather than comparing it with a stored blob. A test makes a signer
 * from fixtures, calls build_cms_signature, and passes the bytes through decode before inspecting
 * attributes, algorithms or certificates. The first directory in the list is the signed content,
 * while the hashes of the listed directories travel as signed attributes. Refusals are checked
 * through the kind or text of the error raised. The two constant directories are shared by the
 * tests and never modified.
 */
#include "inkseal/cms.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "inkseal/digest.hpp"
#include "inkseal/tests/support.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// d2i moves the cursor past what it parsed, so comparing it with the end of the buffer proves that
// no bytes trail the structure.
Cms decode(const Bytes& der) {
  const unsigned char* cursor = der.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  EXPECT_TRUE(cms);
  EXPECT_EQ(cursor, der.data() + der.size());
  return cms;
}

// OpenSSL's own verification of the detached signature against the test CA.
bool openssl_verifies(CMS_ContentInfo* cms, const Bytes& content) {
  X509_STORE* store = X509_STORE_new();
  const Cert ca = load_cert(fixtures() / "ca.pem");
  X509_STORE_add_cert(store, ca.get());
  // CMS_verify otherwise checks the signer certificate for S/MIME signing, a purpose that has no
  // bearing on what is tested here.
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store), X509_PURPOSE_ANY);
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // No certificates are supplied separately, so the signer's certificate must be found inside the
  // CMS. The content arrives through the BIO because the signature is detached, and CMS_BINARY
  // stops OpenSSL from translating line endings before hashing.
  const int ok = CMS_verify(cms, nullptr, store, data, nullptr, CMS_BINARY);
  BIO_free(data);
  X509_STORE_free(store);
  // A failed verification is an expected result in some tests. Its entries would otherwise stay in
  // the thread's error queue and surface in later OpenSSL calls.
  ERR_clear_error();
  return ok == 1;
}

// Returns the content octets of a signed attribute of the first signer, without tag and length.
// The -3 makes OpenSSL insist that the attribute occurs once and holds a single value. A missing
// attribute, a repeated one or a value of another ASN.1 type all give an empty result, so callers
// must pass the exact type they expect.
Bytes attribute(CMS_ContentInfo* cms, const char* oid, int type) {
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  auto* value = static_cast<ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(signer, object, -3, type));
  ASN1_OBJECT_free(object);
  if (value == nullptr) return {};
  return Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
}

// The two directories differ in length and fill, so a digest or signature made over the wrong one
// cannot match by accident.
const Bytes kSha1Directory(200, 0x11);
const Bytes kSha256Directory(300, 0x22);

TEST(CmsSignature, SignsBothDirectoriesVerifiablyWithTheirHashes) {
  const auto signer = fixture_signer();
  const CodeDirectoryRef refs[] = {{kSha1Directory, DigestKind::Sha1},
                                   {kSha256Directory, DigestKind::Sha256}};
  const Bytes der = signer->build_cms_signature(refs);
  const Cms cms = decode(der);
  // Only the first entry is the signed content, so the same signature must fail against the second
  // directory.
  EXPECT_TRUE(openssl_verifies(cms.get(), kSha1Directory));
  EXPECT_FALSE(openssl_verifies(cms.get(), kSha256Directory));
  // The message digest is SHA-256 even though the primary directory is listed as Sha1: the kind in
  // the reference does not choose the signature's own hash.
  EXPECT_EQ(attribute(cms.get(), "1.2.840.113549.1.9.4", V_ASN1_OCTET_STRING),
            digest_bytes(DigestKind::Sha256, kSha1Directory));
  EXPECT_EQ(attribute(cms.get(), "1.2.840.113549.1.9.5", V_ASN1_UTCTIME),
            Bytes({'2', '6', '0', '5', '0', '1', '1', '2', '0', '0', '0', '0', 'Z'}));
  const Bytes listed = attribute(cms.get(), "1.2.840.113635.100.9.1", V_ASN1_OCTET_STRING);
  // Stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), '\n');
  // The plist lists 20-byte hashes: the 32-byte SHA-256 digest is cut to its first 20 bytes, the
  // length of a SHA-1 digest. The DER attribute checked in the next test keeps all 32.
  const Bytes sha256 = digest_bytes(DigestKind::Sha256, kSha256Directory);
  const plist::Value expected(plist::Dictionary{
      {"cdhashes",
       plist::Value(plist::Array{plist::Value(digest_bytes(DigestKind::Sha1, kSha1Directory)),
                                 plist::Value(plist::Data(sha256.begin(), sha256.begin() + 20))})}});
  EXPECT_EQ(plist::parse(listed), expected);
  // Same inputs, same bytes: RSA PKCS#1 v1.5 and DER leave nothing to chance.
  EXPECT_EQ(signer->build_cms_signature(refs), der);
}

// The final 1 asks for dotted numbers even when OpenSSL knows a name for the object, so
// comparisons do not depend on its name table.
std::string oid_of(const ASN1_OBJECT* object) {
  char text[80];
  OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

// Absent parameters are reported as V_ASN1_UNDEF, so this tells an explicit NULL from a missing
// field. The two encode to different bytes.
bool has_null_parameters(const X509_ALGOR* algorithm) {
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  return type == V_ASN1_NULL;
}

TEST(CmsSignature, HasTheFixedAttributeSetAndAlgorithms) {
  const CodeDirectoryRef refs[] = {{kSha1Directory, DigestKind::Sha1},
                                   {kSha256Directory, DigestKind::Sha256}};
  const Cms cms = decode(fixture_signer()->build_cms_signature(refs));
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  std::vector<std::string> order;
  for (int index = 0; index < CMS_signed_get_attr_count(signer); ++index)
    order.push_back(oid_of(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signer, index))));
  // DER sorts a SET OF by encoded bytes, and the length octet comes early, so shorter attributes
  // lead. The signing time has 28 content bytes (0x1c) and the message digest 47 (0x2f), which
  // puts 9.5 before 9.4.
  EXPECT_EQ(order,
            (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                                      "1.2.840.113635.100.9.2", "1.2.840.113635.100.9.1"}));
  // OpenSSL returns -1 when the unsigned set is absent and 0 when it is empty; both are accepted.
  EXPECT_LE(CMS_unsigned_get_attr_count(signer), 0);

  // The DER hashes: one value per directory, the SHA-1 one first, each with its full digest.
  X509_ATTRIBUTE* hashes = CMS_signed_get_attr(signer, 3);
  ASSERT_EQ(X509_ATTRIBUTE_count(hashes), 2);
  const std::pair<const char*, Bytes> expected[] = {
      {"1.3.14.3.2.26", digest_bytes(DigestKind::Sha1, kSha1Directory)},
      {"2.16.840.1.101.3.4.2.1", digest_bytes(DigestKind::Sha256, kSha256Directory)}};
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(hashes, index);
    ASSERT_EQ(value->type, V_ASN1_SEQUENCE);
    const unsigned char* cursor = value->value.sequence->data;
    // Parses the value as a generic sequence, which should hold the hash algorithm's OID followed
    // by the digest. The stack is owned here and must be freed with its elements.
    ASN1_SEQUENCE_ANY* pair = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, value->value.sequence->length);
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(sk_ASN1_TYPE_num(pair), 2);
    EXPECT_EQ(oid_of(sk_ASN1_TYPE_value(pair, 0)->value.object), expected[index].first);
    const ASN1_STRING* digest = sk_ASN1_TYPE_value(pair, 1)->value.octet_string;
    EXPECT_EQ(
        Bytes(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest)),
        expected[index].second);
    sk_ASN1_TYPE_pop_free(pair, ASN1_TYPE_free);
  }

  X509_ALGOR* digest_algorithm = nullptr;
  X509_ALGOR* signature_algorithm = nullptr;
  // The algorithm pointers are borrowed from the signer info and stay valid only while the CMS
  // lives.
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest_algorithm, &signature_algorithm);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, digest_algorithm);
  EXPECT_EQ(oid_of(oid), "2.16.840.1.101.3.4.2.1");
  EXPECT_TRUE(has_null_parameters(digest_algorithm));
  X509_ALGOR_get0(&oid, nullptr, nullptr, signature_algorithm);
  EXPECT_EQ(oid_of(oid), "1.2.840.113549.1.1.11");
  EXPECT_TRUE(has_null_parameters(signature_algorithm));
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
  // The outer pointer addresses the content slot; a null inside it means the signature is
  // detached.
  EXPECT_EQ(*CMS_get0_content(cms.get()), nullptr);
  STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms.get());
  EXPECT_EQ(crls, nullptr);
  sk_X509_CRL_pop_free(crls, X509_CRL_free);
}

TEST(CmsSignature, RefusesListsWithoutTheNeededDirectories) {
  const auto signer = fixture_signer();
  // This list has a primary directory, so it gets past the first check and fails on the missing
  // SHA-256 entry.
  const CodeDirectoryRef only_sha1[] = {{kSha1Directory, DigestKind::Sha1}};
  EXPECT_EQ(error_text([&] { signer->build_cms_signature({}); }),
            "CMS signing error: cannot build CMS without a primary CodeDirectory");
  EXPECT_EQ(error_text([&] { signer->build_cms_signature(only_sha1); }),
            "CMS signing error: cannot build CMS without a SHA-256 CodeDirectory");
  // Two equal code-directory hashes cannot both be members of the DER SET.
  const CodeDirectoryRef twice[] = {{kSha256Directory, DigestKind::Sha256},
                                    {kSha256Directory, DigestKind::Sha256}};
  const auto duplicate = error_of([&] { signer->build_cms_signature(twice); });
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->kind(), CodeSignError::Kind::Cms);
  // A lone SHA-256 directory satisfies both requirements, being primary and SHA-256 at once.
  const CodeDirectoryRef only_sha256[] = {{kSha256Directory, DigestKind::Sha256}};
  const Cms cms = decode(signer->build_cms_signature(only_sha256));
  EXPECT_TRUE(openssl_verifies(cms.get(), kSha256Directory));
}

TEST(CmsSignature, SigningTimeForms) {
  const CodeDirectoryRef refs[] = {{kSha256Directory, DigestKind::Sha256}};
  // The first second for which CMS requires GeneralizedTime. UTCTime has a two-digit year and
  // covers dates through 2049, so the text grows from 13 to 15 characters.
  const auto year_2050 = CmsSigner::Time(std::chrono::seconds(2524608000));  // 2050-01-01T00:00:00Z
  const Cms late = decode(fixture_signer(year_2050)->build_cms_signature(refs));
  EXPECT_EQ(attribute(late.get(), "1.2.840.113549.1.9.5", V_ASN1_GENERALIZEDTIME),
            Bytes({'2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));
  // Without a time the attribute is left out, and the signature still verifies because signing
  // time is optional.
  const Cms none = decode(fixture_signer(std::nullopt)->build_cms_signature(refs));
  EXPECT_TRUE(attribute(none.get(), "1.2.840.113549.1.9.5", V_ASN1_UTCTIME).empty());
  EXPECT_TRUE(openssl_verifies(none.get(), kSha256Directory));
  const auto before_1970 = CmsSigner::Time(std::chrono::seconds(-10));
  // Construction and signing both sit inside the lambda, so the test does not fix which of them
  // rejects the time.
  EXPECT_EQ(error_of([&] { fixture_signer(before_1970)->build_cms_signature(refs); })->kind(),
            CodeSignError::Kind::Cms);
}

TEST(CmsSigner, CarriesEachCertificateOnceAndChecksTheKey) {
  const Key key = load_key(fixtures() / "leaf.key");
  const Cert leaf = load_cert(fixtures() / "leaf.pem");
  const Cert ca = load_cert(fixtures() / "ca.pem");
  // The CA appears twice, and the leaf is also passed as the signing certificate. Four mentions
  // must still yield two embedded certificates.
  X509* chain[] = {ca.get(), leaf.get(), ca.get()};
  const CmsSigner signer(key.get(), leaf.get(), chain, fixed_time());
  const CodeDirectoryRef refs[] = {{kSha256Directory, DigestKind::Sha256}};
  const Cms cms = decode(signer.build_cms_signature(refs));
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  EXPECT_EQ(sk_X509_num(certs), 2);
  // The get1 call returned a new stack with its own references, so both the stack and its
  // certificates are released.
  sk_X509_pop_free(certs, X509_free);

  const Key other = load_key(fixtures() / "other.key");
  // The constructor alone must raise the error, before any signature is requested.
  const auto mismatch = error_of([&] { CmsSigner(other.get(), leaf.get(), {}, fixed_time()); });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->kind(), CodeSignError::Kind::Cms);
  EXPECT_NE(mismatch->display().find("does not belong to the signing certificate"), std::string::npos);
}

}  // namespace
}  // namespace inkseal
