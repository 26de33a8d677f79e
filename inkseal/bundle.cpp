#include "inkseal/bundle.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/stat.h>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "inkseal/error.hpp"
#include "inkseal/file_io.hpp"
#include "inkseal/macho.hpp"
#include "inkseal/parallel.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace {

constexpr std::string_view kInfoPlist = "Info.plist";
constexpr std::string_view kBundleIdentifier = "CFBundleIdentifier";
constexpr std::string_view kBundleExecutable = "CFBundleExecutable";
constexpr std::string_view kCodeSignatureDir = "_CodeSignature";
constexpr std::string_view kCodeResources = "CodeResources";
constexpr std::string_view kProfileName = "embedded.mobileprovision";
constexpr std::string_view kScInfo = "SC_Info";
constexpr std::string_view kNestedDirs[] = {"Frameworks", "PlugIns"};

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

const std::string& info_string(const plist::Dictionary& info, std::string_view key) {
  const plist::Value* value = info.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  if (text == nullptr) throw CodeSignError::missing_info_string(std::string(key));
  return *text;
}

// The executable is named by the bundle; it must stay a plain file name inside the bundle root.
void check_executable_name(const fs::path& root, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    throw CodeSignError::macho(
        root / kInfoPlist,
        fmt::format("CFBundleExecutable \"{}\" is not a plain file name inside the bundle", name));
}

plist::Dictionary read_info_plist(const fs::path& root) {
  const fs::path path = root / kInfoPlist;
  if (!entry_exists(path)) throw CodeSignError::missing_info_plist(path);
  const std::vector<std::uint8_t> bytes = read_whole_file(path);
  plist::Value value;
  try {
    value = plist::parse(bytes);
  } catch (const plist::PlistError& error) {
    throw CodeSignError::plist(error.what());
  }
  plist::Dictionary* dictionary = value.as_dictionary();
  if (dictionary == nullptr) throw CodeSignError::macho(path, "Info.plist is not a dictionary");
  return std::move(*dictionary);
}

std::vector<fs::path> find_nested_bundles(const fs::path& root) {
  std::vector<fs::path> nested;
  for (const std::string_view name : kNestedDirs) {
    const fs::path dir = root / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(dir, error);
    // A linked Frameworks or PlugIns could point anywhere; like every link in a bundle it is not followed.
    if (error || !fs::exists(status) || fs::is_symlink(status)) continue;
    fs::directory_iterator it(dir, error);
    if (error) throw CodeSignError::io(dir, error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
      const fs::file_status entry = it->symlink_status(error);
      if (error) throw CodeSignError::io(dir, error);
      if (fs::is_directory(entry) && entry_exists(it->path() / kInfoPlist)) nested.push_back(it->path());
    }
    if (error) throw CodeSignError::io(dir, error);
  }
  std::stable_sort(nested.begin(), nested.end(), path_order_less);
  return nested;
}

// A real directory: created when missing, refused when it is a link or a file.
void ensure_directory(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw CodeSignError::io(dir, error);
  const fs::file_status status = fs::symlink_status(dir, error);
  if (error) throw CodeSignError::io(dir, error);
  if (!fs::is_directory(status))
    throw CodeSignError::io(dir, std::make_error_code(std::errc::not_a_directory));
}

void remove_entry(const fs::path& path, bool recursive) {
  if (!entry_exists(path)) return;
  std::error_code error;
  if (recursive) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) throw CodeSignError::io(path, error);
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  write_whole_file(path, bytes);
}

template <class T>
const T* lookup(const std::map<std::string, T>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Runs one job per element in parallel; results keep the input order, the first failure is rethrown.
template <class In, class Out, class Job>
std::vector<Out> parallel_map(const std::vector<In>& inputs, Job job) {
  std::vector<Out> outputs(inputs.size());
  parallel_each(inputs.size(), [&](std::size_t index) { outputs[index] = job(inputs[index]); });
  return outputs;
}

// A nested bundle signed, with its executable and CodeResources hashed in the same job. A hashing
// failure is kept until the parent folds the bundle in, where it would have happened.
struct SignedNested {
  NestedBundle bundle;
  std::optional<FileDigests> executable;  // taken while it was written, when it was
  NestedFiles files;
  std::exception_ptr hash_error;
};

bool is_dylib_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return is_valid_utf8(name) && dot != std::string::npos &&
         name.compare(dot + 1, std::string::npos, "dylib") == 0;
}

// The executable's pages can be hashed while the rest of the bundle is signed only if nothing
// else writes it before its turn: a library name would have it signed as a loose library first,
// and a second link could let a nested bundle's signing rewrite it.
bool can_prepare_early(const fs::path& path, const std::string& name) {
  if (is_dylib_name(name)) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Resources hashed as soon as the walk has found them, beside the nested bundles. Failures wait
// for their turn, after the libraries are signed.
struct EarlyHashes {
  std::vector<std::optional<ResourceEntry>> entries;  // empty where the file waits for its turn
  std::vector<std::exception_ptr> errors;
};

// Only files nothing else writes before their turn: a loose library is sealed as it is after its
// signing, and a file with a second link could be a nested bundle's code.
EarlyHashes hash_early(const fs::path& root, const BundleFiles& files) {
  EarlyHashes early;
  early.entries.resize(files.files.size());
  parallel_each_keeping(files.files.size(), early.errors, [&](std::size_t index) {
    const fs::path& path = files.files[index];
    if (std::binary_search(files.dylibs.begin(), files.dylibs.end(), path, path_order_less)) return;
    std::error_code error;
    if (fs::hard_link_count(path, error) != 1 || error) return;
    early.entries[index] = hash_resource_file(root, path);
  });
  return early;
}

// The bundle's own files sealed and written out while the nested bundles are still being signed,
// so that only their part of CodeResources is left for the end.
struct OwnSeal {
  std::vector<ResourceEntry> entries;
  ResourceSeal seal;
  SealText text;
};

// Only when every own file is final already: hashed early, or a loose library signed beside the
// nested bundles. Nothing otherwise, nor on any failure: the later steps meet it in their order.
std::optional<OwnSeal> seal_own_files_early(const fs::path& root, const BundleFiles& files,
                                            const EarlyHashes& early, const std::vector<char>& dylib_signed,
                                            const std::vector<std::exception_ptr>& dylib_errors) noexcept {
  try {
    for (std::size_t index = 0; index < files.dylibs.size(); ++index)
      if (dylib_errors[index] || dylib_signed[index] == 0) return std::nullopt;
    OwnSeal own;
    own.entries.resize(files.files.size());
    std::atomic<bool> waiting{false};
    parallel_each(files.files.size(), [&](std::size_t index) {
      const fs::path& path = files.files[index];
      if (early.errors[index]) {
        waiting = true;
      } else if (early.entries[index]) {
        own.entries[index] = *early.entries[index];
      } else if (std::binary_search(files.dylibs.begin(), files.dylibs.end(), path, path_order_less)) {
        own.entries[index] = hash_resource_file(root, path);
      } else {
        waiting = true;  // a file with a second link
      }
    });
    if (waiting) return std::nullopt;
    own.seal = new_resource_seal();
    for (const ResourceEntry& entry : own.entries) add_resource(own.seal, entry);
    own.text = render_seal_tables(own.seal);
    return own;
  } catch (...) {
    return std::nullopt;
  }
}

// Puts the own files' entries after the nested bundles' in `seal`. The two share no key: the walk
// seals no file below a folder of Frameworks or PlugIns, where every nested bundle's keys lie.
void append_own_seal(ResourceSeal& seal, OwnSeal& own) {
  for (auto& [key, value] : own.seal.files) seal.files.insert_or_assign(std::move(key), std::move(value));
  for (auto& [key, value] : own.seal.files2) seal.files2.insert_or_assign(std::move(key), std::move(value));
  seal.entries.insert(seal.entries.end(), std::make_move_iterator(own.entries.begin()),
                      std::make_move_iterator(own.entries.end()));
}

const plist::Dictionary kNoEntitlements;

MachoSignRequest executable_request(const SigningSettings& settings, const std::string& identifier,
                                    bool is_main_bundle) {
  const plist::Dictionary* entitlements = lookup(settings.entitlements_by_bundle_id, identifier);
  if (entitlements == nullptr) entitlements = is_main_bundle ? &settings.entitlements : &kNoEntitlements;
  MachoSignRequest request;
  request.identifier = identifier;
  request.team_id = settings.team_id;
  request.entitlements = entitlements;
  request.signer = &settings.signer;
  request.cms_reserve = settings.cms_reserve;
  return request;
}

MachoSignRequest library_request(const SigningSettings& settings, const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) throw CodeSignError::invalid_bundle_path(path);
  MachoSignRequest request;
  request.identifier = name;
  request.team_id = settings.team_id;
  request.entitlements = &kNoEntitlements;
  request.signer = &settings.signer;
  request.cms_reserve = settings.cms_reserve;
  return request;
}

bool inside(const fs::path& dir, const fs::path& path) {
  auto left = dir.begin();
  auto right = path.begin();
  for (; left != dir.end(); ++left, ++right)
    if (right == path.end() || *left != *right) return false;
  return true;
}

// Everything about a bundle tree that can be known before anything is written: its Info.plists,
// executable names, and every check of every Mach-O file it will sign. A bad file then fails the
// signing while every file of the bundle is still as it was; what can still fail afterwards is
// writing and the CMS signer.
void check_bundle_tree(const SigningBundle& bundle, const SigningSettings& settings, bool is_main_bundle) {
  const fs::path& root = bundle.root;
  const std::string& identifier = info_string(bundle.info_plist, kBundleIdentifier);
  const std::string& executable = info_string(bundle.info_plist, kBundleExecutable);
  check_executable_name(root, executable);
  serialize_info_plist(bundle.info_plist);
  const std::vector<fs::path> nested_paths = find_nested_bundles(root);
  const MachoSignRequest request = executable_request(settings, identifier, is_main_bundle);
  // The nested bundles beside the walk; failures come in signing order: nested bundles, then loose
  // libraries, then the executable.
  parallel_both(
      [&] {
        parallel_each(nested_paths.size(), [&](std::size_t index) {
          const fs::path& path = nested_paths[index];
          const SigningBundle nested{path, read_info_plist(path)};
          bundle_relative_path(root, path);
          check_bundle_tree(nested, settings, false);
        });
      },
      [&] {
        BundleFiles files = collect_bundle_files(root, executable, nested_paths);
        // Signing removes SC_Info before its walk.
        const fs::path sc_info = root / kScInfo;
        std::erase_if(files.dylibs, [&](const fs::path& path) { return inside(sc_info, path); });
        parallel_each(files.dylibs.size() + 1, [&](std::size_t index) {
          if (index == files.dylibs.size()) return check_macho(root / executable, request);
          check_macho(files.dylibs[index], library_request(settings, files.dylibs[index]));
        });
      });
}

}  // namespace

bool path_order_less(const fs::path& a, const fs::path& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end() && right != b.end(); ++left, ++right) {
    const int order = left->native().compare(right->native());
    if (order != 0) return order < 0;
  }
  return left == a.end() && right != b.end();
}

std::vector<std::uint8_t> serialize_info_plist(const plist::Dictionary& info_plist) {
  try {
    return plist::write_binary(plist::Value(info_plist));
  } catch (const plist::PlistError& error) {
    throw CodeSignError::plist(error.what());
  }
}

void sign_bundle_at_path(const fs::path& path, const SigningSettings& settings) {
  sign_bundle(SigningBundle{path, read_info_plist(path)}, settings, true);
}

namespace {

// Executables prepared (mapped, their signature space reserved in memory, their pages hashed)
// from the start, while the bundle is checked and signed: that touches no file, and the longest
// stretch of a signing, a nested executable that its parent seals whole, no longer waits for the
// check. Each preparation is a task of its own, which the signing of its bundle waits for.
class EarlyExecutables {
 public:
  EarlyExecutables() = default;
  EarlyExecutables(const EarlyExecutables&) = delete;
  EarlyExecutables& operator=(const EarlyExecutables&) = delete;
  ~EarlyExecutables() {
    for (auto& [path, slot] : slots_) slot->group.wait();
  }

  // Starts every executable that can be prepared early, in `bundle` and the bundles nested in it;
  // those of nested bundles with their digests, which their parents seal. What cannot be read is
  // left to the signing, which meets it in its own order.
  void start(const SigningBundle& bundle, const SigningSettings& settings, bool is_main_bundle,
             bool nested_in_signing = false) noexcept {
    try {
      const fs::path& root = bundle.root;
      const std::string& identifier = info_string(bundle.info_plist, kBundleIdentifier);
      const std::string& executable = info_string(bundle.info_plist, kBundleExecutable);
      check_executable_name(root, executable);
      const fs::path path = root / executable;
      if (can_prepare_early(path, executable)) {
        auto slot = std::make_unique<Slot>();
        Slot& started = *slot;
        slots_.insert_or_assign(path, std::move(slot));
        const MachoSignRequest request = executable_request(settings, identifier, is_main_bundle);
        started.group.run([&started, path, request, is_main_bundle, nested_in_signing] {
          try {
            // The main executable at low priority, as in the signing itself.
            tbb::task_arena arena(tbb::task_arena::automatic, 1,
                                  is_main_bundle ? tbb::task_arena::priority::low
                                                 : tbb::task_arena::priority::normal);
            arena.execute([&] { started.prepared.emplace(path, request, nested_in_signing); });
          } catch (...) {
            started.error = std::current_exception();
          }
        });
      }
      for (const fs::path& nested : find_nested_bundles(root)) {
        try {
          start(SigningBundle{nested, read_info_plist(nested)}, settings, false, true);
        } catch (...) {
        }
      }
    } catch (...) {
    }
  }

  // The executable at `path` if it was started early (or its failure), once it is prepared; false
  // otherwise.
  bool take(const fs::path& path, std::optional<PreparedMacho>& prepared, std::exception_ptr& error) {
    std::unique_ptr<Slot> slot;
    {
      const std::lock_guard lock(mutex_);
      const auto found = slots_.find(path);
      if (found == slots_.end()) return false;
      slot = std::move(found->second);
      slots_.erase(found);
    }
    slot->group.wait();
    prepared = std::move(slot->prepared);
    error = slot->error;
    return true;
  }

 private:
  struct Slot {
    // Isolated, so that no cancellation from outside skips the preparation's inner work.
    tbb::task_group_context context{tbb::task_group_context::isolated};
    tbb::task_group group{context};
    std::optional<PreparedMacho> prepared;
    std::exception_ptr error;
  };
  std::mutex mutex_;
  std::map<fs::path, std::unique_ptr<Slot>> slots_;
};

// sign_bundle; a nested bundle's executable's digests come out in `executable` when they could be
// taken while it was written. `early` holds executables prepared during the check, if any.
ResourceSeal sign_bundle_with(const SigningBundle& bundle, const SigningSettings& settings,
                              bool is_main_bundle, std::optional<FileDigests>* executable,
                              EarlyExecutables* early);

NestedBundle sign_nested_bundle_with(const SigningSettings& settings, const fs::path& parent_root,
                                     const fs::path& path, std::optional<FileDigests>* executable,
                                     EarlyExecutables* early) {
  SigningBundle bundle{path, read_info_plist(path)};
  NestedBundle nested;
  nested.seal = sign_bundle_with(bundle, settings, false, executable, early);
  nested.path = path;
  nested.relative_path = bundle_relative_path(parent_root, path);
  nested.executable = info_string(bundle.info_plist, kBundleExecutable);
  return nested;
}

}  // namespace

NestedBundle sign_nested_bundle(const SigningSettings& settings, const fs::path& parent_root,
                                const fs::path& path) {
  check_bundle_tree(SigningBundle{path, read_info_plist(path)}, settings, false);
  return sign_nested_bundle_with(settings, parent_root, path, nullptr, nullptr);
}

ResourceSeal sign_bundle(const SigningBundle& bundle, const SigningSettings& settings, bool is_main_bundle) {
  EarlyExecutables early;
  early.start(bundle, settings, is_main_bundle);
  // A failed check leaves the preparations to end (the destructor waits) and nothing written.
  check_bundle_tree(bundle, settings, is_main_bundle);
  return sign_bundle_with(bundle, settings, is_main_bundle, nullptr, &early);
}

BundleFiles collect_bundle_files(const fs::path& root, const std::string& executable,
                                 const std::vector<fs::path>& nested_bundles) {
  // Each folder carries its key relative to the root, so a file's key is its folder's and its
  // name: working it out from the whole path for each of thousands of files costs more than the
  // walk. A key with a component that is not UTF-8 is refused as bundle_relative_path refuses it.
  struct Folder {
    fs::path path;
    std::string key;
    bool valid;
  };
  // Sorted by the key with its separators as zero bytes, which no name holds: comparing such keys
  // as byte strings is path order, without splitting paths into components for every comparison.
  using Keyed = std::pair<std::string, fs::path>;
  std::vector<Keyed> files;
  std::vector<Keyed> dylibs;
  const auto sort_key = [](std::string key) {
    std::replace(key.begin(), key.end(), '/', '\0');
    return key;
  };
  std::vector<Folder> stack{{root, std::string(), true}};
  while (!stack.empty()) {
    const Folder dir = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(dir.path, error);
    if (error) throw CodeSignError::io(dir.path, error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
      // The listing's own entry types, so that no entry costs a stat of its own; a link is
      // recognised before anything follows it.
      const bool link = it->is_symlink(error);
      if (error) throw CodeSignError::io(dir.path, error);
      if (link) continue;
      const bool directory = it->is_directory(error);
      if (error) throw CodeSignError::io(dir.path, error);
      const fs::path& path = it->path();
      const std::string name = path.filename().native();
      const bool valid = dir.valid && is_valid_utf8(name);
      std::string key = dir.key.empty() ? name : dir.key + '/' + name;
      if (directory) {
        if (std::find(nested_bundles.begin(), nested_bundles.end(), path) == nested_bundles.end())
          stack.push_back({path, std::move(key), valid});
        continue;
      }
      if (!valid) throw CodeSignError::invalid_bundle_path(path);
      if (is_dylib_name(name)) dylibs.emplace_back(sort_key(key), path);
      if (key == executable) continue;
      if (key.starts_with(kScInfo)) continue;
      if (key.starts_with("Frameworks/") && key.find('/', 11) != std::string::npos) continue;
      if (key.starts_with("PlugIns/") && key.find('/', 8) != std::string::npos) continue;
      files.emplace_back(sort_key(std::move(key)), path);
    }
    if (error) throw CodeSignError::io(dir.path, error);
  }
  BundleFiles result;
  const auto in_order = [](std::vector<Keyed>& keyed) {
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.first < b.first; });
    std::vector<fs::path> paths;
    paths.reserve(keyed.size());
    for (Keyed& entry : keyed) paths.push_back(std::move(entry.second));
    return paths;
  };
  result.files = in_order(files);
  result.dylibs = in_order(dylibs);
  return result;
}

void sign_loose_dylib(const SigningSettings& settings, const fs::path& path) {
  sign_macho(path, library_request(settings, path));
}

namespace {

ResourceSeal sign_bundle_with(const SigningBundle& bundle, const SigningSettings& settings,
                              bool is_main_bundle, std::optional<FileDigests>* executable_digests,
                              EarlyExecutables* early_executables) {
  const fs::path& root = bundle.root;
  remove_entry(root / kScInfo, true);

  const std::string& identifier = info_string(bundle.info_plist, kBundleIdentifier);
  const std::string& executable = info_string(bundle.info_plist, kBundleExecutable);
  check_executable_name(root, executable);

  const std::vector<fs::path> nested_paths = find_nested_bundles(root);

  const fs::path signature_dir = root / kCodeSignatureDir;
  const fs::path code_resources_path = signature_dir / kCodeResources;
  ensure_directory(signature_dir);
  remove_entry(code_resources_path, false);

  const std::vector<std::uint8_t> info_bytes = serialize_info_plist(bundle.info_plist);
  write_bytes(root / kInfoPlist, info_bytes);

  const std::vector<std::uint8_t>* profile = lookup(settings.profiles_by_bundle_id, identifier);
  if (profile == nullptr && is_main_bundle && settings.profile) profile = &*settings.profile;
  if (profile != nullptr) write_bytes(root / kProfileName, *profile);

  MachoSignRequest request = executable_request(settings, identifier, is_main_bundle);
  const fs::path executable_path = root / executable;

  // Nested bundles and the file walk side by side; both finish before either failure is looked at.
  // Meanwhile the executable's pages are hashed, which needs neither Info.plist's nor
  // CodeResources' bytes; its failure waits for the executable's turn.
  std::vector<SignedNested> nested;
  BundleFiles files;
  std::exception_ptr nested_error;
  std::exception_ptr walk_error;
  std::vector<std::exception_ptr> dylib_errors;
  std::vector<char> dylib_signed;
  std::optional<OwnSeal> own;
  const bool early = can_prepare_early(executable_path, executable);
  EarlyHashes early_hashes;
  std::optional<PreparedMacho> prepared;
  std::exception_ptr prepare_error;
  const auto prepare_executable = [&] {
    if (!early) return;
    if (early_executables != nullptr && early_executables->take(executable_path, prepared, prepare_error)) return;
    try {
      // At low priority, so that the nested bundles, whose whole-file digests stand between this
      // bundle and its seal, go first; this fills the cores they leave. A nested bundle's
      // executable is sealed by its parent, so its digests are taken while it is signed.
      tbb::task_arena low(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
      low.execute([&] { prepared.emplace(executable_path, request, executable_digests != nullptr); });
    } catch (...) {
      prepare_error = std::current_exception();
    }
  };
  // The three run side by side, each to its end: a failure of one never cancels the others.
  const auto sign_nested = [&] {
    try {
      nested = parallel_map<fs::path, SignedNested>(nested_paths, [&](const fs::path& path) {
        SignedNested result;
        result.bundle = sign_nested_bundle_with(settings, root, path, &result.executable, early_executables);
        return result;
      });
    } catch (...) {
      nested_error = std::current_exception();
      return;
    }
    std::vector<std::exception_ptr> hash_errors;
    parallel_each_keeping(nested.size(), hash_errors, [&](std::size_t index) {
      const auto& digests = nested[index].executable;
      nested[index].files = hash_nested_files(root, nested[index].bundle, digests ? &*digests : nullptr);
    });
    for (std::size_t index = 0; index < nested.size(); ++index) nested[index].hash_error = hash_errors[index];
  };
  const auto walk_and_sign_libraries = [&] {
    try {
      files = collect_bundle_files(root, executable, nested_paths);
      dylib_signed.assign(files.dylibs.size(), 0);
    } catch (...) {
      walk_error = std::current_exception();
      return;
    }
    // Loose libraries do not seal the nested bundles nor are sealed by them, and the walk never
    // enters a nested bundle, so they are signed beside them; only a library with a second link,
    // which could be a nested bundle's code, waits for the nested bundles to be done.
    parallel_both([&] { early_hashes = hash_early(root, files); },
                  [&] {
                    parallel_each_keeping(files.dylibs.size(), dylib_errors, [&](std::size_t index) {
                      std::error_code error;
                      if (fs::hard_link_count(files.dylibs[index], error) != 1 || error) return;
                      sign_loose_dylib(settings, files.dylibs[index]);
                      dylib_signed[index] = 1;
                    });
                  });
    own = seal_own_files_early(root, files, early_hashes, dylib_signed, dylib_errors);
  };
  parallel_both(sign_nested, [&] { parallel_both(walk_and_sign_libraries, prepare_executable); });
  if (nested_error) std::rethrow_exception(nested_error);
  if (walk_error) std::rethrow_exception(walk_error);

  for (const std::exception_ptr& error : dylib_errors)
    if (error) std::rethrow_exception(error);
  parallel_each(files.dylibs.size(), [&](std::size_t index) {
    if (dylib_signed[index] == 0) sign_loose_dylib(settings, files.dylibs[index]);
  });
  std::vector<ResourceEntry> entries;
  if (!own) {
    entries.resize(files.files.size());
    parallel_each(files.files.size(), [&](std::size_t index) {
      if (early_hashes.errors[index]) std::rethrow_exception(early_hashes.errors[index]);
      entries[index] = early_hashes.entries[index] ? std::move(*early_hashes.entries[index])
                                                   : hash_resource_file(root, files.files[index]);
    });
  }

  ResourceSeal seal = new_resource_seal();
  for (const SignedNested& signed_nested : nested) {
    if (signed_nested.hash_error) std::rethrow_exception(signed_nested.hash_error);
    add_nested_bundle(seal, signed_nested.bundle, signed_nested.files);
  }
  std::vector<std::uint8_t> code_resources;
  if (own) {
    const SealText parts[] = {render_seal_tables(seal), std::move(own->text)};
    // The document goes out while the tables are joined for the parent.
    parallel_both(
        [&] {
          code_resources = join_code_resources(parts);
          write_bytes(code_resources_path, code_resources);
        },
        [&] { append_own_seal(seal, *own); });
  } else {
    for (const ResourceEntry& entry : entries) add_resource(seal, entry);
    code_resources = build_code_resources(seal);
    write_bytes(code_resources_path, code_resources);
  }

  request.info_plist = std::span<const std::uint8_t>(info_bytes);
  request.code_resources = std::span<const std::uint8_t>(code_resources);
  if (!early) {
    sign_macho(executable_path, request);
  } else {
    if (prepare_error) std::rethrow_exception(prepare_error);
    const std::optional<FileDigests> digests = prepared->finish(request);
    if (executable_digests != nullptr) *executable_digests = digests;
  }
  return seal;
}

}  // namespace

}  // namespace inkseal
