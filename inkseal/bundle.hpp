// Signing an app bundle in place: nested bundles first, then loose libraries, then the resource
// seal, and last the main executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inkseal/cms.hpp"
#include "inkseal/resources.hpp"
#include "platform/plist/value.hpp"

namespace inkseal {

// Shared read-only by every bundle and worker of one signing run.
struct SigningSettings {
  std::string team_id;
  platform::plist::Dictionary entitlements{};  // the main bundle's executable
  std::map<std::string, platform::plist::Dictionary> entitlements_by_bundle_id{};
  const CodeSigner& signer;
  std::optional<std::vector<std::uint8_t>> profile{};  // the main bundle's, as downloaded
  std::map<std::string, std::vector<std::uint8_t>> profiles_by_bundle_id{};
  std::uint64_t cms_reserve = 16384;
};

struct SigningBundle {
  std::filesystem::path root;
  platform::plist::Dictionary info_plist;
};

struct NestedBundle {
  std::filesystem::path path;
  std::string relative_path;  // from the parent's root
  std::string executable;
  ResourceSeal seal;
};

struct BundleFiles {
  std::vector<std::filesystem::path> files;   // sealed as resources
  std::vector<std::filesystem::path> dylibs;  // signed as loose libraries
};

// Signs the bundle at `path` as the main bundle. Throws CodeSignError.
void sign_bundle_at_path(const std::filesystem::path& path, const SigningSettings& settings);

// Signs one bundle; the seal holds every resource entry, nested ones folded in. Throws CodeSignError.
ResourceSeal sign_bundle(const SigningBundle& bundle, const SigningSettings& settings, bool is_main_bundle);

NestedBundle sign_nested_bundle(const SigningSettings& settings, const std::filesystem::path& parent_root,
                                const std::filesystem::path& path);

// The bundle's own files, never entering `nested_bundles`; both lists in path order.
BundleFiles collect_bundle_files(const std::filesystem::path& root, const std::string& executable,
                                 const std::vector<std::filesystem::path>& nested_bundles);

void sign_loose_dylib(const SigningSettings& settings, const std::filesystem::path& path);

// The dictionary as a binary property list, keys in their stored order. Throws CodeSignError (Plist).
std::vector<std::uint8_t> serialize_info_plist(const platform::plist::Dictionary& info_plist);

// Component by component, each as a byte string; a prefix comes first.
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace inkseal
