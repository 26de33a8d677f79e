// Packages fetched over HTTPS for the operations, and where the maker's app package is kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace palomire {

inline constexpr std::string_view kDownloadStatusFailed = "Failed to download file: HTTP ";
inline constexpr std::string_view kDownloadStalled = "Download stalled";
inline constexpr std::string_view kDownloadWriteFailed = "Failed to write downloaded file";
inline constexpr std::string_view kTempDirFailed = "Failed to get temp dir";
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// URL path of the maker's app package at its download endpoint.
inline constexpr std::string_view kPalomireIpaUrlPath = "/Palomire.ipa";

// Fetches `url` into the file `path`. The body is streamed into a new file beside `path`, which
// replaces `path` only once the whole body has arrived; on any failure nothing is left of it and
// an older file at `path` stays as it was. Throws AppError: Download with "Failed to download
// file: HTTP " and the status text for a status outside 200..299, with kDownloadStalled when the
// server sends nothing for `stall_limit`, or with the HTTP error's text; Filesystem with
// kDownloadWriteFailed when the file cannot be written. Nothing is retried.
void download_to_file(const std::string& url, const std::filesystem::path& path,
                      std::chrono::seconds stall_limit = kDownloadStallLimit);

// Which operation the maker's app package is for: an install and a refresh never share a file.
enum class PalomireIpaPurpose { Install, Refresh };

// The package's path in the temporary folder: "Palomire.ipa" or "Palomire-refresh.ipa". Throws
// AppError (Filesystem, kTempDirFailed and the lookup's text) when `temp_dir` throws a
// std::exception. Without a lookup the program's temporary folder is used.
std::filesystem::path palomire_ipa_path(PalomireIpaPurpose purpose,
                                        const std::function<std::filesystem::path()>& temp_dir);
std::filesystem::path palomire_ipa_path(PalomireIpaPurpose purpose);

// The setting's host joined with a URL path: PALOMIRE_DOWNLOAD_ENDPOINT for the maker's app,
// PALOMIRE_COMPANION_DOWNLOAD_ENDPOINT for the companion apps' release downloads.
std::string maker_download_url(std::string_view path);
std::string companion_download_url(std::string_view path);

}  // namespace palomire
