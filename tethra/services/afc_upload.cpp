#include "tethra/services/afc_upload.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/report/report.hpp"
#include "tethra/error.hpp"
#include "vfs/vfs.hpp"

namespace tethra::services::afc {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;

// What the layer's read_to_end asks for beyond the data before it sees the end of the file.
constexpr std::size_t kReadSlack = std::size_t{64} * 1024;
constexpr std::string_view kMissingName =
    "Expected a file name for an entry of the local folder, but it has none";
constexpr std::string_view kLinkOutside = "A symbolic link in the local folder leads outside it";
constexpr std::string_view kLinkLoop =
    "A symbolic link in the local folder leads back to a folder that holds it";

// Runs one step; its TethraError or file-system error becomes a report made here.
template <class Step>
auto step(Step&& run, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<Step>(run)();
  } catch (const TethraError& error) {
    throw Report(error, where);
  } catch (const std::system_error& error) {
    throw Report(error, where);
  }
}

constexpr std::uint64_t kSymbolicLink = 2;

bool is_link(const fs::path& path) {
  std::error_code code;
  return fs::is_symlink(fs::symlink_status(path, code));
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The native file system keeps symbolic links; one that points outside the tree is refused.
// `walk` holds the real folders being uploaded, outermost first.
void check_link(const fs::path& entry, const fs::path& root, const std::vector<fs::path>& walk) {
  std::error_code code;
  if (!fs::is_symlink(fs::symlink_status(entry, code))) return;
  const fs::path target = fs::canonical(entry, code);
  if (code || !is_within(target, root)) throw Report(platform::report::Message{std::string(kLinkOutside)});
  // A link to a folder that the walk is already inside would make the upload recurse for ever,
  // also when it gets there through other links.
  if (!fs::is_directory(target, code)) return;
  for (const fs::path& folder : walk)
    if (is_within(folder, target)) throw Report(platform::report::Message{std::string(kLinkLoop)});
}

// The whole file through the file-system layer, its buffer sized once from the file's length so
// that the peak memory of an upload stays near its largest file.
std::vector<std::uint8_t> read_whole(const fs::path& path) {
  const auto file = vfs::vfs_open(path, vfs::OpenOptions{.read = true});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vfs::vfs_metadata_len(*file->metadata()) + kReadSlack);
  file->read_to_end(bytes);
  return bytes;
}

void upload_file(AfcClient& client, const fs::path& local, const std::string& remote,
                 const std::function<void(double)>& progress, std::uint64_t& uploaded, double total) {
  const auto descriptor = step([&] { return afc_open(client, remote, kModeWriteOnly); });
  const std::vector<std::uint8_t> contents = step([&] { return read_whole(local); });
  const std::span<const std::uint8_t> all(contents);
  for (std::size_t offset = 0; offset < all.size(); offset += kWriteChunk) {
    const auto chunk = all.subspan(offset, std::min(kWriteChunk, all.size() - offset));
    step([&] { afc_write(*descriptor, chunk); });
    uploaded += chunk.size();
    progress(static_cast<double>(uploaded) / total);
  }
  step([&] { afc_close(*descriptor); });
}

// A link inside the tree stays a link on the phone: a code seal records links as links, and a
// copy of the target in its place would break the seal.
void upload_link(AfcClient& client, const fs::path& local, const std::string& remote) {
  const std::string target = step([&] { return fs::read_symlink(local).string(); });
  std::vector<std::uint8_t> header_payload;
  for (int shift = 0; shift < 64; shift += 8)
    header_payload.push_back(static_cast<std::uint8_t>((kSymbolicLink >> shift) & 0xFF));
  header_payload.insert(header_payload.end(), target.begin(), target.end());
  header_payload.push_back(0);
  header_payload.insert(header_payload.end(), remote.begin(), remote.end());
  header_payload.push_back(0);
  step([&] {
    afc_send_packet(client, afc_build_packet(client, AfcOpcode::MakeLink, std::move(header_payload), {}));
    afc_read_packet(client);
  });
}

void upload_tree(AfcClient& client, const fs::path& local, std::string_view remote, const fs::path& root,
                 std::vector<fs::path>& walk, const std::function<void(double)>& progress,
                 std::uint64_t& uploaded, double total) {
  vfs::ReadDir listing = step([&] { return vfs::vfs_read_dir(local); });
  step([&] { afc_make_dir(client, remote); });
  std::error_code code;
  walk.push_back(fs::canonical(local, code));
  while (const auto entry = step([&] { return vfs::vfs_read_dir_next(listing); })) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    check_link(path, root, walk);
    const auto metadata = step([&] { return vfs::vfs_metadata(path); });
    const std::string name = vfs::vfs_path_to_string(path);
    if (name.empty()) throw Report(platform::report::Message{std::string(kMissingName)});
    const std::string child = std::string(remote) + "/" + name;
    if (is_link(path)) {
      upload_link(client, path, child);
    } else if (vfs::vfs_metadata_is_dir(*metadata)) {
      upload_tree(client, path, child, root, walk, progress, uploaded, total);
    } else {
      upload_file(client, path, child, progress, uploaded, total);
    }
  }
  walk.pop_back();
}

}  // namespace

void afc_remove_all(AfcClient& client, std::string_view remote) {
  if (remote.empty() || remote.find("..") != std::string_view::npos) throw TethraError::invalid_argument();
  afc_send_packet(client, afc_build_packet(client, kRemovePathAndContents, {remote.begin(), remote.end()}, {}));
  try {
    afc_read_packet(client);
  } catch (const TethraError& error) {
    const auto* code = error.payload_if<AfcErrorCode>();
    if (error.kind() != TethraError::Kind::Afc || code == nullptr || *code != AfcErrorCode::ObjectNotFound) throw;
  }
}

void afc_upload(AfcClient& client, const fs::path& local, std::string_view remote,
                const std::function<void(double)>& progress, std::uint64_t& uploaded, double total) {
  std::error_code code;
  fs::path root = fs::canonical(local, code);
  if (code) root = local.lexically_normal();
  std::vector<fs::path> walk;
  upload_tree(client, local, remote, root, walk, progress, uploaded, total);
}

}  // namespace tethra::services::afc
