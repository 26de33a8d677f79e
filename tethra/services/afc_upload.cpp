#include "tethra/services/afc_upload.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/report/report.hpp"
#include "tethra/bytes.hpp"
#include "tethra/error.hpp"
#include "tethra/stream.hpp"
#include "vfs/vfs.hpp"

namespace tethra::services::afc {
namespace {

namespace fs = std::filesystem;
using platform::report::Report;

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

// Fills `piece` from the file as far as it goes; fewer bytes only at the end of the file.
std::size_t read_piece(vfs::File& file, std::vector<std::uint8_t>& piece) {
  std::size_t filled = 0;
  while (filled < piece.size()) {
    const std::size_t got = file.read(std::span(piece).subspan(filled));
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// Write packets in flight at most. Each reply is a 48-byte status, so they fit in any socket
// buffer and the phone never blocks on a reply this side has not read yet.
constexpr std::size_t kMaxUnread = 64;

void check_remote(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") throw TethraError::invalid_argument();
    start = end + 1;
  }
}

// The upload sends its requests without waiting for each reply in turn: a round trip per request
// is what limits an upload of many small files. Only a FileOpen's reply is needed (it carries the
// descriptor); the plain status replies before it are read first, in order, and the first failed
// one fails the upload.
class Pipeline {
 public:
  explicit Pipeline(AfcClient& client) : client_(client) {}

  void send(AfcOpcode operation, std::vector<std::uint8_t> header_payload) {
    step([&] {
      afc_send_packet(client_, afc_build_packet(client_, operation, std::move(header_payload), {}));
    });
    ++unread_;
  }
  // One Write packet out in one write, its payload straight from the file's bytes.
  void send_write(std::uint64_t fd, std::span<const std::uint8_t> chunk) {
    buffer_.clear();
    put_le64(buffer_, kMagic);
    put_le64(buffer_, kHeaderSize + 8 + chunk.size());
    put_le64(buffer_, kHeaderSize + 8);
    put_le64(buffer_, client_.packet_counter++);
    put_le64(buffer_, static_cast<std::uint64_t>(AfcOpcode::Write));
    put_le64(buffer_, fd);
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    step([&] { write_all(established(client_.connection), buffer_); });
    if (++unread_ > kMaxUnread) read_until(kMaxUnread);
  }
  // Opens the remote file; its descriptor.
  std::uint64_t open(const std::string& remote) {
    std::vector<std::uint8_t> header_payload;
    put_le64(header_payload, kModeWriteOnly);
    header_payload.insert(header_payload.end(), remote.begin(), remote.end());
    step([&] {
      afc_send_packet(client_, afc_build_packet(client_, AfcOpcode::FileOpen, std::move(header_payload), {}));
    });
    read_until(0);
    const AfcPacket reply = step([&] { return afc_read_packet(client_); });
    if (reply.header_payload.size() < 8)
      throw Report(TethraError::unexpected_response("AFC FileOpen response header payload too short for fd"));
    return load_le64(std::span(reply.header_payload).first<8>());
  }
  void read_until(std::size_t left) {
    step([&] {
      established(client_.connection).flush();
      for (; unread_ > left; --unread_) afc_read_packet(client_);
    });
  }

 private:
  AfcClient& client_;
  std::size_t unread_ = 0;
  std::vector<std::uint8_t> buffer_;
};

void upload_file(Pipeline& pipeline, const fs::path& local, const std::string& remote,
                 const std::function<void(double)>& progress, std::uint64_t& uploaded, double total) {
  check_remote(remote);
  const std::uint64_t fd = pipeline.open(remote);
  // Read and sent a piece at a time, so an upload holds about one piece of file data at once.
  const auto file = step([&] { return vfs::vfs_open(local, vfs::OpenOptions{.read = true}); });
  std::vector<std::uint8_t> piece(kWriteChunk);
  while (const std::size_t length = step([&] { return read_piece(*file, piece); })) {
    pipeline.send_write(fd, std::span(piece).first(length));
    uploaded += length;
    progress(static_cast<double>(uploaded) / total);
  }
  std::vector<std::uint8_t> fd_bytes;
  put_le64(fd_bytes, fd);
  pipeline.send(AfcOpcode::FileClose, std::move(fd_bytes));
}

// A link inside the tree stays a link on the phone: a code seal records links as links, and a
// copy of the target in its place would break the seal.
void upload_link(Pipeline& pipeline, const fs::path& local, const std::string& remote) {
  check_remote(remote);
  const std::string target = step([&] { return fs::read_symlink(local).string(); });
  std::vector<std::uint8_t> header_payload;
  put_le64(header_payload, kSymbolicLink);
  header_payload.insert(header_payload.end(), target.begin(), target.end());
  header_payload.push_back(0);
  header_payload.insert(header_payload.end(), remote.begin(), remote.end());
  header_payload.push_back(0);
  pipeline.send(AfcOpcode::MakeLink, std::move(header_payload));
}

void upload_tree(Pipeline& pipeline, const fs::path& local, std::string_view remote, const fs::path& root,
                 std::vector<fs::path>& walk, const std::function<void(double)>& progress,
                 std::uint64_t& uploaded, double total) {
  vfs::ReadDir listing = step([&] { return vfs::vfs_read_dir(local); });
  check_remote(remote);
  pipeline.send(AfcOpcode::MakeDir, {remote.begin(), remote.end()});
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
      upload_link(pipeline, path, child);
    } else if (vfs::vfs_metadata_is_dir(*metadata)) {
      upload_tree(pipeline, path, child, root, walk, progress, uploaded, total);
    } else {
      upload_file(pipeline, path, child, progress, uploaded, total);
    }
  }
  walk.pop_back();
}

}  // namespace

void afc_remove_all(AfcClient& client, std::string_view remote) {
  if (remote.empty() || remote.find("..") != std::string_view::npos) throw TethraError::invalid_argument();
  afc_send_packet(client,
                  afc_build_packet(client, kRemovePathAndContents, {remote.begin(), remote.end()}, {}));
  try {
    afc_read_packet(client);
  } catch (const TethraError& error) {
    const auto* code = error.payload_if<AfcErrorCode>();
    if (error.kind() != TethraError::Kind::Afc || code == nullptr || *code != AfcErrorCode::ObjectNotFound)
      throw;
  }
}

void afc_upload(AfcClient& client, const fs::path& local, std::string_view remote,
                const std::function<void(double)>& progress, std::uint64_t& uploaded, double total) {
  std::error_code code;
  fs::path root = fs::canonical(local, code);
  if (code) root = local.lexically_normal();
  std::vector<fs::path> walk;
  Pipeline pipeline(client);
  upload_tree(pipeline, local, remote, root, walk, progress, uploaded, total);
  pipeline.read_until(0);
}

}  // namespace tethra::services::afc
