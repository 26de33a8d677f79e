// Safe extraction of a ZIP archive into a folder: no entry name, link target or write through a
// link can reach a place outside the folder.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::sideload {

// The ZIP reader's failure, shown as its own text.
struct ZipError {
  std::string message;
};
inline std::string report_display(const ZipError& error) {
  return error.message;
}

// Opens `archive` through the file-system layer and writes every entry below `target`, which
// must exist. Throws platform::report::Report: the file-system error or a ZipError with
// "Failed to open application archive", or a ZipError with "Failed to extract application archive".
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// Fails with a ZipError when a symbolic link below `root` leads outside it (also dangling ones
// whose existing part does). Used after extracting or copying a tree.
void check_links_inside(const std::filesystem::path& root);

}  // namespace corvane::sideload
