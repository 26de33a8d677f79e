// Development certificates as the developer services describe them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane {

// The developer services' result code when the team has reached its certificate limit.
inline constexpr std::int64_t kCertificateLimitCode = 7460;

struct CertificateType {
  std::optional<std::string> certificate_type_display_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> permission_type;
  std::optional<std::string> distribution_type;
  std::optional<std::string> distribution_method;
  std::optional<std::string> owner_type;
  std::optional<std::int64_t> days_overlap;
  std::optional<std::int64_t> max_active_certs;
  friend bool operator==(const CertificateType&, const CertificateType&) = default;
};

struct DevelopmentCertificate {
  std::optional<std::string> name;
  std::optional<std::string> certificate_id;
  std::optional<std::string> serial_number;
  std::optional<std::string> machine_id;
  std::optional<std::string> machine_name;
  std::optional<std::vector<std::uint8_t>> cert_content;  // DER
  std::optional<std::string> certificate_platform;
  std::optional<CertificateType> certificate_type;
  std::optional<std::string> status;
  std::optional<std::int64_t> status_code;
  std::optional<platform::plist::Date> expiration_date;
  friend bool operator==(const DevelopmentCertificate&, const DevelopmentCertificate&) = default;
};

struct SubmitCsrResponse {
  std::string cert_request_id;  // the issued certificate's certificateId
  friend bool operator==(const SubmitCsrResponse&, const SubmitCsrResponse&) = default;
};

CertificateType read_certificate_type(const platform::plist::Value& value, std::string where = {});
DevelopmentCertificate read_development_certificate(const platform::plist::Value& value,
                                                    std::string where = {});
SubmitCsrResponse read_submit_csr_response(const platform::plist::Value& value, std::string where = {});

// True for the certificates the iOS list keeps: certificatePlatform "ios" in any case, or, without
// it, a type whose platform is "ios" in any case or absent.
bool is_ios_certificate(const DevelopmentCertificate& certificate);

}  // namespace corvane
