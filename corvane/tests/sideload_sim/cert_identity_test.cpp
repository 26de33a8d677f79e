// The signing identity against the simulated developer services.
#include "corvane/sideload/cert_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "corvane/dev/developer_session.hpp"
#include "corvane/tests/dev_sim/fixture.hpp"
#include "corvane/tests/sideload_identity_support.hpp"
#include "corvane/util/storage.hpp"
#include "platform/text/base64.hpp"

namespace corvane::sideload {
namespace {

using devsim::DevServices;
using nlohmann::json;

constexpr const char* kAccount = "user@example.com";

// Builds a certificate entry as the simulated services list it. The default machine name equals
// the one identity() uses, so a test passes another name when the entry must not be taken for this
// machine's own.
json certificate_record(const std::string& id, X509* cert, std::optional<std::string> machine_id,
                        const std::string& machine_name = "Palomire", const std::string& serial = "ABC1") {
  const auto der = encode_certificate(cert);
  json record = {
      {"name", "Apple Development"},  {"certificateId", id},
      {"serialNumber", serial},       {"machineName", machine_name},
      {"certificatePlatform", "ios"}, {"certContent", {{"$data", platform::text::base64_encode(der)}}}};
  // Without a machine ID the key is left out entirely instead of being written as null.
  if (machine_id) record["machineId"] = *machine_id;
  return record;
}

// Replaces the answer to a signing request with a fixed one, so the services issue nothing new.
// The ID has to name an entry already in the scenario's certificate list, where the caller then
// looks for it.
json canned_submit(const std::string& id) {
  return {
      {"submitDevelopmentCSR", {{"reply", {{"resultCode", 0}, {"certRequest", {{"certRequestId", id}}}}}}}};
}

// Runs get_certificate_identity against the simulated services. Within one test, storage_ and the
// services keep their state between calls, so a second identity() sees the key and certificates
// the first one left. Each test starts with empty storage.
class SideloadCertificateIdentity : public DevServices {
 protected:
  // Opens a new developer session on each call, so whatever is reused between two calls comes from
  // storage or from the services and not from the session.
  CertificateIdentity identity(MaxCertsBehavior behavior = MaxCertsBehavior::fail(),
                               std::string_view machine_name = "Palomire") {
    DeveloperSession dev = session();
    const IdentitySource source{dev, storage_, kAccount, machine_name, behavior};
    return get_certificate_identity(source, devsim::kTeam);
  }
  // Lists serial numbers in the order in which the revocations were requested, which the tests
  // compare exactly.
  std::vector<std::string> revoked() {
    std::vector<std::string> serials;
    for (const json& entry : requests_for("revokeDevelopmentCert"))
      serials.push_back(*body_of(entry).find("serialNumber")->as_string());
    return serials;
  }
  // Stores `key` as the account's signing key.
  void store_key(EVP_PKEY* key) { storage_.store_data(signing_key_storage_key(kAccount), encode_pkcs8(key)); }

  InMemoryStorage storage_;
};

TEST_F(SideloadCertificateIdentity, KeyIsMadeOnceAndTheIssuedCertificateReused) {
  start();
  const CertificateIdentity first = identity();
  EXPECT_TRUE(storage_.retrieve_data(signing_key_storage_key(kAccount)).has_value());
  EXPECT_TRUE(sink_->has("Requesting new certificate"));
  EXPECT_TRUE(sink_->has("Successfully obtained certificate"));
  EXPECT_TRUE(certificate_matches_key(first.certificate.get(), first.private_key.get()));
  EXPECT_EQ(first.machine_name, "Palomire");
  EXPECT_FALSE(first.machine_id.empty());

  const CertificateIdentity second = identity();
  EXPECT_TRUE(sink_->has("Using existing private key from storage"));
  EXPECT_TRUE(sink_->has("Found matching certificate"));
  // Equal certificates together with an unchanged request count show that the second call took the
  // listed certificate instead of asking for another.
  EXPECT_EQ(X509_cmp(first.certificate.get(), second.certificate.get()), 0);
  EXPECT_EQ(requests_for("submitDevelopmentCSR").size(), 1u);

  // Another machine name is another machine: its certificate is not taken.
  identity(MaxCertsBehavior::fail(), "Elsewhere");
  EXPECT_EQ(requests_for("submitDevelopmentCSR").size(), 2u);
}

TEST_F(SideloadCertificateIdentity, RevokesTheLastStoredCertificateFirst) {
  KeyPtr other = generate_signing_key();
  CertPtr cert = testing::make_certificate(other.get(), "Old", "Old", other.get());
  // Two certificates stand against a limit of one, so a single revocation is not enough: after
  // BBBB goes, AAAA still fills the only place and has to go too. The differing serial numbers
  // make the order visible.
  start({{"max_certs", 1},
         {"certificates", json::array({certificate_record("A", cert.get(), "M", "Other", "AAAA"),
                                       certificate_record("B", cert.get(), "M", "Other", "BBBB")})}});
  identity(MaxCertsBehavior::revoke_automatically());
  EXPECT_EQ(revoked(), (std::vector<std::string>{"BBBB", "AAAA"}));
}

// Covers the three ways to end without a certificate. Failing at once and declining the choice
// both give the services' own error, while an empty choice leads to the attempt limit.
TEST_F(SideloadCertificateIdentity, FailAtTheLimitAndNoChoiceGiveTheLimitError) {
  KeyPtr other = generate_signing_key();
  CertPtr cert = testing::make_certificate(other.get(), "Old", "Old", other.get());
  start(
      {{"max_certs", 1}, {"certificates", json::array({certificate_record("A", cert.get(), "M", "Other")})}});
  EXPECT_EQ(devsim::failure_chain([&] { identity(); }).front(),
            "Developer error 7460: Maximum number of certificates reached");
  // An empty optional means that the user declined, which ends the request with the limit error.
  // This differs from a present but empty list, tested below.
  EXPECT_EQ(devsim::failure_chain([&] {
              identity(MaxCertsBehavior::ask([](std::vector<DevelopmentCertificate>) {
                return std::optional<std::vector<std::string>>();
              }));
            }).front(),
            "Developer error 7460: Maximum number of certificates reached");
  EXPECT_TRUE(sink_->has("User did not select any certificates to revoke"));
  // An empty choice revokes nothing and asks again, up to the attempt limit.
  int asked = 0;
  EXPECT_EQ(devsim::failure_chain([&] {
              identity(MaxCertsBehavior::ask([&](std::vector<DevelopmentCertificate>) {
                ++asked;
                return std::optional<std::vector<std::string>>(std::vector<std::string>{});
              }));
            }).front(),
            "Reached max attempts to request certificate");
  // The callback is asked once for each failed attempt, four times in all, before the request is
  // given up.
  EXPECT_EQ(asked, 4);
  // The check covers all three calls above, since the recorded requests add up over the test.
  EXPECT_TRUE(revoked().empty());
}

TEST_F(SideloadCertificateIdentity, AFailureOtherThanTheLimitIsReportedAsItself) {
  // The request is answered with a server error instead of the certificate limit. It must surface
  // as it is and must not be repeated, so exactly one submission is expected.
  start({{"canned", {{"submitDevelopmentCSR", {{"status", 503}, {"body", "service unavailable"}}}}}});
  const auto chain = devsim::failure_chain([&] { identity(); });
  EXPECT_NE(chain.front(), "Reached max attempts to request certificate");
  EXPECT_EQ(requests_for("submitDevelopmentCSR").size(), 1u);
}

// The listed certificate has the right machine name but belongs to another key, so the search
// passes over it and a request is sent. The canned answer then points at that same entry, and the
// comparison with the signing key has to refuse it.
TEST_F(SideloadCertificateIdentity, ACertificateForAnotherKeyIsRefused) {
  KeyPtr other = generate_signing_key();
  CertPtr cert = testing::make_certificate(other.get(), "Dev", "Dev", other.get());
  json scenario = {{"certificates", json::array({certificate_record("X", cert.get(), "M")})}};
  scenario["canned"] = canned_submit("X");
  start(scenario);
  EXPECT_EQ(devsim::failure_chain([&] { identity(); }).front(),
            "The certificate issued for the request does not match the signing key");
}

TEST_F(SideloadCertificateIdentity, ARecordWithoutMachineIdGetsAFreshSecret) {
  KeyPtr key = generate_signing_key();
  // Storing the key first makes the code use it instead of generating one; otherwise the
  // certificate below could not match.
  store_key(key.get());
  CertPtr cert = testing::make_certificate(key.get(), "Dev", "Dev", key.get());
  json scenario = {{"certificates", json::array({certificate_record("X", cert.get(), std::nullopt)})}};
  // The canned answer names the same entry, so the identity ends up with certificate X whether the
  // search or a request supplies it.
  scenario["canned"] = canned_submit("X");
  start(scenario);
  const CertificateIdentity first = identity();
  // A replacement of 36 characters is generated when the entry has no machine ID. It is not kept
  // between calls, so the second identity has a different one although key and certificate are the
  // same. The identity can still be exported, as the last check shows.
  EXPECT_EQ(first.machine_id.size(), 36u);
  const CertificateIdentity second = identity();
  EXPECT_NE(first.machine_id, second.machine_id);
  EXPECT_FALSE(export_pkcs12(first).empty());
}

// Name and machine match, so the search gets as far as decoding the content and fails there. That
// failure is logged and treated as no match, and one new certificate is requested.
TEST_F(SideloadCertificateIdentity, AnUndecodableCertificateStopsTheSearchAndANewOneIsRequested) {
  start({{"certificates", json::array({{{"name", "Broken"},
                                        {"certificateId", "Z"},
                                        {"serialNumber", "01"},
                                        {"machineName", "Palomire"},
                                        {"machineId", "M"},
                                        {"certificatePlatform", "ios"},
                                        {"certContent", {{"$data", "AAEC"}}}}})}});
  identity();
  // Only the start of the message is compared, because the text after it depends on the cause.
  bool logged = false;
  for (const auto& line : sink_->lines())
    logged = logged || line.message.starts_with("Failed to check for matching certificate: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(requests_for("submitDevelopmentCSR").size(), 1u);
}

}  // namespace
}  // namespace corvane::sideload
