// File-system indirection layer: every file access of the device and sideloading libraries goes
// through these calls, which forward to an installed backend or else to the native file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vfs {

// Failures of every operation below are std::system_error; a missing path compares equal to
// std::errc::no_such_file_or_directory, which callers rely on.

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  // The file is readable and writable by its owner only (an existing file is narrowed too);
  // used for secrets kept in files.
  bool owner_only = false;
};

struct FileType {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  bool operator==(const FileType&) const = default;
};

struct Permissions {
  bool readonly = false;
};

class Metadata {
 public:
  virtual ~Metadata() = default;
  virtual bool is_dir() const = 0;
  virtual bool is_file() const = 0;
  virtual bool is_symlink() const = 0;
  virtual std::uint64_t len() const = 0;
  virtual Permissions permissions() const = 0;
};

enum class SeekFrom { Start, Current, End };

class File {
 public:
  virtual ~File() = default;
  // Reads at most buffer.size() bytes; 0 means end of file.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  // Writes some of the bytes and returns how many.
  virtual std::size_t write(std::span<const std::uint8_t> bytes) = 0;
  virtual void flush() = 0;
  // Returns the new position from the start.
  virtual std::uint64_t seek(SeekFrom from, std::int64_t offset) = 0;
  virtual void set_len(std::uint64_t length) = 0;
  virtual std::unique_ptr<Metadata> metadata() const = 0;
  virtual void set_permissions(Permissions permissions) = 0;
  // Forces the contents to disk.
  virtual void sync_all() = 0;
  virtual std::string debug() const = 0;

  // Reads until the end of the file, appending to `out`; returns the number of bytes read.
  std::size_t read_to_end(std::vector<std::uint8_t>& out);
  // Writes every byte, in order.
  void write_all(std::span<const std::uint8_t> bytes);
  // Read into, or write from, the first non-empty buffer; returns the bytes moved.
  std::size_t read_vectored(std::span<const std::span<std::uint8_t>> buffers);
  std::size_t write_vectored(std::span<const std::span<const std::uint8_t>> buffers);
  // Formats the text and writes all of it.
  template <class... Args>
  void write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void rewind() { seek(SeekFrom::Start, 0); }
  std::uint64_t stream_position() { return seek(SeekFrom::Current, 0); }
  // The length of the stream; the position is left where it was.
  std::uint64_t stream_len();
  void seek_relative(std::int64_t offset) { seek(SeekFrom::Current, offset); }
};

// Full paths of a folder's entries, without "." and "..", in the order the system lists them.
class ReadDir {
 public:
  ReadDir() = default;
  explicit ReadDir(std::vector<std::filesystem::path> entries) : entries_(std::move(entries)) {}
  std::optional<std::filesystem::path> next();

 private:
  std::vector<std::filesystem::path> entries_;
  std::size_t position_ = 0;
};

// A substitute file system. The operations mean what the vfs_ functions of the same name mean
// and must fail with the same error codes (not-found above all).
class VfsBackend {
 public:
  virtual ~VfsBackend() = default;
  virtual std::unique_ptr<File> open(const std::filesystem::path& path, const OpenOptions& options) = 0;
  virtual std::vector<std::uint8_t> read(const std::filesystem::path& path) = 0;
  virtual void write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
  virtual void remove_file(const std::filesystem::path& path) = 0;
  virtual void remove_dir_all(const std::filesystem::path& path) = 0;
  virtual void create_dir_all(const std::filesystem::path& path) = 0;
  virtual std::unique_ptr<Metadata> metadata(const std::filesystem::path& path) = 0;
  virtual ReadDir read_dir(const std::filesystem::path& path) = 0;
  virtual std::filesystem::path temp_dir() = 0;
  // Replaces `to` with `from`. The default copies and removes, which is not atomic; a backend
  // that can rename in one step overrides it.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    write(to, read(from));
    remove_file(from);
  }
};

// Installs `backend` (nullptr returns to the native file system) once every running operation
// has finished; returns the backend installed before.
std::unique_ptr<VfsBackend> vfs_set_backend(std::unique_ptr<VfsBackend> backend);

// Opens with the given options; invalid combinations (nothing to do, truncate or create without
// write access, truncate with append) fail with std::errc::invalid_argument.
std::unique_ptr<File> vfs_open(const std::filesystem::path& path, const OpenOptions& options);
// The whole file.
std::vector<std::uint8_t> vfs_read(const std::filesystem::path& path);
// Creates or truncates the file, then writes every byte.
void vfs_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Removes one file (not a folder).
void vfs_remove_file(const std::filesystem::path& path);
// Moves `from` over `to` (an existing `to` is replaced); on the native file system in one step,
// so a reader sees the old or the new file, never a part of one.
void vfs_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the folder and everything below it.
void vfs_remove_dir_all(const std::filesystem::path& path);
// Creates the folder and its missing ancestors; an existing folder is success.
void vfs_create_dir_all(const std::filesystem::path& path);
// Metadata of the path, symbolic links followed.
std::unique_ptr<Metadata> vfs_metadata(const std::filesystem::path& path);
// Lists the folder completely; the first error while listing fails the call.
ReadDir vfs_read_dir(const std::filesystem::path& path);
FileType vfs_file_type(const std::filesystem::path& path);
// The temporary folder; "/" when the backend cannot tell. Never fails.
std::filesystem::path vfs_temp_dir();

void vfs_file_sync(File& file);
void vfs_file_write_all(File& file, std::span<const std::uint8_t> bytes);
std::uint64_t vfs_metadata_len(const Metadata& metadata);
bool vfs_metadata_is_dir(const Metadata& metadata);
bool vfs_metadata_is_file(const Metadata& metadata);
FileType vfs_metadata_file_type(const Metadata& metadata);
std::filesystem::path vfs_entry_path(const std::filesystem::path& entry);
// The last component when it is a plain name; empty for a root, "." or "..".
std::filesystem::path vfs_file_name(const std::filesystem::path& path);
// The entry's file name as UTF-8 text (invalid sequences become U+FFFD); empty when it has none.
std::string vfs_path_to_string(const std::filesystem::path& entry);
std::optional<std::filesystem::path> vfs_read_dir_next(ReadDir& listing);

}  // namespace vfs
