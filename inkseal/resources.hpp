// The resource seal of a bundle: per-file digests and the "_CodeSignature/CodeResources" document.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "inkseal/digest.hpp"
#include "platform/plist/value.hpp"

namespace inkseal {

struct NestedBundle;

struct ResourceEntry {
  std::string key;  // path from the bundle root, components joined with "/"
  std::array<std::uint8_t, 20> hash{};
  std::array<std::uint8_t, 32> hash2{};
  bool in_lproj = false;
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

struct ResourceSeal {
  platform::plist::Dictionary files;
  platform::plist::Dictionary files2;
  std::vector<ResourceEntry> entries;  // every entry added, in order; what a parent folds in
};

inline constexpr std::size_t kParallelDigestBytes = 1024 * 1024;

// `path` relative to `root`, components joined with "/". Throws CodeSignError (InvalidBundlePath)
// when `path` is not under `root` or a component is not UTF-8.
std::string bundle_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Throws CodeSignError (InvalidBundlePath, Io).
ResourceEntry hash_resource_file(const std::filesystem::path& root, const std::filesystem::path& path);

ResourceSeal new_resource_seal();
void add_resource(ResourceSeal& seal, const ResourceEntry& entry);
// Folds a signed nested bundle into its parent's seal: its entries, its executable, its CodeResources.
void add_nested_bundle(ResourceSeal& seal, const std::filesystem::path& parent_root,
                       const NestedBundle& nested);

// The entries of a signed nested bundle's executable and CodeResources, hashed as soon as the
// bundle is signed; add_nested_bundle with them equals the form above. `executable`, when given,
// holds the executable's digests, taken while it was written.
struct NestedFiles {
  ResourceEntry executable;
  ResourceEntry code_resources;
};
NestedFiles hash_nested_files(const std::filesystem::path& parent_root, const NestedBundle& nested,
                              const FileDigests* executable = nullptr);
void add_nested_bundle(ResourceSeal& seal, const NestedBundle& nested, const NestedFiles& files);
// The XML CodeResources document. Throws CodeSignError (Plist).
std::vector<std::uint8_t> build_code_resources(const ResourceSeal& seal);

// The same document written in parts: a seal whose entries fall into parts with keys of their
// own can have each part's table lines written apart (ahead of time, for the part that is ready
// first) and joined in order; the bytes are those of build_code_resources of the whole seal.
struct SealText {
  std::string files;   // the lines of the "files" table's entries
  std::string files2;  // the same for "files2"
};
SealText render_seal_tables(const ResourceSeal& part);
std::vector<std::uint8_t> join_code_resources(std::span<const SealText> parts);

}  // namespace inkseal
