// The app package the user picked, extracted into a work folder of its own, and the operations
// that read and change its bundle identifiers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/sideload/bundle.hpp"

namespace corvane::sideload {

enum class SpecialApp { SideStore, SideStoreLiveContainer, LiveContainer, AltStore, StikStore };

// "SideStore", "SideStore+LiveContainer", "LiveContainer", "AltStore", "StikStore".
std::string_view display_text(SpecialApp app);

// What an install put on the phone: the identifier the app got for the team, by which the
// program finds that very app again, and the special app it was, if any.
struct InstalledApp {
  std::string bundle_id;
  std::optional<SpecialApp> special;
};

struct Application {
  Bundle main_bundle;
  // The folder made for this package below the temporary folder; holds the bundle being edited.
  std::filesystem::path work_folder;
};

// Extracts an .ipa into "<temp>/<file name>_extracted" (cleared first), or copies an .app folder
// there, so that the user's own folder is never edited or deleted. No archive entry, link target
// or copied link leaves the work folder. Throws platform::report::Report.
Application extract_application(const std::filesystem::path& package);

// "<temp>/<file name>_extracted" for the package's last path component; throws a Report when the
// path has none.
std::filesystem::path work_folder_for(const std::filesystem::path& package);

std::string main_app_name(const Application& application);
std::string main_bundle_identifier(const Application& application);
std::optional<SpecialApp> detect_special_app(const Bundle& main_bundle);

// Gives the main bundle `new_main` and each direct app extension `new_main` + the rest of its
// identifier after `old_main`. Changes stay in memory.
void rewrite_bundle_ids(Bundle& main_bundle, std::string_view old_main, std::string_view new_main);

std::optional<std::string_view> bundle_name(const Bundle& bundle);
std::optional<std::string_view> bundle_identifier(const Bundle& bundle);
void set_bundle_identifier(Bundle& bundle, std::string_view identifier);

// Writes the bundle's Info.plist back whole as a binary property list and syncs it.
void write_info_plist(const Bundle& bundle);

}  // namespace corvane::sideload
