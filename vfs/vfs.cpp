/*
 * Routes path-based file operations either to one process-wide installed backend or to POSIX and
 * std::filesystem code. A vfs_ call that takes a path goes through dispatch(), which holds a
 * shared lock on the backend slot while the chosen side runs; vfs_set_backend() takes the same
 * lock exclusively to swap the backend. Opening yields a File that lives on after the lock is
 * released, and its reads, writes and seeks go directly to that object. The shared File helpers
 * are built on the virtual read(), write() and seek(), so a backend's files get them too. Native
 * failures become std::system_error carrying the path.
 */
#include "vfs/vfs.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/config/paths.hpp"
#include "platform/text/utf8.hpp"

namespace vfs {

namespace {

// The error number is taken by value, so errno is read at the call, before building the message or
// unwinding can change it. The generic category makes the code comparable with std::errc values,
// for example ENOENT with no_such_file_or_directory.
[[noreturn]] void throw_errno(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// Keeps the category that std::filesystem put into the code instead of rebuilding it from a
// number.
[[noreturn]] void throw_code(std::error_code code, const std::filesystem::path& path) {
  throw std::system_error(code, path.string());
}

// A snapshot: the stat record is copied in, so later changes to the file do not show.
class NativeMetadata final : public Metadata {
 public:
  explicit NativeMetadata(const struct stat& status) : status_(status) {}
  bool is_dir() const override { return S_ISDIR(status_.st_mode); }
  bool is_file() const override { return S_ISREG(status_.st_mode); }
  // False for each object made here, because the record comes from stat() or fstat(), and neither
  // describes a link itself.
  bool is_symlink() const override { return S_ISLNK(status_.st_mode); }
  std::uint64_t len() const override { return static_cast<std::uint64_t>(status_.st_size); }
  // Read-only means that owner, group and others all lack the write bit: 0444 is read-only, 0644
  // is not.
  Permissions permissions() const override { return {(status_.st_mode & 0222) == 0}; }

 private:
  struct stat status_;
};

// Owns one descriptor; writes go straight to the system, so flush has nothing to do.
class NativeWrappedFile final : public File {
 public:
  NativeWrappedFile(int descriptor, std::filesystem::path path) : fd_(descriptor), path_(std::move(path)) {}
  // A copy would close the same descriptor a second time, perhaps after the system has reused its
  // number. Deleting the copies also leaves the class without moves, hence the unique_ptr around
  // it.
  NativeWrappedFile(const NativeWrappedFile&) = delete;
  NativeWrappedFile& operator=(const NativeWrappedFile&) = delete;
  ~NativeWrappedFile() override { ::close(fd_); }

  // Repeats the call when a signal interrupts it before any byte arrives. A short count is
  // returned as it is; read_to_end() does the looping.
  std::size_t read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) throw_errno(errno, path_);
    }
  }
  // May accept fewer bytes than given; write_all() handles the rest.
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) throw_errno(errno, path_);
    }
  }
  void flush() override {}
  // The offset may be negative for Current and End. A resulting position before the start makes
  // lseek() fail, which is thrown.
  std::uint64_t seek(SeekFrom from, std::int64_t offset) override {
    const int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) throw_errno(errno, path_);
    return static_cast<std::uint64_t>(position);
  }
  void set_len(std::uint64_t length) override {
    // off_t is signed, so a larger length would turn negative in the cast below.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) throw_errno(EINVAL, path_);
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) throw_errno(errno, path_);
    }
  }
  // Asks through the descriptor, so the answer concerns the open file even after its path was
  // renamed or removed.
  std::unique_ptr<Metadata> metadata() const override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) throw_errno(errno, path_);
    return std::make_unique<NativeMetadata>(status);
  }
  // Changes only write bits and keeps the others. Setting read-only turns 0664 into 0444; clearing
  // it again gives 0644, so the group's write bit does not come back.
  void set_permissions(Permissions permissions) override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) throw_errno(errno, path_);
    // Clearing read-only gives write access back to the owner only, never to everyone.
    const mode_t mode = permissions.readonly ? (status.st_mode & ~mode_t{0222}) : (status.st_mode | S_IWUSR);
    // st_mode also holds the file type; the mask leaves just the permission, set-id and sticky
    // bits for fchmod().
    if (::fchmod(fd_, mode & 07777) != 0) throw_errno(errno, path_);
  }
  void sync_all() override {
    if (::fsync(fd_) != 0) throw_errno(errno, path_);
  }
  std::string debug() const override { return "NativeWrappedFile"; }
  int descriptor() const noexcept { return fd_; }

 private:
  int fd_;
  // Used only in error messages; it stays the path given at opening.
  std::filesystem::path path_;
};

// Translates the options into open() flags, or returns -1 for a combination that native_open()
// reports as EINVAL. Append counts as write access by itself: read, append and create together
// give O_RDWR, O_APPEND and O_CREAT.
int open_flags(const OpenOptions& options) {
  const bool writes = options.write || options.append;
  if (!options.read && !writes) return -1;
  if ((options.truncate || options.create || options.create_new) && !writes) return -1;
  if (options.truncate && options.append) return -1;
  int flags = O_CLOEXEC;
  flags |= options.read ? (writes ? O_RDWR : O_RDONLY) : O_WRONLY;
  if (options.append) flags |= O_APPEND;
  // O_EXCL makes open() fail if the path exists, so create and truncate have nothing to add and
  // are ignored here.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else {
    if (options.create) flags |= O_CREAT;
    if (options.truncate) flags |= O_TRUNC;
  }
  return flags;
}

int open_native(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int descriptor = ::open(path.c_str(), flags, mode);
    if (descriptor >= 0) return descriptor;
    if (errno != EINTR) throw_errno(errno, path);
  }
}

// Flags are checked before the file system is touched, so a refused combination creates or
// truncates nothing. An owner_only file is created with 0600 from the start, leaving no moment
// with wider access. The descriptor already belongs to the object when fchmod() runs, so a failure
// there closes it.
std::unique_ptr<File> native_open(const std::filesystem::path& path, const OpenOptions& options) {
  const int flags = open_flags(options);
  if (flags < 0) throw_errno(EINVAL, path);
  auto file =
      std::make_unique<NativeWrappedFile>(open_native(path, flags, options.owner_only ? 0600 : 0666), path);
  // A file that existed before keeps its mode through open(); narrow it explicitly.
  if (options.owner_only && ::fchmod(file->descriptor(), 0600) != 0) throw_errno(errno, path);
  return file;
}

std::vector<std::uint8_t> native_read(const std::filesystem::path& path) {
  NativeWrappedFile file(open_native(path, O_RDONLY | O_CLOEXEC, 0), path);
  std::vector<std::uint8_t> bytes;
  // The size is only a hint: the file may change while it is read.
  struct stat status {};
  // Other kinds of file have no useful size to reserve by. A failed fstat() just skips the
  // reservation, and reading goes on.
  if (::fstat(file.descriptor(), &status) == 0 && S_ISREG(status.st_mode))
    bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
  file.read_to_end(bytes);
  return bytes;
}

void native_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  NativeWrappedFile file(open_native(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), path);
  file.write_all(bytes);
}

// unlink() on a symbolic link removes the link and leaves its target.
void native_remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) throw_errno(errno, path);
}

// rename() does not cross file systems: that case fails with EXDEV, which is passed on without a
// copy as fallback. The exception names `from` even if `to` is the cause.
void native_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, from);
}

void native_remove_dir_all(const std::filesystem::path& path) {
  // remove_all succeeds on a missing path; the layer reports it like the other calls.
  std::error_code code;
  // symlink_status() looks at the link itself, which the check below needs to tell a link from the
  // folder it points to. A missing path sets the code and is thrown here.
  const auto status = std::filesystem::symlink_status(path, code);
  if (code) throw_code(code, path);
  // A symbolic link is removed itself; what it points to stays.
  if (!std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status))
    throw_errno(ENOTDIR, path);
  std::filesystem::remove_all(path, code);
  if (code) throw_code(code, path);
}

// Ends with a check that the path really is a folder: if the check itself fails, its own error is
// thrown, otherwise EEXIST.
void native_create_dir_all(const std::filesystem::path& path) {
  // The empty path is the current folder, which exists.
  if (path.empty()) return;
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code) throw_code(code, path);
  // create_directories answers success for an existing non-folder at the path itself.
  if (!std::filesystem::is_directory(path, code)) throw_errno(code ? code.value() : EEXIST, path);
}

std::unique_ptr<Metadata> native_metadata(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw_errno(errno, path);
  return std::make_unique<NativeMetadata>(status);
}

// Collects the whole listing before returning, so no directory handle stays open while the caller
// walks it. Entries begin with the path as given: listing "a" yields "a/x", not an absolute path.
ReadDir native_read_dir(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::directory_iterator iterator(path, code);
  if (code) throw_code(code, path);
  std::vector<std::filesystem::path> entries;
  // A failed increment can also leave the iterator equal to end, which stops the loop without
  // reaching the check inside; the check after the loop catches that case.
  for (const std::filesystem::directory_iterator end; iterator != end; iterator.increment(code)) {
    if (code) break;
    entries.push_back(iterator->path());
  }
  if (code) throw_code(code, path);
  return ReadDir(std::move(entries));
}

// The slot of the one process-wide backend; std::shared_mutex cannot be left poisoned.
struct BackendSlot {
  std::shared_mutex lock;
  std::unique_ptr<VfsBackend> backend;
};

// A function-local static is built on first use, under the language's thread-safe initialization,
// so calls made during static initialization elsewhere find it ready.
BackendSlot& slot() {
  static BackendSlot instance;
  return instance;
}

// Runs `forward` on the installed backend or `native` without one, under the shared lock.
template <class Forward, class Native>
auto dispatch(Forward&& forward, Native&& native) {
  BackendSlot& current = slot();
  std::shared_lock guard(current.lock);
  if (current.backend) return forward(*current.backend);
  return native();
}

}  // namespace

// Grows `out` by one chunk, reads into the new tail, then shrinks to what arrived. With 10 bytes
// present and a read of 100, the size goes 10, 65546, 110. Only a read of 0 ends the loop, so
// short reads are fine, and bytes already in `out` are kept and not counted.
std::size_t File::read_to_end(std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    // Also when read() throws, only the bytes actually read stay; shrinking cannot throw.
    struct KeepRead {
      std::vector<std::uint8_t>& out;
      std::size_t size;
      ~KeepRead() { out.resize(size); }
    } keep{out, used};
    // If read() throws, the addition never happens and keep.size is still `used`, so the guard
    // drops the whole chunk.
    keep.size += read(std::span(out).subspan(used));
    if (keep.size == used) return used - start;
  }
}

// Moves on by however much each write() accepted: of 10 bytes with 4 taken, the next call gets the
// last 6. An empty input makes no call at all.
void File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t count = write(bytes);
    // Without this check, a write() that accepts nothing would repeat forever.
    if (count == 0)
      throw std::system_error(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    bytes = bytes.subspan(count);
  }
}

std::size_t File::read_vectored(std::span<const std::span<std::uint8_t>> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) return read(buffer);
  }
  // Reached when all buffers are empty; the 0 then does not signal end of file.
  return 0;
}

std::size_t File::write_vectored(std::span<const std::span<const std::uint8_t>> buffers) {
  for (const auto& buffer : buffers) {
    if (!buffer.empty()) return write(buffer);
  }
  return 0;
}

// Seeks to the end and back: at position 5 of 20 it returns 20 and goes back to 5. The second seek
// is skipped when the position was already the end.
std::uint64_t File::stream_len() {
  const std::uint64_t position = stream_position();
  const std::uint64_t length = seek(SeekFrom::End, 0);
  if (length != position) seek(SeekFrom::Start, static_cast<std::int64_t>(position));
  return length;
}

// Once the list is used up, the position stays put and further calls keep returning nullopt.
std::optional<std::filesystem::path> ReadDir::next() {
  if (position_ >= entries_.size()) return std::nullopt;
  return entries_[position_++];
}

// The exclusive lock waits for running dispatch() calls, not for File objects still open from the
// old backend. The old backend is handed out rather than destroyed here, so its destructor does
// not run under the lock.
std::unique_ptr<VfsBackend> vfs_set_backend(std::unique_ptr<VfsBackend> backend) {
  BackendSlot& current = slot();
  std::unique_lock guard(current.lock);
  std::swap(current.backend, backend);
  return backend;
}

std::unique_ptr<File> vfs_open(const std::filesystem::path& path, const OpenOptions& options) {
  return dispatch([&](VfsBackend& backend) { return backend.open(path, options); },
                  [&] { return native_open(path, options); });
}

std::vector<std::uint8_t> vfs_read(const std::filesystem::path& path) {
  return dispatch([&](VfsBackend& backend) { return backend.read(path); }, [&] { return native_read(path); });
}

void vfs_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  dispatch([&](VfsBackend& backend) { backend.write(path, bytes); }, [&] { native_write(path, bytes); });
}

void vfs_remove_file(const std::filesystem::path& path) {
  dispatch([&](VfsBackend& backend) { backend.remove_file(path); }, [&] { native_remove_file(path); });
}

void vfs_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  dispatch([&](VfsBackend& backend) { backend.rename(from, to); }, [&] { native_rename(from, to); });
}

void vfs_remove_dir_all(const std::filesystem::path& path) {
  dispatch([&](VfsBackend& backend) { backend.remove_dir_all(path); }, [&] { native_remove_dir_all(path); });
}

void vfs_create_dir_all(const std::filesystem::path& path) {
  dispatch([&](VfsBackend& backend) { backend.create_dir_all(path); }, [&] { native_create_dir_all(path); });
}

std::unique_ptr<Metadata> vfs_metadata(const std::filesystem::path& path) {
  return dispatch([&](VfsBackend& backend) { return backend.metadata(path); },
                  [&] { return native_metadata(path); });
}

ReadDir vfs_read_dir(const std::filesystem::path& path) {
  return dispatch([&](VfsBackend& backend) { return backend.read_dir(path); },
                  [&] { return native_read_dir(path); });
}

FileType vfs_file_type(const std::filesystem::path& path) {
  // The temporary metadata object lives until the end of the full expression, so the reference
  // passed on stays valid.
  return vfs_metadata_file_type(*vfs_metadata(path));
}

std::filesystem::path vfs_temp_dir() {
  // Covers both branches, so a std::exception from the backend or from the native lookup gives the
  // fallback.
  try {
    return dispatch([](VfsBackend& backend) { return backend.temp_dir(); },
                    [] { return platform::config::temp_dir(); });
  } catch (const std::exception&) {
    return "/";
  }
}

// This and the helpers below that take a File or Metadata act on the object given and do not touch
// the backend slot, so a swap neither waits for them nor redirects them.
void vfs_file_sync(File& file) {
  file.sync_all();
}

void vfs_file_write_all(File& file, std::span<const std::uint8_t> bytes) {
  file.write_all(bytes);
}

std::uint64_t vfs_metadata_len(const Metadata& metadata) {
  return metadata.len();
}

bool vfs_metadata_is_dir(const Metadata& metadata) {
  return metadata.is_dir();
}

bool vfs_metadata_is_file(const Metadata& metadata) {
  return metadata.is_file();
}

FileType vfs_metadata_file_type(const Metadata& metadata) {
  return {metadata.is_dir(), metadata.is_file(), metadata.is_symlink()};
}

// Entries from native_read_dir() already include the folder's path, so nothing has to be joined.
std::filesystem::path vfs_entry_path(const std::filesystem::path& entry) {
  return entry;
}

std::filesystem::path vfs_file_name(const std::filesystem::path& path) {
  // Like a lexical walk of the components: empty and "." components carry no name.
  std::filesystem::path last;
  // relative_path() drops the root, so "/" yields no component. A trailing slash gives an empty
  // one, which is skipped: "/usr/" and "usr/." both end with "usr".
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    last = component;
  }
  // Only a final ".." counts: "a/.." gives an empty path, while "../b" gives "b".
  if (last.empty() || last == "..") return {};
  return last;
}

std::string vfs_path_to_string(const std::filesystem::path& entry) {
  return platform::text::lossy_utf8(vfs_file_name(entry).native());
}

std::optional<std::filesystem::path> vfs_read_dir_next(ReadDir& listing) {
  return listing.next();
}

}  // namespace vfs
