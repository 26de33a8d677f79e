#include "corvane/util/fs_storage.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"
#include "vfs/vfs.hpp"

namespace corvane {

namespace {

bool is_plain_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// A key names a file below the folder: plain names separated by "/", nothing absolute.
bool is_safe_key(std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    if (!is_plain_name(
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A name no other writer uses: concurrent writes of one key each have their own file.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  return path.parent_path() /
         fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::filesystem::path FsStorage::path_of(std::string_view key) const {
  if (!is_safe_key(key)) throw platform::report::Report(kInvalidStorageKey);
  return directory_ / std::filesystem::path(std::string(key));
}

void FsStorage::write(std::string_view key, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path path = path_of(key);
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  try {
    vfs::vfs_create_dir_all(parent);
  } catch (const std::system_error& error) {
    throw platform::report::Report(error).push_context(kFailedToCreateStorageDirectory);
  }
  // The value goes to a new file beside the old one, reaches the disk, and then replaces the old
  // one in one step: a failed or interrupted write leaves the old value whole.
  const std::filesystem::path temporary = temporary_beside(path);
  try {
    {
      // Values are secrets in the clear: only the owner may read them.
      const auto file = vfs::vfs_open(temporary, {.write = true, .create_new = true, .owner_only = true});
      vfs::vfs_file_write_all(*file, bytes);
      vfs::vfs_file_sync(*file);
    }
    vfs::vfs_rename(temporary, path);
  } catch (const std::system_error& error) {
    try {
      vfs::vfs_remove_file(temporary);
    } catch (const std::system_error&) {
      // nothing was created, or it cannot be removed either; the value is what matters
    }
    throw platform::report::Report(error).push_context(kFailedToWriteDataToFile);
  }
}

void FsStorage::store(std::string_view key, std::string_view value) {
  write(key, bytes_of(value));
}

void FsStorage::store_data(std::string_view key, std::span<const std::uint8_t> value) {
  write(key, value);
}

std::optional<std::vector<std::uint8_t>> FsStorage::retrieve_data(std::string_view key) {
  const std::filesystem::path path = path_of(key);
  try {
    return vfs::vfs_read(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw platform::report::Report(error).push_context(kFailedToReadDataFromFile);
  }
}

std::optional<std::string> FsStorage::retrieve(std::string_view key) {
  const auto bytes = retrieve_data(key);
  if (!bytes) return std::nullopt;
  return platform::text::lossy_utf8(*bytes);
}

void FsStorage::remove(std::string_view key) {
  const std::filesystem::path path = path_of(key);
  try {
    vfs::vfs_remove_file(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;
    throw platform::report::Report(error).push_context(kFailedToRemoveDataFile);
  }
}

}  // namespace corvane
