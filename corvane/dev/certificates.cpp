/*
 * Reads development certificates from the developer services, and lists, revokes and requests them
 * for a team. The readers turn reply dictionaries into structs, a certificate's type being read as
 * a nested record. The iOS list is the full list narrowed by is_ios_certificate. Submitting a
 * signing request returns only an id, so the certificate itself has to be picked out of a later
 * list by its certificate_id.
 */
#include "corvane/dev/certificates.hpp"

#include <algorithm>

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"

namespace corvane {

using platform::plist::Dictionary;
using platform::plist::Value;

CertificateType read_certificate_type(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // The braces fill CertificateType by position. Seven neighbouring fields share one type, so a
  // swapped pair would still compile; keep this order equal to the struct's.
  return {record.optional_string("certificateTypeDisplayId"),
          record.optional_string("name"),
          record.optional_string("platform"),
          record.optional_string("permissionType"),
          record.optional_string("distributionType"),
          record.optional_string("distributionMethod"),
          record.optional_string("ownerType"),
          record.optional_signed("daysOverlap"),
          record.optional_signed("maxActiveCerts")};
}

DevelopmentCertificate read_development_certificate(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Also filled by position, in the order of DevelopmentCertificate. Every field is optional, so
  // code that uses a certificate has to check for its serial number or content before relying on
  // it.
  return {record.optional_string("name"),
          record.optional_string("certificateId"),
          record.optional_string("serialNumber"),
          record.optional_string("machineId"),
          record.optional_string("machineName"),
          record.optional_data("certContent"),
          record.optional_string("certificatePlatform"),
          record.optional_record<CertificateType>("certificateType", read_certificate_type),
          record.optional_string("status"),
          record.optional_signed("statusCode"),
          record.optional_date("expirationDate")};
}

SubmitCsrResponse read_submit_csr_response(const Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Unlike the certificate fields this id is read as required, since it is the only link from the
  // request to the issued certificate.
  return {record.string("certRequestId")};
}

namespace {

// No character outside ASCII lower-cases to "i", "o" or "s" (U+0130 becomes "i" plus a combining
// dot), so comparing the ASCII lower case is comparing the Unicode lower case.
bool names_ios(std::string_view platform) {
  // The size check settles most other names before a copy is made, and a longer name that merely
  // starts with "ios" is refused here.
  if (platform.size() != 3) return false;
  std::string lower(platform);
  for (char& c : lower) {
    // Shifts an upper-case letter by the distance between the two cases: 'I' is 73, and 73 - 65 +
    // 97 gives 105, which is 'i'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "ios";
}

}  // namespace

bool is_ios_certificate(const DevelopmentCertificate& certificate) {
  // The certificate's own platform decides alone when present: "macOS" here gives false even if
  // the type's platform says "ios".
  if (certificate.certificate_platform) return names_ios(*certificate.certificate_platform);
  // With no platform stated anywhere the certificate is kept, so a sparse record still shows up in
  // the iOS list.
  if (!certificate.certificate_type || !certificate.certificate_type->platform) return true;
  return names_ios(*certificate.certificate_type->platform);
}

std::vector<DevelopmentCertificate> DeveloperSession::list_all_development_certs(
    const DeveloperTeam& team, std::optional<DevPlatform> platform) {
  return with_context("Failed to list development certificates", [&] {
    return developer_request_result(
        developer_action_url("listAllDevelopmentCerts", platform), Dictionary{{"teamId", team.team_id}},
        "certificates", [](const Value& value) {
          return RecordReader::read_list<DevelopmentCertificate>(value, "", read_development_certificate);
        });
  });
}

std::vector<DevelopmentCertificate> DeveloperSession::list_ios_development_certs(const DeveloperTeam& team) {
  std::vector<DevelopmentCertificate> certificates = list_all_development_certs(team, DevPlatform::Ios);
  // The ios/ path of the request is not taken as proof of the platform; every returned certificate
  // is tested as well.
  std::erase_if(certificates,
                [](const DevelopmentCertificate& certificate) { return !is_ios_certificate(certificate); });
  return certificates;
}

void DeveloperSession::revoke_development_cert(const DeveloperTeam& team, std::string_view serial_number,
                                               std::optional<DevPlatform> platform) {
  with_context("Failed to revoke development certificate", [&] {
    // Revoking goes by serial number, not by certificate_id. The reply is dropped, and a nonzero
    // result code throws.
    developer_request_reply(developer_action_url("revokeDevelopmentCert", platform),
                            Dictionary{{"teamId", team.team_id}, {"serialNumber", serial_number}});
  });
}

SubmitCsrResponse DeveloperSession::submit_development_csr(const DeveloperTeam& team, std::string_view csr,
                                                           std::string_view machine_name,
                                                           std::optional<DevPlatform> platform) {
  // A new machine id is drawn for each submission, so two requests from the same machine carry
  // different ids.
  std::string machine_id = random_uuid();
  // Upper-cases the hex digits a to f and passes other characters through unchanged.
  std::transform(machine_id.begin(), machine_id.end(), machine_id.begin(),
                 [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; });
  return with_context("Failed to submit development CSR", [&] {
    // The machine name is sent as given, without sanitize_developer_name. One that a property list
    // cannot hold makes the request fail before it is sent.
    return developer_request_result(developer_action_url("submitDevelopmentCSR", platform),
                                    Dictionary{{"teamId", team.team_id},
                                               {"csrContent", csr},
                                               {"machineName", machine_name},
                                               {"machineId", machine_id}},
                                    "certRequest",
                                    [](const Value& value) { return read_submit_csr_response(value); });
  });
}

}  // namespace corvane
