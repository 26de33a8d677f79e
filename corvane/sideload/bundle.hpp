// An app bundle folder on disk: its Info.plist and, recursively, the bundles in its "PlugIns" and
// "Frameworks" folders, and every ".dylib" below it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {

struct Bundle {
  platform::plist::Dictionary info_plist;
  std::filesystem::path path;  // without a trailing separator
  std::vector<Bundle> app_extensions;
  std::vector<Bundle> frameworks;
  std::vector<std::string> libraries;  // relative to `path`, in walk order
};

// Reads the bundle at `path`. Throws platform::report::Report (InvalidBundle contexts). A symbolic
// link to a folder is never entered, so a link back up the tree cannot make the walk loop.
Bundle load_bundle(std::filesystem::path path);

// The folders of `listing` that hold an Info.plist and load as bundles, in listing order; others
// are skipped silently.
std::vector<Bundle> list_nested_bundles(vfs::ReadDir listing);

// Appends every regular ".dylib" file below `folder`, relative to `base`, in walk order.
void collect_libraries(const std::filesystem::path& folder, const std::filesystem::path& base,
                       std::vector<std::string>& libraries);

// True when `path` itself is a symbolic link (not followed).
bool is_symbolic_link(const std::filesystem::path& path);
// True for a folder that is not reached through a link; false also when it cannot be told.
bool is_real_folder(const std::filesystem::path& path);

}  // namespace corvane::sideload
