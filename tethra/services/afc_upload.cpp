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

// The whole file through the file-system layer, into one buffer that serves every file of the
// upload: it is sized once for the largest file, so the peak memory of an upload stays near that
// file and no file pays for fresh pages. Gives the bytes read.
std::span<const std::uint8_t> read_whole(const fs::path& path, std::vector<std::uint8_t>& buffer) {
  const auto file = vfs::vfs_open(path, vfs::OpenOptions{.read = true});
  // The length is a hint: a file that grows while it is read is read to its end all the same.
  const std::size_t hint = vfs::vfs_metadata_len(*file->metadata()) + kReadSlack;
  if (buffer.size() < hint) {
    // The old contents are done with; letting them go first keeps two buffers from living at once.
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(hint);
  }
  std::size_t size = 0;
  for (;;) {
    if (size == buffer.size()) buffer.resize(buffer.size() + kReadSlack);
    const std::size_t got = file->read(std::span(buffer).subspan(size));
    if (got == 0) return std::span(buffer).first(size);
    size += got;
  }
}

// The open goes out first and its reply is read after the local file, so the phone works
// through the previous file's writes meanwhile; the writes and the close are not waited for.
void upload_file(AfcPipeline& pipeline, const fs::path& local, const std::string& remote,
                 std::vector<std::uint8_t>& buffer, const std::function<void(double)>& progress,
                 std::uint64_t& uploaded, double total) {
  std::unique_ptr<AfcFileDescriptor> opened;
  step([&] {
    pipeline.open(remote, kModeWriteOnly,
                  [&](std::unique_ptr<AfcFileDescriptor> descriptor) { opened = std::move(descriptor); });
  });
  std::span<const std::uint8_t> contents;
  try {
    contents = read_whole(local, buffer);
  } catch (const std::system_error& error) {
    // A refusal of the open, or of anything before it, came first and is what to report.
    if (pipeline.outstanding() > 0) step([&] { pipeline.drain(); });
    throw Report(error);
  }
  step([&] { pipeline.drain(); });
  std::shared_ptr<AfcFileDescriptor> descriptor = std::move(opened);
  for (std::size_t offset = 0; offset < contents.size(); offset += kWriteChunk) {
    const auto chunk = contents.subspan(offset, std::min(kWriteChunk, contents.size() - offset));
    step([&] {
      pipeline.write(*descriptor, chunk, [&uploaded, &progress, total, size = chunk.size()] {
        uploaded += size;
        progress(static_cast<double>(uploaded) / total);
      });
    });
  }
  step([&] { pipeline.close(std::move(descriptor)); });
}

struct Walk {
  fs::path root;
  std::vector<fs::path> folders;     // the real folders being uploaded, outermost first
  std::vector<std::uint8_t> buffer;  // the file being sent
};

void upload_tree(AfcPipeline& pipeline, const fs::path& local, std::string_view remote, Walk& walk,
                 const std::function<void(double)>& progress, std::uint64_t& uploaded, double total) {
  vfs::ReadDir listing = step([&] { return vfs::vfs_read_dir(local); });
  step([&] { pipeline.make_dir(remote); });
  std::error_code code;
  walk.folders.push_back(fs::canonical(local, code));
  while (const auto entry = step([&] { return vfs::vfs_read_dir_next(listing); })) {
    const fs::path path = vfs::vfs_entry_path(*entry);
    check_link(path, walk.root, walk.folders);
    const auto metadata = step([&] { return vfs::vfs_metadata(path); });
    const std::string name = vfs::vfs_path_to_string(path);
    if (name.empty()) throw Report(platform::report::Message{std::string(kMissingName)});
    const std::string child = std::string(remote) + "/" + name;
    if (is_link(path)) {
      // A link inside the tree stays a link on the phone: a code seal records links as links,
      // and a copy of the target in its place would break the seal.
      const std::string target = step([&] { return fs::read_symlink(path).string(); });
      step([&] { pipeline.make_link(target, child); });
    } else if (vfs::vfs_metadata_is_dir(*metadata)) {
      upload_tree(pipeline, path, child, walk, progress, uploaded, total);
    } else {
      upload_file(pipeline, path, child, walk.buffer, progress, uploaded, total);
    }
  }
  walk.folders.pop_back();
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
  Walk walk{fs::canonical(local, code), {}, {}};
  if (code) walk.root = local.lexically_normal();
  AfcPipeline pipeline(client);
  try {
    upload_tree(pipeline, local, remote, walk, progress, uploaded, total);
  } catch (const Report&) {
    // A local failure may follow a refused request whose reply is still on its way; the
    // refusal came first and is reported instead. A failure of the pipeline itself has left
    // nothing outstanding.
    if (pipeline.outstanding() > 0) step([&] { pipeline.drain(); });
    throw;
  }
  step([&] { pipeline.drain(); });
}

}  // namespace tethra::services::afc
