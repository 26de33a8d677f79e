/*
 * Turns a picked package, an archive or an app folder, into a loaded bundle inside a fresh work
 * folder, then reads and changes that bundle's identifiers. extract_application clears the work
 * folder, fills it by unpacking or copying, has the links checked, and only then lets load_bundle
 * read the result. The identifier functions work on the property list held in memory, so a change
 * reaches the disk only when write_info_plist is called for the bundle concerned. Failures in the
 * package's shape are thrown as a Report holding an invalid_bundle error.
 */
#include "corvane/sideload/application.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/sideload/archive.hpp"
#include "corvane/sideload/file_step.hpp"
#include "corvane/util/error.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/codec.hpp"
#include "platform/report/report.hpp"
#include "vfs/vfs.hpp"

namespace corvane::sideload {
namespace {

namespace fs = std::filesystem;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::report::Report;

constexpr std::string_view kSideStoreId = "com.SideStore.SideStore";

[[noreturn]] void invalid(std::string text) {
  throw Report(SideloadError::invalid_bundle(std::move(text)));
}

// A path whose metadata cannot be read counts as no folder, so callers need no separate test for
// existence.
bool is_dir(const fs::path& path) {
  try {
    return vfs::vfs_metadata_is_dir(*vfs::vfs_metadata(path));
  } catch (const std::system_error&) {
    return false;
  }
}

// Gives one path per line for an error message, or an empty text when the folder is not there.
std::string listing_text(const fs::path& folder) {
  std::string text;
  if (!is_dir(folder)) return text;
  vfs::ReadDir listing = file_step("Failed to read temporary directory for error reporting",
                                   [&] { return vfs::vfs_read_dir(folder); });
  while (const auto entry = vfs::vfs_read_dir_next(listing)) text += vfs::vfs_path_to_string(*entry) + "\n";
  return text;
}

// The payload must hold exactly one real folder ending in ".app". Links and plain files with that
// ending are passed over, and the comparison is case-sensitive. All matches are gathered before
// judging, so that none and several get different messages.
fs::path find_app_folder(const fs::path& payload) {
  vfs::ReadDir listing =
      file_step("Failed to read Payload directory", [&] { return vfs::vfs_read_dir(payload); });
  std::vector<fs::path> apps;
  while (const auto entry = vfs::vfs_read_dir_next(listing)) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    if (is_real_folder(path) && path.extension() == ".app") apps.push_back(path);
  }
  if (apps.empty()) invalid("No .app directory found in Payload");
  if (apps.size() > 1) invalid("Multiple .app directories found in Payload");
  return apps.front();
}

// Copies the user's folder tree; links are copied as links and checked afterwards, files and
// folders go through the file-system layer.
void copy_tree(const fs::path& from, const fs::path& to) {
  vfs::vfs_create_dir_all(to);
  vfs::ReadDir listing = vfs::vfs_read_dir(from);
  while (const auto entry = vfs::vfs_read_dir_next(listing)) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    const fs::path target = to / path.filename();
    // The link test comes first, so that a link to a folder is recreated as a link and not walked
    // like a folder.
    if (is_symbolic_link(path)) {
      // The target text is kept as it is: a relative link now resolves from its place in the copy,
      // while an absolute one still names the old place. That is why check_links_inside must run
      // after the copy.
      fs::copy_symlink(path, target);
    } else if (vfs::vfs_file_type(path).is_dir) {
      copy_tree(path, target);
    } else {
      vfs::vfs_write(target, vfs::vfs_read(path));
    }
  }
}

// Returns null both for a missing key and for a value that is not a string. The pointer leads into
// the dictionary and lasts only while that entry is unchanged.
const std::string* text_value(const Dictionary& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  return value == nullptr ? nullptr : value->as_string();
}

std::string required_text(const Application& application, std::string_view key, std::string_view line) {
  const std::string* value = text_value(application.main_bundle.info_plist, key);
  if (value == nullptr)
    throw Report(fmt::format("Expected a string value for the key {}, but it is missing", key))
        .push_context(line);
  return *value;
}

}  // namespace

std::string_view display_text(SpecialApp app) {
  switch (app) {
    case SpecialApp::SideStore:
      return "SideStore";
    case SpecialApp::SideStoreLiveContainer:
      return "SideStore+LiveContainer";
    case SpecialApp::LiveContainer:
      return "LiveContainer";
    case SpecialApp::AltStore:
      return "AltStore";
    case SpecialApp::StikStore:
      return "StikStore";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// Only the last path component counts: "/x/Mine.ipa" gives "Mine.ipa_extracted" below the
// temporary folder, and so does "/y/Mine.ipa". Both therefore use the same work folder, and
// extracting the second clears the first.
fs::path work_folder_for(const fs::path& package) {
  const fs::path name = vfs::vfs_file_name(package);
  if (name.empty())
    throw Report(platform::report::Message{"Expected a file name in the package path, but it has none"});
  return vfs::vfs_temp_dir() / (vfs::vfs_path_to_string(name) + "_extracted");
}

Application extract_application(const fs::path& given) {
  // "Mine.app/" names the folder Mine.app.
  const fs::path package = !given.has_filename() && given.has_relative_path() ? given.parent_path() : given;
  // Probes for existence first, so that a missing path gets its own message instead of a plain
  // file-system error.
  try {
    vfs::vfs_metadata(package);
  } catch (const std::system_error&) {
    invalid("Application path does not exist");
  }
  const bool is_file = [&] {
    try {
      return vfs::vfs_metadata_is_file(*vfs::vfs_metadata(package));
    } catch (const std::system_error& error) {
      throw Report(error);
    }
  }();
  const fs::path work = work_folder_for(package);
  // is_dir alone would miss a plain file or a dangling link at this path; symlink_status looks at
  // the entry itself without following it. Leftovers must go, since an old .app folder beside the
  // new one would make find_app_folder fail.
  if (is_dir(work) || fs::exists(fs::symlink_status(work)))
    file_step("Failed to remove existing temporary directory", [&] { vfs::vfs_remove_dir_all(work); });
  file_step("Failed to create temporary directory", [&] { vfs::vfs_create_dir_all(work); });

  fs::path app_folder;
  if (!is_file) {
    // The user's own folder stays as it is: the copy is what gets edited, signed and removed.
    app_folder = work / vfs::vfs_file_name(package);
    file_step("Failed to copy application folder", [&] { copy_tree(package, app_folder); });
    check_links_inside(work);
  } else {
    extract_archive(package, work);
    const fs::path payload = work / "Payload";
    // A linked Payload is refused even if it leads to a folder. The listing in the message shows
    // what the archive held instead.
    if (!is_dir(payload) || is_symbolic_link(payload))
      invalid(fmt::format("No Payload directory found in the application archive, instead: {}",
                          listing_text(work)));
    app_folder = find_app_folder(payload);
  }
  // Loading comes after the link checks of both branches, so the bundle's files are read only once
  // no link leads out of the work folder.
  Application application{load_bundle(app_folder), work};
  platform::log::write(platform::log::Level::Debug, "corvane::sideload::application", "Extracted application",
                       {{"folder", app_folder.string()}});
  return application;
}

std::string main_app_name(const Application& application) {
  return required_text(application, "CFBundleName", "Failed to get main app name");
}

std::string main_bundle_identifier(const Application& application) {
  return required_text(application, "CFBundleIdentifier", "Failed to get main bundle identifier");
}

// Order decides here. An app with LiveContainer's identifier that carries the SideStore framework
// must be found by the framework loop before the plain LiveContainer test, or it would be reported
// as LiveContainer alone. Only direct frameworks are looked at, and a main bundle without an
// identifier can still match through them.
std::optional<SpecialApp> detect_special_app(const Bundle& main_bundle) {
  const auto main = bundle_identifier(main_bundle);
  if (main == "app.stik.store") return SpecialApp::StikStore;
  if (main == kSideStoreId) return SpecialApp::SideStore;
  if (main == "com.rileytestut.AltStore") return SpecialApp::AltStore;
  for (const Bundle& framework : main_bundle.frameworks)
    if (bundle_identifier(framework) == kSideStoreId) return SpecialApp::SideStoreLiveContainer;
  if (main == "com.kdt.livecontainer") return SpecialApp::LiveContainer;
  return std::nullopt;
}

// With old_main "com.a.app" and new_main "com.a.app.T1", the extension "com.a.app.share" becomes
// "com.a.app.T1.share". Extensions without an identifier are left alone.
void rewrite_bundle_ids(Bundle& main_bundle, std::string_view old_main, std::string_view new_main) {
  for (Bundle& extension : main_bundle.app_extensions) {
    const auto identifier = bundle_identifier(extension);
    if (!identifier) continue;
    const std::string current(*identifier);
    // The identifier must be longer than old_main: an equal one would leave no rest, and the
    // extension would end up with the main app's own identifier.
    if (!current.starts_with(old_main) || current.size() <= old_main.size())
      invalid(fmt::format("Extension {} is not part of the main app bundle identifier: {}",
                          bundle_name(extension).value_or("Unknown"), current));
    set_bundle_identifier(extension, std::string(new_main) + current.substr(old_main.size()));
  }
  // The main bundle comes last because old_main may be a view into its property list, as
  // bundle_identifier returns; changing it earlier could leave the loop with a dangling view.
  set_bundle_identifier(main_bundle, new_main);
}

std::optional<std::string_view> bundle_name(const Bundle& bundle) {
  const std::string* value = text_value(bundle.info_plist, "CFBundleName");
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

// The view points into the bundle's property list and must not be used after the identifier is
// replaced.
std::optional<std::string_view> bundle_identifier(const Bundle& bundle) {
  const std::string* value = text_value(bundle.info_plist, "CFBundleIdentifier");
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

// Also renames the background task identifiers that contain the old identifier, so it has to read
// the old value before overwriting it. Array elements that are not strings stay as they are.
void set_bundle_identifier(Bundle& bundle, std::string_view identifier) {
  const auto old = bundle_identifier(bundle);
  // An empty old identifier would match at every position without moving the search forward, and
  // the loop below would not end.
  if (old && !old->empty()) {
    const std::string previous(*old);
    if (Value* tasks = bundle.info_plist.find("BGTaskSchedulerPermittedIdentifiers"))
      if (auto* array = tasks->get_if<platform::plist::Array>())
        for (Value& element : *array)
          if (auto* text = element.get_if<std::string>()) {
            // The result is built apart from the searched text, so a new identifier containing the
            // old one is not replaced again. For "com.a.app.refresh", old "com.a.app" and new
            // "com.a.app.T1", the match at 0 adds the new text, the search resumes at 9, and
            // ".refresh" is appended.
            std::string replaced;
            std::size_t at = 0;
            for (std::size_t found; (found = text->find(previous, at)) != std::string::npos;
                 at = found + previous.size())
              replaced += text->substr(at, found - at) + std::string(identifier);
            *text = replaced + text->substr(at);
          }
  }
  bundle.info_plist.insert_or_assign("CFBundleIdentifier", std::string(identifier));
}

// Writes this bundle's own list only; a changed extension needs a call of its own. Each step adds
// its own context to the failure it reports.
void write_info_plist(const Bundle& bundle) {
  const fs::path path = bundle.path / "Info.plist";
  std::unique_ptr<vfs::File> file;
  try {
    file = vfs::vfs_open(path, vfs::OpenOptions{.write = true, .truncate = true, .create = true});
  } catch (const std::system_error& error) {
    throw Report(error).push_context(SideloadError::invalid_bundle("Failed to write Info.plist"));
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::plist::write_binary(Value(bundle.info_plist));
  } catch (const platform::plist::PlistError& error) {
    throw Report(error).push_context(SideloadError::invalid_bundle("Failed to create Info.plist writer"));
  }
  try {
    vfs::vfs_file_write_all(*file, bytes);
  } catch (const std::system_error& error) {
    throw Report(error).push_context(SideloadError::invalid_bundle("Failed to create Info.plist writer"));
  }
  try {
    vfs::vfs_file_sync(*file);
  } catch (const std::system_error& error) {
    throw Report(error).push_context(SideloadError::invalid_bundle("Failed to sync Info.plist"));
  }
}

}  // namespace corvane::sideload
