// The record of signings of the maker's app: per phone, when it was last signed, under which
// Apple ID, and when that signature expires and is due for a refresh. Kept in "signing.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace palomire {

inline constexpr std::string_view kSigningRecordsFile = "signing.json";
inline constexpr std::uint64_t kSignatureLifetime = 604800;  // 7 days
inline constexpr std::uint64_t kRefreshAfter = 432000;       // 5 days

struct SigningRecord {
  std::string udid;
  std::string device_name;
  std::string apple_id;
  std::uint64_t signed_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t refresh_due_at = 0;
  friend bool operator==(const SigningRecord&, const SigningRecord&) = default;
};

using SigningRecords = std::map<std::string, SigningRecord>;

// The record of a signing at `now` (seconds since the Unix epoch).
SigningRecord make_signing_record(std::string udid, std::string device_name, std::string apple_id,
                                  std::uint64_t now);

// The file's records, read leniently as to white space, extra keys and the array form of a
// record, strictly otherwise; nullopt when the text is not such a file.
std::optional<SigningRecords> parse_signing_records(std::string_view text);
// The indented form: two spaces per level, no line break at the end, "{}" when empty.
std::string signing_records_text(const SigningRecords& records);
// {udid, deviceName, appleId, signedAt, expiresAt, refreshDueAt} in this order.
nlohmann::ordered_json signing_record_json(const SigningRecord& record);

// "signing.json" in the application-data folder; throws AppError Filesystem when that folder
// cannot be determined. It is not created.
std::filesystem::path signing_records_path();

// The records of the file at `path`; none when it is missing or cannot be read. Never throws.
SigningRecords load_signing_records(const std::filesystem::path& path);
SigningRecords load_signing_records();

// Sets the record of `udid` at `now` and writes the file whole: to a temporary file in the same
// folder, synced, then renamed over the old one, one writer at a time. A file that exists but
// cannot be read is moved aside to "signing.json.corrupt" (or a numbered name) rather than lost.
// Failures are logged, never reported to the caller.
void add_signing_record(const std::filesystem::path& path, const std::string& udid, const std::string& device_name,
                        const std::string& apple_id, std::uint64_t now);
void add_signing_record(const std::string& udid, const std::string& device_name, const std::string& apple_id);

// The command's answer: every record, compact, in no fixed order.
nlohmann::ordered_json signing_records();

}  // namespace palomire
