/*
 * Builds a signing identity by reusing what exists before asking the developer service for more.
 * The private key is read from storage, or made and stored; the team's certificates are then
 * searched for one holding its public half, and a new one is requested when none is found. A
 * refusal at the certificate limit leads to revocation under the caller's policy and another
 * submission, with the fetched list kept between attempts. The issued certificate is looked up by
 * request id and checked against the key before both are returned together.
 */
#include "corvane/sideload/cert_identity.hpp"

#include <array>

#include <fmt/format.h>

#include "corvane/certs/certs.hpp"
#include "corvane/dev/developer_session.hpp"
#include "corvane/util/error.hpp"
#include "corvane/util/storage.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"

namespace corvane::sideload {
namespace {

using platform::report::Report;

constexpr std::string_view kTarget = "corvane::sideload::cert_identity";
// Attempts 0 to 3 may submit; when the counter reaches 4 the loop throws instead of submitting a
// fifth time.
constexpr int kMaxSubmissions = 4;
constexpr std::string_view kLimitText = "Maximum number of certificates reached";

void info(std::string message) {
  platform::log::write(platform::log::Level::Info, kTarget, message);
}
void error(std::string message) {
  platform::log::write(platform::log::Level::Error, kTarget, message);
}

// A stored key that fails to decode makes this throw rather than fall back to a new key, so the
// existing entry is not overwritten. A new key is stored before it is returned, so a certificate
// issued for it can be matched by the next run even if this one fails later.
KeyPtr load_or_make_key(const IdentitySource& source) {
  const std::string key = signing_key_storage_key(source.account);
  if (const auto stored = source.storage.retrieve_data(key)) {
    info("Using existing private key from storage");
    return decode_pkcs8(*stored);
  }
  KeyPtr made = generate_signing_key();
  source.storage.store_data(key, encode_pkcs8(made.get()));
  return made;
}

// Takes ownership of both key and certificate. A record without a machine id gets a random one, so
// two calls for such a record give different ids.
CertificateIdentity identity_from(KeyPtr key, CertPtr cert, const DevelopmentCertificate& record) {
  return CertificateIdentity{std::move(key), std::move(cert),
                             machine_id_or_fresh(record.machine_id.value_or("")),
                             record.machine_name.value_or("")};
}

// The first certificate issued to this machine name that holds the key's public half.
std::optional<std::pair<CertPtr, DevelopmentCertificate>> find_matching(const IdentitySource& source,
                                                                        const DeveloperTeam& team,
                                                                        EVP_PKEY* key) {
  // A Report raised here, by the listing or by one undecodable certificate, ends the search and
  // counts as no match, so the caller goes on to request a new certificate.
  try {
    const std::vector<std::uint8_t> public_key = rsa_public_key_der(key);
    for (DevelopmentCertificate& record : source.session.list_ios_development_certs(team)) {
      if (!record.cert_content || !record.machine_id) continue;
      if (record.machine_name.value_or("") != source.machine_name) continue;
      CertPtr cert = decode_certificate(*record.cert_content);
      if (subject_public_key_bits(cert.get()) == public_key)
        return std::pair{std::move(cert), std::move(record)};
    }
  } catch (const Report& report) {
    error(fmt::format("Failed to check for matching certificate: {}", report.root().context->text()));
  }
  return std::nullopt;
}

// The first SideloadError in the report, depth first from its root.
const SideloadError* service_refusal(const Report& report) {
  return report.find<SideloadError>();
}

[[noreturn]] void fail_at_limit() {
  throw Report(SideloadError::developer_error(kCertificateLimitCode, std::string(kLimitText)));
}

// Makes room for another certificate or throws. The list in `stored` is fetched on the first
// refusal and reused on later ones, so a record popped in an earlier attempt is not picked again.
void handle_limit(const IdentitySource& source, const DeveloperTeam& team,
                  std::optional<std::vector<DevelopmentCertificate>>& stored) {
  if (!stored) {
    stored.emplace();
    // Revocation goes by serial number, so records without one are left out; the automatic case
    // relies on this when it dereferences the serial.
    for (DevelopmentCertificate& record : source.session.list_ios_development_certs(team))
      if (record.serial_number) stored->push_back(std::move(record));
  }
  switch (source.max_certs.kind) {
    case MaxCertsBehavior::Kind::Fail:
      fail_at_limit();
    case MaxCertsBehavior::Kind::RevokeAutomatically: {
      if (stored->empty()) {
        error("No more certificates to revoke but still hitting max certs error");
        fail_at_limit();
      }
      // Takes the last record: with serials A, B, C listed, the first refusal revokes C and a
      // second one revokes B.
      const DevelopmentCertificate record = std::move(stored->back());
      stored->pop_back();
      const auto shown = [](const std::optional<std::string>& text) {
        return text ? fmt::format("Some({})", platform::report::debug_quoted(*text)) : std::string("None");
      };
      info(fmt::format("Revoking certificate with name: {} ({})", shown(record.name),
                       shown(record.machine_name)));
      source.session.revoke_development_cert(team, *record.serial_number);
      return;
    }
    case MaxCertsBehavior::Kind::Ask: {
      const auto chosen = source.max_certs.callback(*stored);
      // An absent choice ends the request with the limit error, while an empty list revokes
      // nothing and lets the caller submit again.
      if (!chosen) {
        error("User did not select any certificates to revoke");
        fail_at_limit();
      }
      for (const std::string& serial : *chosen) {
        info(fmt::format("Revoking certificate with serial number: {}", serial));
        source.session.revoke_development_cert(team, serial);
      }
      return;
    }
  }
}

}  // namespace

std::span<const CarriedCertificate> carried_certificates() {
  static const std::array<CarriedCertificate, 2> carried = {
      CarriedCertificate{"Apple WWDR G3", certs::apple_wwdr_g3_der()},
      CarriedCertificate{"Apple Root CA", certs::apple_root_ca_der()}};
  return carried;
}

CertificateIdentity get_certificate_identity(const IdentitySource& source, const DeveloperTeam& team) {
  KeyPtr key = load_or_make_key(source);
  if (auto match = find_matching(source, team, key.get())) {
    info("Found matching certificate");
    return identity_from(std::move(key), std::move(match->first), match->second);
  }
  info("Requesting new certificate");
  // Built once outside the loop, so repeated submissions send the same request for the same key.
  const std::string csr = with_context("Failed to generate CSR", [&] { return build_csr(key.get()); });

  std::optional<std::vector<DevelopmentCertificate>> stored;
  std::optional<SubmitCsrResponse> submitted;
  for (int attempt = 0; !submitted; ++attempt) {
    if (attempt == kMaxSubmissions) throw Report("Reached max attempts to request certificate");
    try {
      submitted = source.session.submit_development_csr(team, csr, source.machine_name);
    } catch (const Report& report) {
      // Only the service's own refusal at the certificate limit is worth another request; any
      // other failure (a transport error, a refusal with another code) is what the user must see.
      const SideloadError* refusal = service_refusal(report);
      if (refusal == nullptr || refusal->kind() != SideloadError::Kind::DeveloperError ||
          refusal->code() != kCertificateLimitCode)
        throw;
      handle_limit(source, team, stored);
    }
  }

  // The submission is tied to its certificate by request id, so the list is fetched again to find
  // the record carrying that id.
  for (DevelopmentCertificate& record : source.session.list_ios_development_certs(team)) {
    if (record.certificate_id.value_or("") != submitted->cert_request_id) continue;
    if (!record.cert_content) throw Report("Certificate content missing");
    CertPtr cert = decode_certificate(*record.cert_content);
    // A certificate for another key would sign nothing the phone accepts, and would leave the
    // identity's archive holding a key that does not belong to it.
    if (!certificate_matches_key(cert.get(), key.get()))
      throw Report("The certificate issued for the request does not match the signing key");
    info("Successfully obtained certificate");
    return identity_from(std::move(key), std::move(cert), record);
  }
  throw Report("Failed to find certificate after submitting CSR");
}

}  // namespace corvane::sideload
