// One set of anisette values and the header forms built from anisette values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/http/headers.hpp"

namespace corvane {

inline constexpr std::string_view kAnisetteTarget = "corvane::anisette";

struct AnisetteData {
  std::string machine_id;         // X-Apple-I-MD-M
  std::string one_time_password;  // X-Apple-I-MD
  std::string routing_info;       // X-Apple-I-MD-RINFO
  std::string device_id;          // X-Mme-Device-Id
  std::chrono::system_clock::time_point created_at;
};

using KeychainIdentifier = std::array<std::uint8_t, 16>;

// "00010203-0405-0607-0809-0a0b0c0d0e0f" for the bytes 00..0f; no version bits are touched.
std::string uuid_text(const KeychainIdentifier& identifier);
// SHA-256 of the identifier as 64 lower-case hex digits (X-Apple-I-MD-LU).
std::string local_user_text(const KeychainIdentifier& identifier);

// X-Mme-Device-Id, X-Apple-I-MD and X-Apple-I-MD-M.
std::map<std::string, std::string> anisette_header_map(const AnisetteData& data);
// The same three as checked HTTP headers; throws the HTTP layer's invalid-header error.
platform::http::Headers anisette_headers(const AnisetteData& data);
// True when 61 whole seconds or more have passed, or when `now` lies before the stamp (logged).
bool anisette_expired(const AnisetteData& data,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// X-Apple-I-MD-LU then X-Mme-Device-Id of the identifier.
platform::http::Headers provisioning_headers(const KeychainIdentifier& identifier);

}  // namespace corvane
