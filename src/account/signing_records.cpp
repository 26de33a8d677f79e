#include "src/account/signing_records.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "corvane/auth/json_reader.hpp"
#include "platform/config/paths.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"
#include "src/lib/app_error.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "palomire_setup_lib::signing_records";
constexpr std::string_view kFields[] = {"udid", "deviceName", "appleId", "signedAt", "expiresAt", "refreshDueAt"};
constexpr std::uint64_t kMax = UINT64_MAX;

// Writers of the file, one at a time, so two signings ending together both stay recorded.
std::mutex& writers() {
  static std::mutex mutex;
  return mutex;
}

enum class Read { Missing, Unreadable, Done };

Read read_file(const fs::path& path, std::string& text) {
  std::error_code code;
  if (!fs::exists(path, code) && !code) return Read::Missing;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Read::Unreadable;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return file.bad() ? Read::Unreadable : Read::Done;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

fs::path aside_name(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt";
  std::error_code code;
  for (int number = 1; fs::exists(aside, code); ++number) {
    aside = path;
    aside += fmt::format(".corrupt-{}", number);
  }
  return aside;
}

void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  static std::atomic<std::uint64_t> counter{0};
  fs::path temporary = path;
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  try {
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      if (!file) throw std::runtime_error("cannot create " + temporary.string());
      file << text;
      file.flush();
      if (!file) throw std::runtime_error("cannot write " + temporary.string());
    }
    // The data reaches the disk before the name points at it.
    if (FILE* handle = std::fopen(temporary.c_str(), "rb")) {
      ::fsync(::fileno(handle));
      std::fclose(handle);
    }
    fs::rename(temporary, path);
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace

SigningRecord make_signing_record(std::string udid, std::string device_name, std::string apple_id,
                                  std::uint64_t now) {
  return {std::move(udid), std::move(device_name), std::move(apple_id), now, now + kSignatureLifetime,
          now + kRefreshAfter};
}

std::optional<SigningRecords> parse_signing_records(std::string_view text) {
  if (!platform::text::valid_utf8(text)) return std::nullopt;
  try {
    const corvane::json::Json value = corvane::json::parse(text);
    if (!value.is_object()) return std::nullopt;
    SigningRecords records;
    for (const auto& [name, member] : value.items()) {
      if (!name.empty() && name.front() == '\0') return std::nullopt;  // a name that came twice
      const corvane::json::Record record(member, "struct SigningRecord", kFields);
      records[name] = SigningRecord{record.string(0),           record.string(1),
                                    record.string(2),           record.unsigned_int(3, kMax),
                                    record.unsigned_int(4, kMax), record.unsigned_int(5, kMax)};
    }
    return records;
  } catch (const platform::report::Report&) {
    return std::nullopt;
  }
}

Json signing_record_json(const SigningRecord& record) {
  Json object = Json::object();
  object["udid"] = record.udid;
  object["deviceName"] = record.device_name;
  object["appleId"] = record.apple_id;
  object["signedAt"] = record.signed_at;
  object["expiresAt"] = record.expires_at;
  object["refreshDueAt"] = record.refresh_due_at;
  return object;
}

std::string signing_records_text(const SigningRecords& records) {
  Json object = Json::object();
  for (const auto& [udid, record] : records) object[udid] = signing_record_json(record);
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

fs::path signing_records_path() {
  try {
    return platform::config::app_data_dir() / kSigningRecordsFile;
  } catch (const std::runtime_error& error) {
    throw AppError::filesystem("Failed to get app data dir", error.what());
  }
}

SigningRecords load_signing_records(const fs::path& path) {
  std::string text;
  if (read_file(path, text) != Read::Done) return {};
  return parse_signing_records(text).value_or(SigningRecords{});
}

SigningRecords load_signing_records() {
  try {
    return load_signing_records(signing_records_path());
  } catch (const AppError&) {
    return {};
  }
}

void add_signing_record(const fs::path& path, const std::string& udid, const std::string& device_name,
                        const std::string& apple_id, std::uint64_t now) {
  const std::lock_guard lock(writers());
  SigningRecords records;
  std::string text;
  const Read read = read_file(path, text);
  if (read == Read::Unreadable) {
    platform::log::warn(kTarget, "Cannot read {}, not recording the signing", path.string());
    return;
  }
  if (read == Read::Done) {
    std::optional<SigningRecords> parsed = parse_signing_records(text);
    if (parsed) {
      records = std::move(*parsed);
    } else {
      const fs::path aside = aside_name(path);
      std::error_code code;
      fs::rename(path, aside, code);
      if (code) {
        platform::log::warn(kTarget, "Cannot move the unreadable {} aside: {}", path.string(), code.message());
        return;
      }
      platform::log::warn(kTarget, "{} could not be read; kept as {}", path.string(), aside.string());
    }
  }
  records[udid] = make_signing_record(udid, device_name, apple_id, now);
  try {
    write_whole(path, signing_records_text(records));
  } catch (const std::exception& error) {
    platform::log::warn(kTarget, "Failed to write {}: {}", path.string(), error.what());
  }
}

void add_signing_record(const std::string& udid, const std::string& device_name, const std::string& apple_id) {
  fs::path path;
  try {
    path = signing_records_path();
  } catch (const AppError&) {
    return;
  }
  add_signing_record(path, udid, device_name, apple_id, now_seconds());
}

Json signing_records() {
  Json list = Json::array();
  for (const auto& [udid, record] : load_signing_records()) list.push_back(signing_record_json(record));
  return list;
}

}  // namespace palomire
