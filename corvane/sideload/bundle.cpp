/*
 * Reads an app folder into a Bundle: its property list, its nested extensions and frameworks, and
 * the paths of its dynamic libraries. load_bundle and list_nested_bundles call each other, so
 * nested bundles are loaded in the same way as the outer one. A failure in the outermost bundle is
 * thrown, while a nested folder that cannot be loaded is left out.
 */
#include "corvane/sideload/bundle.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/sideload/file_step.hpp"
#include "corvane/util/error.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;

// Any failure to read the metadata counts as absence, including a lack of access.
bool path_exists(const fs::path& path) {
  try {
    vfs::vfs_metadata(path);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A bundle need not have the folder, so absence gives an empty list; a folder that exists but
// cannot be opened is an error described by `line`.
std::vector<Bundle> nested_in(const fs::path& folder, std::string line) {
  if (!path_exists(folder)) return {};
  return list_nested_bundles(
      file_step(SideloadError::invalid_bundle(std::move(line)), [&] { return vfs::vfs_read_dir(folder); }));
}

}  // namespace

bool is_symbolic_link(const fs::path& path) {
  std::error_code code;
  return fs::is_symlink(fs::symlink_status(path, code));
}

bool is_real_folder(const fs::path& path) {
  // A linked folder is not part of the bundle; following it could also lead back up the tree.
  if (is_symbolic_link(path)) return false;
  try {
    return vfs::vfs_file_type(path).is_dir;
  } catch (const std::system_error&) {
    return false;
  }
}

// One trailing separator is removed first, so that "Mine.app/" and "Mine.app" give the same stored
// path.
Bundle load_bundle(fs::path path) {
  std::string text = path.string();
  if (platform::text::valid_utf8(text) && !text.empty() && (text.back() == '/' || text.back() == '\\')) {
    text.pop_back();
    path = fs::path(text);
  }
  const fs::path info = path / "Info.plist";
  if (!path_exists(info))
    throw Report(SideloadError::invalid_bundle(fmt::format("No Info.plist here: {}", info.string())));
  const std::vector<std::uint8_t> bytes = file_step(
      SideloadError::invalid_bundle("Failed to read Info.plist"), [&] { return vfs::vfs_read(info); });
  platform::plist::Dictionary dictionary;
  try {
    platform::plist::Value value = platform::plist::parse(bytes);
    auto* parsed = value.as_dictionary();
    // Thrown inside the try block so that it gets the same context as a parse error.
    if (parsed == nullptr) throw platform::plist::PlistError("the top-level value is not a dictionary");
    dictionary = std::move(*parsed);
  } catch (const platform::plist::PlistError& error) {
    throw Report(error).push_context(SideloadError::invalid_bundle("Failed to parse Info.plist"));
  }
  Bundle bundle{std::move(dictionary), path, {}, {}, {}};
  bundle.app_extensions = nested_in(path / "PlugIns", "Failed to read PlugIns directory");
  bundle.frameworks = nested_in(path / "Frameworks", "Failed to read Frameworks directory");
  // The walk covers the nested bundles too, so a library inside a framework appears here relative
  // to this bundle and again in the framework's own list, relative to the framework.
  collect_libraries(path, path, bundle.libraries);
  return bundle;
}

std::vector<Bundle> list_nested_bundles(vfs::ReadDir listing) {
  std::vector<Bundle> bundles;
  while (const auto entry = vfs::vfs_read_dir_next(listing)) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    if (!is_real_folder(path)) continue;
    if (!path_exists(path / "Info.plist")) continue;
    try {
      bundles.push_back(load_bundle(path));
    } catch (const Report&) {
      // A folder that is no loadable bundle is skipped, as if it were not there.
    }
  }
  return bundles;
}

// `base` stays the same through the recursion: with the base "/w/Mine.app", the file
// "/w/Mine.app/Frameworks/a.dylib" is stored as "Frameworks/a.dylib". The list is in the order of
// the walk, not sorted.
void collect_libraries(const fs::path& folder, const fs::path& base, std::vector<std::string>& libraries) {
  vfs::ReadDir listing =
      file_step(SideloadError::invalid_bundle(fmt::format("Failed to read directory {}", folder.string())),
                [&] { return vfs::vfs_read_dir(folder); });
  while (true) {
    const auto entry = file_step(SideloadError::invalid_bundle("Failed to read directory entry"),
                                 [&] { return vfs::vfs_read_dir_next(listing); });
    if (!entry) break;
    const fs::path path = vfs::vfs_entry_path(*entry);
    const auto metadata = file_step(SideloadError::invalid_bundle("Failed to get file type"),
                                    [&] { return vfs::vfs_metadata(path); });
    if (vfs::vfs_metadata_is_file(*metadata)) {
      const std::string text = path.string();
      if (!text.ends_with(".dylib")) continue;
      const std::string relative = path.lexically_relative(base).string();
      // A path that is not valid UTF-8 is left out without an error.
      if (!relative.empty() && platform::text::valid_utf8(relative)) libraries.push_back(relative);
    } else if (vfs::vfs_metadata_is_dir(*metadata)) {
      // A link to a folder is not walked: one pointing at an ancestor would never end.
      if (is_symbolic_link(path)) continue;
      collect_libraries(path, base, libraries);
    }
  }
}

}  // namespace corvane::sideload
