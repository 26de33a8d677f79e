/*
 * Turns the files of a bundle into the CodeResources property list that seals them.
 * hash_resource_file gives each file a key and two digests, add_resource sorts the entry into the
 * seal's tables, and render_seal_tables and join_code_resources write those tables into a skeleton
 * that already holds the rules. A nested bundle's entries get longer keys and pass through
 * add_resource again, so its omissions are decided anew at the parent's level. Nested code must be
 * signed before hash_nested_files runs, because its CodeResources is read from disk.
 */
#include "inkseal/resources.hpp"

#include "inkseal/bundle.hpp"
#include "inkseal/digest.hpp"
#include "inkseal/entitlements.hpp"
#include "inkseal/error.hpp"
#include "inkseal/file_io.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace {

constexpr std::string_view kLocversion = ".lproj/locversion.plist";
// 8 MiB: a 20 MiB file is hashed in windows of 8, 8 and 4 MiB.
constexpr std::size_t kResourceWindow = std::size_t{8} << 20;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

plist::Data as_data(std::span<const std::uint8_t> bytes) {
  return plist::Data(bytes.begin(), bytes.end());
}

plist::Value flag_rule(std::string_view flag, double weight) {
  return plist::Dictionary{{std::string(flag), plist::Value(true)}, {"weight", plist::Value(weight)}};
}

plist::Value weight_rule(double weight) {
  return plist::Dictionary{{"weight", plist::Value(weight)}};
}

// These patterns are only written into the document. add_resource decides by its own tests what is
// left out, so a change here or in rules2 needs the matching change there.
plist::Dictionary rules() {
  return plist::Dictionary{
      {"^.*", plist::Value(true)},
      {"^.*\\.lproj/", flag_rule("optional", 1000)},
      {"^.*\\.lproj/locversion.plist$", flag_rule("omit", 1100)},
      {"^Base\\.lproj/", weight_rule(1010)},
      {"^version.plist$", plist::Value(true)},
  };
}

// Where several patterns match, the heaviest weight wins: "en.lproj/locversion.plist" meets the
// optional rule at 1000 and the omit rule at 1100, so it is omitted.
plist::Dictionary rules2() {
  return plist::Dictionary{
      {".*\\.dSYM($|/)", weight_rule(11)},
      {"^(.*/)?\\.DS_Store$", flag_rule("omit", 2000)},
      {"^.*", plist::Value(true)},
      {"^.*\\.lproj/", flag_rule("optional", 1000)},
      {"^.*\\.lproj/locversion.plist$", flag_rule("omit", 1100)},
      {"^Base\\.lproj/", weight_rule(1010)},
      {"^Info\\.plist$", flag_rule("omit", 20)},
      {"^PkgInfo$", flag_rule("omit", 20)},
      {"^embedded\\.provisionprofile$", weight_rule(20)},
      {"^version\\.plist$", weight_rule(20)},
  };
}

// Path components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// Compares whole components, so "/t/A.appx/f" does not count as lying under "/t/A.app". Nothing is
// resolved on disk: both paths must spell the root alike. A path equal to the root gives an empty
// key.
std::string bundle_relative_path(const fs::path& root, const fs::path& path) {
  const std::vector<fs::path> base = components(root);
  const std::vector<fs::path> full = components(path);
  // The size test comes first because std::equal reads as many components of `full` as `base` has.
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin()))
    throw CodeSignError::invalid_bundle_path(path);
  std::string key;
  for (std::size_t index = base.size(); index < full.size(); ++index) {
    const std::string& part = full[index].native();
    // A "." or ".." component would let a key name something outside the bundle.
    if (!is_valid_utf8(part) || part == "." || part == "..") throw CodeSignError::invalid_bundle_path(path);
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

ResourceEntry hash_resource_file(const fs::path& root, const fs::path& path) {
  ResourceEntry entry;
  entry.key = bundle_relative_path(root, path);
  const FileBytes content = read_file_bytes(path, FileResidency::AsUsed);
  const auto bytes = content.bytes();
  Hasher sha1;
  // The two branches differ in cost and memory, not in what they store: SHA-1 in `hash`, SHA-256
  // in `hash2`.
  if (bytes.size() >= kParallelDigestBytes) {
    // Window by window, each given back once hashed: a bundle's large resources are hashed side
    // by side, and none of them lies in memory whole.
    StreamDigest digest;
    for (std::size_t at = 0; at < bytes.size(); at += kResourceWindow) {
      const std::size_t size = std::min(kResourceWindow, bytes.size() - at);
      digest.update(bytes.subspan(at, size));
      content.release_pages(at, at + size);
    }
    digest.finish(entry.hash, entry.hash2);
  } else {
    sha1.sha1(bytes, entry.hash.data());
    sha1.sha256(bytes, entry.hash2.data());
  }
  entry.in_lproj = entry.key.find(".lproj") != std::string::npos;
  return entry;
}

ResourceSeal new_resource_seal() {
  return {};
}

// A key added twice replaces its table values but stays twice in `entries`. The list is filled
// before the omissions below, so a parent also receives what this level leaves out of its tables.
void add_resource(ResourceSeal& seal, const ResourceEntry& entry) {
  seal.entries.push_back(entry);
  const std::string& key = entry.key;
  if (ends_with(key, kLocversion)) return;
  // Built by moves: an initializer list would copy every value once more, for thousands of files.
  if (entry.in_lproj) {
    // In "files" a localized file needs a dictionary to carry the optional mark; other files are
    // stored as the bare SHA-1 digest.
    plist::Dictionary first;
    first.insert_or_assign("hash", as_data(entry.hash));
    first.insert_or_assign("optional", plist::Value(true));
    seal.files.insert_or_assign(key, std::move(first));
  } else {
    seal.files.insert_or_assign(key, as_data(entry.hash));
  }
  // "Info.plist" and "PkgInfo" are compared with the whole key, so only the root's own are left
  // out of "files2"; "Frameworks/F.framework/Info.plist" is kept. A .DS_Store is left out at any
  // depth.
  if (key == "Info.plist" || key == "PkgInfo" || key == ".DS_Store" || ends_with(key, "/.DS_Store")) return;
  plist::Dictionary second;
  second.insert_or_assign("hash", as_data(entry.hash));
  second.insert_or_assign("hash2", as_data(entry.hash2));
  if (entry.in_lproj) second.insert_or_assign("optional", plist::Value(true));
  seal.files2.insert_or_assign(key, std::move(second));
}

// Both keys are made relative to the parent's root, not the nested bundle's. Digests passed in
// `executable` must belong to the bytes now on disk, since the file is then not read again.
NestedFiles hash_nested_files(const fs::path& parent_root, const NestedBundle& nested,
                              const FileDigests* executable) {
  NestedFiles files;
  const fs::path executable_path = nested.path / nested.executable;
  if (executable != nullptr) {
    files.executable.key = bundle_relative_path(parent_root, executable_path);
    files.executable.hash = executable->sha1;
    files.executable.hash2 = executable->sha256;
    files.executable.in_lproj = files.executable.key.find(".lproj") != std::string::npos;
  } else {
    files.executable = hash_resource_file(parent_root, executable_path);
  }
  files.code_resources = hash_resource_file(parent_root, nested.path / "_CodeSignature" / "CodeResources");
  return files;
}

void add_nested_bundle(ResourceSeal& seal, const NestedBundle& nested, const NestedFiles& files) {
  for (const ResourceEntry& inner : nested.seal.entries) {
    ResourceEntry entry = inner;
    // "res.txt" inside "Frameworks/F.framework" becomes "Frameworks/F.framework/res.txt". The two
    // entries added after the loop already carry parent keys and are not prefixed.
    if (!nested.relative_path.empty())
      entry.key = inner.key.empty() ? nested.relative_path : nested.relative_path + "/" + inner.key;
    add_resource(seal, entry);
  }
  add_resource(seal, files.executable);
  add_resource(seal, files.code_resources);
}

void add_nested_bundle(ResourceSeal& seal, const fs::path& parent_root, const NestedBundle& nested) {
  add_nested_bundle(seal, nested, hash_nested_files(parent_root, nested));
}

// The result holds bare entry lines without the enclosing dict, which join_code_resources adds
// once around all parts.
SealText render_seal_tables(const ResourceSeal& seal) {
  try {
    return {plist::write_xml_entries(seal.files, 2), plist::write_xml_entries(seal.files2, 2)};
  } catch (const plist::PlistError& error) {
    throw CodeSignError::plist(error.what());
  }
}

// Nothing is merged or sorted here: a key present in two parts would be written twice, so parts
// need separate keys and must arrive in document order.
std::vector<std::uint8_t> join_code_resources(std::span<const SealText> parts) {
  // The document with empty tables, each then filled with its parts' lines in order. Written into
  // one buffer of the final size: the seal of a large bundle is megabytes, and every extra copy is
  // fresh memory on the signing's serial stretch.
  static const std::string skeleton = [] {
    plist::Dictionary root;
    root.insert_or_assign("files", plist::Dictionary{});
    root.insert_or_assign("files2", plist::Dictionary{});
    root.insert_or_assign("rules", rules());
    root.insert_or_assign("rules2", rules2());
    return write_xml_plist(plist::Value(std::move(root)));
  }();
  constexpr std::string_view kEmpty = "\t<dict/>\n", kOpen = "\t<dict>\n", kClose = "\t</dict>\n";
  const auto empty_table = [&](std::string_view key) {
    // Gives the offset of the empty dict that follows the key's line. The match relies on the
    // plist writer's exact tabs and line ends; the closing tag keeps "files" from matching
    // "files2".
    const std::string marker = "\t<key>" + std::string(key) + "</key>\n";
    return skeleton.find(marker + std::string(kEmpty)) + marker.size();
  };
  static const std::size_t files_at = empty_table("files");
  static const std::size_t files2_at = empty_table("files2");
  // An upper bound: the two 9-byte placeholders stay counted, so with both tables filled 18 bytes
  // remain unused.
  std::size_t size = skeleton.size() + 2 * (kOpen.size() + kClose.size());
  for (const SealText& part : parts) size += part.files.size() + part.files2.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  const auto put = [&](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  const auto table = [&](std::string SealText::*lines) {
    bool any = false;
    for (const SealText& part : parts) any = any || !(part.*lines).empty();
    // A table without entries keeps the self-closing form the skeleton already has.
    if (!any) return put(kEmpty);
    put(kOpen);
    for (const SealText& part : parts) put(part.*lines);
    put(kClose);
  };
  const std::string_view text = skeleton;
  put(text.substr(0, files_at));
  table(&SealText::files);
  // The text between the two placeholders, which needs "files" to stand before "files2" in the
  // skeleton.
  put(text.substr(files_at + kEmpty.size(), files2_at - files_at - kEmpty.size()));
  table(&SealText::files2);
  put(text.substr(files2_at + kEmpty.size()));
  return out;
}

std::vector<std::uint8_t> build_code_resources(const ResourceSeal& seal) {
  const SealText text = render_seal_tables(seal);
  return join_code_resources({&text, 1});
}

}  // namespace inkseal
