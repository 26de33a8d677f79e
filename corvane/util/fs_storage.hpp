// Sideloading storage in plain files: one file per key below a folder, a "/" in a key making a
// subfolder. Used when the credential store cannot be.
#pragma once

#include <filesystem>

#include "corvane/util/storage.hpp"

namespace corvane {

inline constexpr std::string_view kFailedToCreateStorageDirectory = "Failed to create storage directory";
inline constexpr std::string_view kFailedToWriteDataToFile = "Failed to write data to file";
inline constexpr std::string_view kFailedToReadDataFromFile = "Failed to read data from file";
inline constexpr std::string_view kFailedToRemoveDataFile = "Failed to remove data file";
inline constexpr std::string_view kInvalidStorageKey =
    "Invalid storage key: a key is a relative path of plain names (no empty, \".\" or \"..\" parts, "
    "no backslash or NUL)";

// A file holds the value's bytes exactly (a text as its UTF-8 bytes) and only its owner may read it.
// Keys that could reach outside the folder are refused with a report (kInvalidStorageKey).
// I/O failures are reports with the std::system_error as root and one of the lines above.
class FsStorage final : public SideloadStorage {
 public:
  explicit FsStorage(std::filesystem::path directory) : directory_(std::move(directory)) {}

  void store(std::string_view key, std::string_view value) override;
  // The file's bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
  std::optional<std::string> retrieve(std::string_view key) override;
  void store_data(std::string_view key, std::span<const std::uint8_t> value) override;
  // nullopt when the key's file does not exist.
  std::optional<std::vector<std::uint8_t>> retrieve_data(std::string_view key) override;
  // Removes the key's file, so that a later read finds nothing.
  void remove(std::string_view key) override;

  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  std::filesystem::path path_of(std::string_view key) const;
  void write(std::string_view key, std::span<const std::uint8_t> bytes);

  std::filesystem::path directory_;
};

}  // namespace corvane
