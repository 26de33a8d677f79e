// Development certificates issued from a CSR up to the team's limit, and team provisioning
// profiles signed by the service.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "corvane/tests/dev_sim/fixture.hpp"

namespace corvane::devsim {
namespace {

using platform::plist::Dictionary;

// A new P-256 key's certificate signing request in PEM form.
std::string make_csr() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509_REQ* request = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(request);
  // The first -1 lets OpenSSL measure the string, the second appends the entry at the end of the
  // name, and 0 starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Palomire"), -1,
                             -1, 0);
  // The subject and the public key must be in place before signing, because the signature covers
  // both.
  X509_REQ_set_pubkey(request, key);
  X509_REQ_sign(request, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(out, request);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed.
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_REQ_free(request);
  EVP_PKEY_free(key);
  return pem;
}

// The caller owns the returned certificate and releases it with X509_free.
X509* read_pem_certificate(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return certificate;
}

// True when the DER certificate was signed by the issuer's key.
bool issued_by(const std::vector<std::uint8_t>& der, const fs::path& issuer_pem) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate cursor.
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  X509* issuer = read_pem_certificate(issuer_pem);
  // The key is borrowed from the issuer: it is not freed here and must not be used after the
  // issuer is freed.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify can also return a negative value on error, so the result is compared with 1. It
  // checks the signature alone, not the validity dates.
  const bool verified = certificate != nullptr && key != nullptr && X509_verify(certificate, key) == 1;
  X509_free(certificate);
  X509_free(issuer);
  return verified;
}

// The content of a CMS signed-data blob whose signature verifies against the issuer.
std::optional<std::string> verified_content(const std::vector<std::uint8_t>& blob,
                                            const fs::path& issuer_pem) {
  // The BIO reads the blob in place without copying it, so the blob must outlive the BIO.
  BIO* in = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  X509_STORE* store = X509_STORE_new();
  X509* issuer = read_pem_certificate(issuer_pem);
  // The store takes its own reference to the issuer, which is why both are freed below.
  X509_STORE_add_cert(store, issuer);
  BIO* out = BIO_new(BIO_s_mem());
  // Stays empty when the blob can't be parsed or doesn't verify, which keeps failure apart from
  // valid but empty content.
  std::optional<std::string> content;
  // No extra certificates are passed, so the signer's must be inside the blob, and it must chain
  // to the issuer, the one certificate in the store. The content is also taken from the blob, as
  // no detached data is given, and is written to out.
  if (cms != nullptr && CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    content = std::string(data, static_cast<std::size_t>(size));
  }
  BIO_free(out);
  X509_free(issuer);
  X509_STORE_free(store);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return content;
}

TEST_F(DevServices, ASubmittedCsrBecomesAListedCertificateUpToTheLimit) {
  start({{"max_certs", 2}});
  DeveloperSession developer = session();
  EXPECT_TRUE(developer.list_all_development_certs(kTeam).empty());
  // Kept in a variable because the request body is compared with it below; the other submissions
  // each use a new key.
  const std::string csr = make_csr();
  const SubmitCsrResponse first = developer.submit_development_csr(kTeam, csr, "Palomire");
  const SubmitCsrResponse second = developer.submit_development_csr(kTeam, make_csr(), "Palomire");

  const std::vector<json> submissions = requests_for("submitDevelopmentCSR");
  ASSERT_EQ(submissions.size(), 2U);
  const Dictionary body = body_of(submissions[0]);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale",
                                                     "teamId", "csrContent", "machineName", "machineId"}));
  EXPECT_EQ(*body.find("csrContent")->as_string(), csr);
  const std::string machine_id = *body.find("machineId")->as_string();
  // An upper-case version 4 UUID, unlike the lower-case ones that random_uuid returns.
  EXPECT_TRUE(std::regex_match(
      machine_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << machine_id;
  // The machine ID is made anew for each submission, even when team and machine name are the same.
  EXPECT_NE(machine_id, *body_of(submissions[1]).find("machineId")->as_string());
  EXPECT_EQ(submissions[0]["path"], "/services/QH65B2/ios/submitDevelopmentCSR.action?clientId=XABBG36SBA");

  const std::vector<DevelopmentCertificate> listed = developer.list_ios_development_certs(kTeam);
  ASSERT_EQ(listed.size(), 2U);
  // The ID returned for the request is the one the list shows as certificate_id, so a caller can
  // find the certificate it has just requested. The list keeps the order of issue.
  EXPECT_EQ(listed[0].certificate_id, first.cert_request_id);
  EXPECT_EQ(listed[1].certificate_id, second.cert_request_id);
  // The machine ID sent with the request comes back in the list, which ties a certificate to its
  // submission.
  EXPECT_EQ(listed[0].machine_id, machine_id);
  EXPECT_EQ(listed[0].machine_name, "Palomire");
  ASSERT_TRUE(listed[0].cert_content);
  EXPECT_TRUE(issued_by(*listed[0].cert_content, dir_ / "issuer.pem"));
  ASSERT_TRUE(listed[0].certificate_type);
  EXPECT_EQ(listed[0].certificate_type->max_active_certs, 2);
  EXPECT_TRUE(listed[0].expiration_date);
  EXPECT_EQ(requests_for("listAllDevelopmentCerts").back()["path"],
            "/services/QH65B2/ios/listAllDevelopmentCerts.action?clientId=XABBG36SBA");

  // Two certificates are active and the limit is two, so the third request is refused with the
  // code that callers can test for.
  const platform::report::Report limit =
      failure_of([&] { developer.submit_development_csr(kTeam, make_csr(), "Palomire"); });
  EXPECT_EQ(chain(limit).at(0), "Failed to submit development CSR");
  const SideloadError* error = limit.find<SideloadError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), SideloadError::Kind::DeveloperError);
  EXPECT_EQ(error->code(), kCertificateLimitCode);

  // Revoking one makes room for the next.
  developer.revoke_development_cert(kTeam, *listed[0].serial_number);
  EXPECT_EQ(*body_of(requests_for("revokeDevelopmentCert").at(0)).find("serialNumber")->as_string(),
            *listed[0].serial_number);
  EXPECT_EQ(developer.list_all_development_certs(kTeam).size(), 1U);
  developer.submit_development_csr(kTeam, make_csr(), "Palomire");
  EXPECT_EQ(developer.list_all_development_certs(kTeam).size(), 2U);

  // The listed vector is a copy from before the revocation, so it still holds the serial number
  // that the service no longer accepts.
  const platform::report::Report unknown =
      failure_of([&] { developer.revoke_development_cert(kTeam, *listed[0].serial_number); });
  EXPECT_EQ(chain(unknown).at(0), "Failed to revoke development certificate");
  EXPECT_EQ(unknown.find<SideloadError>()->kind(), SideloadError::Kind::DeveloperError);
  expect_clean_envelopes();
}

TEST_F(DevServices, TheIosListKeepsTheServicesOrder) {
  // A null argument leaves its field out of the entry altogether, so the cases below can test
  // absent platforms.
  auto cert = [](std::string id, json platform, json type_platform) {
    json made = {{"certificateId", id}};
    if (!platform.is_null()) made["certificatePlatform"] = platform;
    if (!type_platform.is_null()) made["certificateType"] = {{"platform", type_platform}};
    return made;
  };
  // The certificate's own platform is looked at first, then that of its type, ignoring case.
  // Number 1 matches directly and 3 through its type; 4 names no platform and is kept. Number 2 is
  // dropped because its own "mac" outweighs the type's "ios", 5 because of tvos, and 6 because the
  // trailing space is not trimmed.
  start({{"certificates", json::array({cert("1", "iOS", nullptr), cert("2", "mac", "ios"),
                                       cert("3", nullptr, "IOS"), cert("4", nullptr, nullptr),
                                       cert("5", nullptr, "tvos"), cert("6", "ios ", nullptr)})}});
  DeveloperSession developer = session();
  std::vector<std::string> ids;
  for (const DevelopmentCertificate& certificate : developer.list_ios_development_certs(kTeam))
    ids.push_back(*certificate.certificate_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4"}));
  // The full list applies no platform filter, so all six entries are there.
  EXPECT_EQ(developer.list_all_development_certs(kTeam).size(), 6U);
}

TEST_F(DevServices, UnreadableCertificateRepliesFailTheList) {
  // The first entry is readable, but the second has a string where data is expected. One bad entry
  // fails the whole list instead of being skipped, and the error gives its index, 1.
  start({{"certificates", json::array({{{"certificateId", "1"}}, {{"certContent", "MAM="}}})}});
  DeveloperSession developer = session();
  EXPECT_EQ(failure_chain([&] { developer.list_ios_development_certs(kTeam); }),
            (std::vector<std::string>{
                "Failed to list development certificates", "Failed to extract developer request result",
                "Failed to deserialize plist struct for key 'certificates': invalid type: "
                "string, expected data at [1].certContent"}));

  // The result code reports success, so the failure comes from reading certRequest, which has a
  // status but lacks the required ID.
  start({{"canned",
          {{"submitDevelopmentCSR", {{"reply", {{"resultCode", 0}, {"certRequest", {{"status", 1}}}}}}}}}});
  DeveloperSession submitting = session();
  EXPECT_EQ(failure_chain([&] { submitting.submit_development_csr(kTeam, make_csr(), "Palomire"); }),
            (std::vector<std::string>{
                "Failed to submit development CSR", "Failed to extract developer request result",
                "Failed to deserialize plist struct for key 'certRequest': missing field "
                "`certRequestId`"}));
}

TEST_F(DevServices, TeamProfilesAreSignedByTheServiceAndDownloadedEachTime) {
  start();
  DeveloperSession developer = session();
  // The device is registered before the download so that the profile has one to list; the
  // ProvisionedDevices count of 1 below depends on it.
  developer.ensure_device_registered(kTeam, "00008030-001A2B3C4D5E6F70", "Phone");
  developer.submit_development_csr(kTeam, make_csr(), "Palomire");
  const AppId app_id = developer.add_app_id(kTeam, "App", "com.example.app");
  const ProvisioningProfile profile = developer.download_team_provisioning_profile(kTeam, app_id);
  EXPECT_EQ(profile.app_id_id, app_id.app_id_id);
  EXPECT_EQ(profile.pro_pro_platorm, "ios");
  EXPECT_EQ(profile.is_team_profile, true);
  EXPECT_FALSE(profile.is_template_profile);
  EXPECT_GT(profile.date_expire.unix_seconds(), static_cast<double>(std::time(nullptr)));

  // The plist is read from the content that the signature check returns, so the values below are
  // known to be the signed ones.
  const std::optional<std::string> content = verified_content(profile.encoded_profile, dir_ / "issuer.pem");
  ASSERT_TRUE(content);
  const platform::plist::Value inner = platform::plist::parse_xml(*content);
  const Dictionary& entitlements = *inner.as_dictionary()->find("Entitlements")->as_dictionary();
  // The team ID, a dot and the bundle identifier make up the application identifier.
  EXPECT_EQ(*entitlements.find("application-identifier")->as_string(), "TEAM123456.com.example.app");
  EXPECT_EQ(*inner.as_dictionary()->find("UUID")->as_string(), profile.uuid);
  EXPECT_EQ(inner.as_dictionary()->find("ProvisionedDevices")->as_array()->size(), 1U);

  // The same arguments give a profile with another UUID, and two requests are on record, so the
  // client doesn't reuse the earlier download.
  const ProvisioningProfile again = developer.download_team_provisioning_profile(kTeam, app_id);
  EXPECT_NE(again.uuid, profile.uuid);
  const std::vector<json> downloads = requests_for("downloadTeamProvisioningProfile");
  ASSERT_EQ(downloads.size(), 2U);
  EXPECT_EQ(keys_of(body_of(downloads[0])),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId",
                                      "appIdId"}));
  expect_clean_envelopes();
}

TEST_F(DevServices, AProfileReplyWithoutItsFileFails) {
  // The entry lacks encodedProfile, so the error below can name that field as the missing one.
  json profile = {{"filename", "a.mobileprovision"},
                  {"provisioningProfileId", "P"},
                  {"name", "N"},
                  {"status", "Active"},
                  {"type", "iOS Development"},
                  {"distributionMethod", "limited"},
                  {"UUID", "U"},
                  {"dateExpire", {{"$date", "2030-01-01T00:00:00Z"}}},
                  {"appIdId", "A"},
                  {"isTemplateProfile", false}};
  start({{"canned",
          {{"downloadTeamProvisioningProfile",
            {{"reply", {{"resultCode", 0}, {"provisioningProfile", profile}}}}}}}});
  DeveloperSession developer = session();
  // Built by hand, since the canned reply doesn't depend on an app ID having been added first.
  const AppId app_id{"A", "com.example.app", "App", {}, std::nullopt};
  EXPECT_EQ(failure_chain([&] { developer.download_team_provisioning_profile(kTeam, app_id); }),
            (std::vector<std::string>{
                "Failed to download provisioning profile", "Failed to extract developer request result",
                "Failed to deserialize plist struct for key 'provisioningProfile': missing field "
                "`encodedProfile`"}));

  // The profile now has its file, but result code 9 takes precedence: the chain holds the
  // service's code and userString and no line about extracting the result.
  profile["encodedProfile"] = {{"$data", "MIIB"}};
  start({{"canned",
          {{"downloadTeamProvisioningProfile",
            {{"reply", {{"resultCode", 9}, {"userString", "No"}, {"provisioningProfile", profile}}}}}}}});
  DeveloperSession refused = session();
  EXPECT_EQ(failure_chain([&] { refused.download_team_provisioning_profile(kTeam, app_id); }),
            (std::vector<std::string>{"Failed to download provisioning profile", "Developer error 9: No"}));
}

}  // namespace
}  // namespace corvane::devsim
