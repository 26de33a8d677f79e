/*
 * Streams a response body into a temporary file next to its destination and swaps it in by a
 * rename, so a failed transfer never touches the destination. download_to_file holds one PartFile
 * for the whole transfer: the HTTP callback writes each piece, the status is checked, and only
 * then is the file moved. An exception on the way runs the destructor, which deletes the partial
 * file. The remaining functions work out local paths and join URLs from settings.
 */
#include "src/sideload/download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/config/paths.hpp"
#include "platform/config/settings.hpp"
#include "platform/http/download.hpp"
#include "platform/http/error.hpp"
#include "platform/log/log.hpp"
#include "platform/report/report.hpp"
#include "src/lib/app_error.hpp"
#include "src/sideload/signing_key.hpp"

namespace palomire {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_write(const std::error_code& error) {
  throw AppError::filesystem(std::string(kDownloadWriteFailed), error.message());
}

// The download's own file beside the destination, made new (never an existing file or link);
// removed when dropped unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(const fs::path& destination) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
      path_ = destination;
      path_ += fmt::format(".part-{:08x}", random());
      // The "x" makes fopen fail with EEXIST if the name is taken, even by a link. Only that error
      // is worth another random suffix; a missing folder, for example, would fail all 16 times.
      // For "Palomire.ipa" and the random value 0x1a2b the name is "Palomire.ipa.part-00001a2b".
      file_ = std::fopen(path_.c_str(), "wbx");
      if (file_ == nullptr && errno != EEXIST) fail_write(std::error_code(errno, std::generic_category()));
    }
    if (file_ == nullptr) fail_write(std::make_error_code(std::errc::file_exists));
  }
  ~PartFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!placed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::span<const std::uint8_t> piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size())
      fail_write(std::error_code(errno, std::generic_category()));
  }

  void place_at(const fs::path& destination) {
    // Closing comes before the rename because buffered bytes may reach the disk only now, and a
    // full disk can show up here first.
    const int closed = std::fclose(file_);
    // Cleared before the result is checked, since the stream is gone even when fclose fails and
    // the destructor must not close it again.
    file_ = nullptr;
    if (closed != 0) fail_write(std::error_code(errno, std::generic_category()));
    std::error_code error;
    fs::rename(path_, destination, error);
    if (error) fail_write(error);
    // Set only after the rename succeeded; until then the destructor still deletes the part file.
    placed_ = true;
  }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool placed_ = false;
};

std::string http_error_text(const platform::report::Report& report) {
  const auto* error = report.find<platform::http::HttpError>();
  if (error == nullptr) return report.text();
  std::string text = error->message;
  // A message "a" with the causes "b" and "c" gives "a: b: c".
  for (const std::string& cause : error->causes) text += ": " + cause;
  return text;
}

// Drops every trailing slash of the host, so "host//" and "/Palomire.ipa" give
// "host/Palomire.ipa". The path has to bring its own leading slash, as none is added.
std::string joined(const platform::config::Setting& setting, std::string_view path) {
  std::string host = platform::config::value(setting);
  while (host.ends_with('/')) host.pop_back();
  return host + std::string(path);
}

}  // namespace

void download_to_file(const std::string& url, const fs::path& path, std::chrono::seconds stall_limit) {
  PartFile part(path);
  platform::http::StreamResult result;
  try {
    result = platform::http::stream_get(
        url, [&](std::span<const std::uint8_t> piece) { part.write(piece); },
        platform::http::StreamOptions{stall_limit});
  } catch (const platform::http::StalledError& error) {
    throw AppError::download(fmt::format("{}: {}", kDownloadStalled, error.what()));
  } catch (const platform::report::Report& report) {
    throw AppError::download(http_error_text(report));
  }
  // Checked before place_at, so a body that came with a status such as 404 is discarded with the
  // part file instead of replacing the destination.
  if (result.status < 200 || result.status > 299)
    throw AppError::download(std::string(kDownloadStatusFailed) +
                             platform::http::status_code_text(result.status));
  part.place_at(path);
  platform::log::debug(kSideloadLogTarget, "Downloaded {} to {}", result.url, path.string());
}

fs::path palomire_ipa_path(PalomireIpaPurpose purpose, const std::function<fs::path()>& temp_dir) {
  fs::path directory;
  try {
    directory = temp_dir();
  } catch (const std::exception& error) {
    throw AppError::filesystem(std::string(kTempDirFailed), error.what());
  }
  return directory / (purpose == PalomireIpaPurpose::Install ? "Palomire.ipa" : "Palomire-refresh.ipa");
}

fs::path palomire_ipa_path(PalomireIpaPurpose purpose) {
  return palomire_ipa_path(purpose, [] { return platform::config::temp_dir(); });
}

std::string maker_download_url(std::string_view path) {
  return joined(platform::config::PALOMIRE_DOWNLOAD_ENDPOINT, path);
}

std::string companion_download_url(std::string_view path) {
  return joined(platform::config::PALOMIRE_COMPANION_DOWNLOAD_ENDPOINT, path);
}

}  // namespace palomire
