#include "corvane/anisette/data.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "platform/log/log.hpp"

namespace corvane {

std::string uuid_text(const KeychainIdentifier& id) {
  std::string text;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", id[i]);
  }
  return text;
}

std::string local_user_text(const KeychainIdentifier& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(id.data(), id.size(), digest);
  std::string text;
  for (unsigned char byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

std::map<std::string, std::string> anisette_header_map(const AnisetteData& data) {
  return {{"X-Mme-Device-Id", data.device_id},
          {"X-Apple-I-MD", data.one_time_password},
          {"X-Apple-I-MD-M", data.machine_id}};
}

platform::http::Headers anisette_headers(const AnisetteData& data) {
  platform::http::Headers headers;
  for (const auto& [name, value] : anisette_header_map(data)) headers.set(name, value);
  return headers;
}

bool anisette_expired(const AnisetteData& data, std::chrono::system_clock::time_point now) {
  if (now < data.created_at) {
    platform::log::warn(kAnisetteTarget, "Unable to determine anisette data age, treating as expired");
    return true;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - data.created_at).count() >= 61;
}

platform::http::Headers provisioning_headers(const KeychainIdentifier& identifier) {
  platform::http::Headers headers;
  headers.set("X-Apple-I-MD-LU", local_user_text(identifier));
  headers.set("X-Mme-Device-Id", uuid_text(identifier));
  return headers;
}

}  // namespace corvane
