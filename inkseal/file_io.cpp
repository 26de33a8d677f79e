#include "inkseal/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inkseal/error.hpp"

namespace inkseal {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

Descriptor open_or_throw(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw CodeSignError::io(path, last_error());
  return Descriptor(fd);
}

std::size_t regular_file_size(const std::filesystem::path& path, const Descriptor& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw CodeSignError::io(path, last_error());
  if (S_ISDIR(info.st_mode)) throw CodeSignError::io(path, std::make_error_code(std::errc::is_a_directory));
  // A device or a pipe planted in a bundle would block or never end.
  if (!S_ISREG(info.st_mode))
    throw CodeSignError::io(path, std::make_error_code(std::errc::invalid_argument));
  return static_cast<std::size_t>(info.st_size);
}

void read_exactly(const std::filesystem::path& path, const Descriptor& fd, std::uint8_t* out,
                  std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd.get(), out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw CodeSignError::io(path, last_error());
    if (got == 0)
      throw CodeSignError::io(path, std::make_error_code(std::errc::io_error));  // shrank while read
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, SpareCapacity spare) {
  const Descriptor fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t size = regular_file_size(path, fd);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size + spare.fixed + size / 64 * spare.sixty_fourths);
  bytes.resize(size);
  read_exactly(path, fd, bytes.data(), size);
  return bytes;
}

void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Descriptor fd = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw CodeSignError::io(path, last_error());
    done += static_cast<std::size_t>(wrote);
  }
  if (fd.close() != 0) throw CodeSignError::io(path, last_error());
}

FileBytes::~FileBytes() {
  release();
}

void FileBytes::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  std::vector<std::uint8_t>().swap(owned_);
}

namespace {

constexpr std::size_t kBlock = 1 << 20;
const std::vector<std::uint8_t> kZeroBlock(kBlock, 0);

void write_at(const std::filesystem::path& path, const Descriptor& fd, const std::uint8_t* bytes,
              std::size_t length, std::uint64_t offset) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t wrote = ::pwrite(fd.get(), bytes + done, length - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw CodeSignError::io(path, last_error());
    done += static_cast<std::size_t>(wrote);
  }
}

bool unchanged(std::span<const std::uint8_t> old_content, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t length) {
  return offset < old_content.size() && old_content.size() - offset >= length &&
         std::memcmp(old_content.data() + offset, bytes, length) == 0;
}

// Writes `length` bytes at `offset` (zeros when `bytes` is null), skipping blocks the file already holds.
void write_region(const std::filesystem::path& path, const Descriptor& fd,
                  std::span<const std::uint8_t> old_content, std::uint64_t offset, const std::uint8_t* bytes,
                  std::uint64_t length) {
  for (std::uint64_t at = 0; at < length; at += kBlock) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length - at));
    const std::uint8_t* source = bytes != nullptr ? bytes + at : kZeroBlock.data();
    if (!unchanged(old_content, offset + at, source, size)) write_at(path, fd, source, size, offset + at);
  }
}

}  // namespace

void write_changed_pieces(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const FilePiece> pieces, std::uint64_t total_size) {
  Descriptor fd = open_or_throw(path, O_WRONLY);
  std::uint64_t position = 0;
  for (const FilePiece& piece : pieces) {
    if (piece.offset > position)
      write_region(path, fd, old_content, position, nullptr, piece.offset - position);
    write_region(path, fd, old_content, piece.offset, piece.bytes.data(), piece.bytes.size());
    position = piece.offset + piece.bytes.size();
  }
  if (total_size > position) write_region(path, fd, old_content, position, nullptr, total_size - position);
  if (::ftruncate(fd.get(), static_cast<off_t>(total_size)) != 0) throw CodeSignError::io(path, last_error());
  if (fd.close() != 0) throw CodeSignError::io(path, last_error());
}

void write_changed_blocks(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const std::uint8_t> bytes) {
  const FilePiece whole{0, bytes};
  write_changed_pieces(path, old_content, {&whole, 1}, bytes.size());
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      owned_(std::move(other.owned_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

std::span<const std::uint8_t> FileBytes::bytes() const noexcept {
  if (map_ != nullptr) return {static_cast<const std::uint8_t*>(map_), map_size_};
  return owned_;
}

FileBytes read_file_bytes(const std::filesystem::path& path) {
  // Small files are read: mapping and unmapping thousands of them from several threads at once
  // serialises on the address-space lock and its TLB shootdowns, which costs more than the copy.
  constexpr std::size_t kMapThreshold = 1 << 20;
  const Descriptor fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t size = regular_file_size(path, fd);
  FileBytes result;
  if (size == 0) return result;
  if (size >= kMapThreshold) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map != MAP_FAILED) {
      result.map_ = map;
      result.map_size_ = size;
      return result;
    }
  }
  result.owned_.resize(size);
  read_exactly(path, fd, result.owned_.data(), size);
  return result;
}

}  // namespace inkseal
