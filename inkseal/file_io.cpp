#include "inkseal/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inkseal/error.hpp"
#include "inkseal/parallel.hpp"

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

struct Block {
  std::uint64_t offset;
  const std::uint8_t* bytes;
  std::size_t size;
  bool copy_out;  // the write could overlap the bytes it reads
};

// Splits `length` bytes at `offset` (zeros when `bytes` is null) into blocks; see FilePiece for
// `moved_by`.
void add_blocks(std::vector<Block>& blocks, std::uint64_t offset, const std::uint8_t* bytes,
                std::uint64_t length, std::uint64_t moved_by = 0) {
  std::uint64_t block_size = kBlock;
  bool copy_out = false;
  if (moved_by != 0 && moved_by < kBlock) {
    block_size = moved_by / 4096 * 4096;
    // Moved by less than a page: blocks of a MiB, each copied out before it is written.
    copy_out = block_size == 0;
    if (copy_out) block_size = kBlock;
  }
  for (std::uint64_t at = 0; at < length; at += block_size) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, length - at));
    blocks.push_back({offset + at, bytes != nullptr ? bytes + at : kZeroBlock.data(), size, copy_out});
  }
}

}  // namespace

namespace {

// Writes the blocks whose `changed` test is true, in order, then cuts the file to `total_size`.
template <class Changed>
void write_blocks(const std::filesystem::path& path, Descriptor& fd, const std::vector<Block>& blocks,
                  std::uint64_t total_size, Changed is_changed) {
  // Comparing is most of the work for a large file that changed little; the writes start only when
  // every comparison is done. They go from the end of the file to its start: a block whose bytes
  // come from an image of this file at the same or a lower offset then reads them before any
  // write reaches them.
  std::vector<char> changed(blocks.size());
  parallel_each(blocks.size(),
                [&](std::size_t index) { changed[index] = is_changed(blocks[index]) ? 1 : 0; });
  std::vector<std::uint8_t> copy;
  for (std::size_t index = blocks.size(); index-- > 0;) {
    if (changed[index] == 0) continue;
    const Block& block = blocks[index];
    const std::uint8_t* source = block.bytes;
    if (block.copy_out) {
      copy.assign(block.bytes, block.bytes + block.size);
      source = copy.data();
    }
    write_at(path, fd, source, block.size, block.offset);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(total_size)) != 0) throw CodeSignError::io(path, last_error());
  if (fd.close() != 0) throw CodeSignError::io(path, last_error());
}

}  // namespace

void write_changed_pieces(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const FilePiece> pieces, std::uint64_t total_size) {
  Descriptor fd = open_or_throw(path, O_WRONLY);
  std::vector<Block> blocks;
  std::uint64_t position = 0;
  for (const FilePiece& piece : pieces) {
    if (piece.offset > position) add_blocks(blocks, position, nullptr, piece.offset - position);
    add_blocks(blocks, piece.offset, piece.bytes.data(), piece.bytes.size(), piece.moved_by);
    position = piece.offset + piece.bytes.size();
  }
  if (total_size > position) add_blocks(blocks, position, nullptr, total_size - position);
  write_blocks(path, fd, blocks, total_size, [&](const Block& block) {
    return !unchanged(old_content, block.offset, block.bytes, block.size);
  });
}

void write_changed_blocks(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const std::uint8_t> bytes) {
  const FilePiece whole{0, bytes};
  write_changed_pieces(path, old_content, {&whole, 1}, bytes.size());
}

void write_changed_image(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::span<const ByteRange> changed) {
  const Descriptor reader = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t old_size = regular_file_size(path, reader);
  Descriptor fd = open_or_throw(path, O_WRONLY);
  std::vector<Block> all;
  add_blocks(all, 0, bytes.data(), bytes.size());
  std::vector<Block> blocks;
  for (const Block& block : all) {
    const bool touched = std::any_of(changed.begin(), changed.end(), [&](const ByteRange& range) {
      return range.from < block.offset + block.size && block.offset < range.to;
    });
    if (touched) blocks.push_back(block);
  }
  write_blocks(path, fd, blocks, bytes.size(), [&](const Block& block) {
    if (block.offset >= old_size || old_size - block.offset < block.size) return true;
    thread_local std::vector<std::uint8_t> old(kBlock);
    for (std::size_t done = 0; done < block.size;) {
      const ssize_t got = ::pread(reader.get(), old.data() + done, block.size - done,
                                  static_cast<off_t>(block.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;  // unreadable: write it
      done += static_cast<std::size_t>(got);
    }
    return std::memcmp(old.data(), block.bytes, block.size) != 0;
  });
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

FileBytes read_file_bytes(const std::filesystem::path& path, FileResidency residency) {
  // Small files are read: mapping and unmapping thousands of them from several threads at once
  // serialises on the address-space lock and its TLB shootdowns, which costs more than the copy.
  constexpr std::size_t kMapThreshold = 1 << 20;
  const Descriptor fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t size = regular_file_size(path, fd);
  FileBytes result;
  if (size == 0) return result;
  if (size >= kMapThreshold) {
    const int populate = residency == FileResidency::Whole ? MAP_POPULATE : 0;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd.get(), 0);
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

namespace {

constexpr std::size_t kPage = 4096;

std::size_t page_round(std::size_t size) {
  return (size + kPage - 1) / kPage * kPage;
}

// Drops the pages wholly inside [from, to) of a private mapping that were never written.
void drop_pages(void* base, std::size_t from, std::size_t to) noexcept {
  from = page_round(from);
  to = to / kPage * kPage;
  if (from < to) ::madvise(static_cast<std::uint8_t*>(base) + from, to - from, MADV_DONTNEED);
}

// Address space only: pages are provided when first touched.
std::uint8_t* reserve_region(const std::filesystem::path& path, std::size_t capacity) {
  void* region =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) throw CodeSignError::io(path, last_error());
  return static_cast<std::uint8_t*>(region);
}

}  // namespace

void FileBytes::release_pages(std::size_t from, std::size_t to) const noexcept {
  if (map_ != nullptr) drop_pages(map_, from, std::min(to, map_size_));
}

FileImage::~FileImage() {
  release();
}

void FileImage::release() noexcept {
  if (base_ != nullptr) {
    if (heap_) {
      std::free(base_);
    } else {
      ::munmap(base_, capacity_);
    }
  }
  base_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  heap_ = false;
  file_mapped_ = false;
}

FileImage::FileImage(FileImage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      heap_(std::exchange(other.heap_, false)),
      file_mapped_(std::exchange(other.file_mapped_, false)) {}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    heap_ = std::exchange(other.heap_, false);
    file_mapped_ = std::exchange(other.file_mapped_, false);
  }
  return *this;
}

void FileImage::resize(std::size_t size, std::uint8_t value) {
  if (size > capacity_) {
    // Rare: the signature outgrew the room planned for it. Move to a larger region of our own.
    const std::size_t capacity = page_round(size + size / 8);
    std::uint8_t* region = reserve_region("<memory>", capacity);
    std::memcpy(region, base_, size_);
    const bool heap = heap_;
    heap_ = false;
    if (heap) {
      std::free(base_);
    } else {
      ::munmap(base_, capacity_);
    }
    base_ = region;
    capacity_ = capacity;
    file_mapped_ = false;
  }
  if (size > size_) std::memset(base_ + size_, value, size - size_);
  size_ = size;
}

void FileImage::detach() {
  if (base_ == nullptr || heap_) return;
  std::uint8_t* region = reserve_region("<memory>", capacity_);
  std::memcpy(region, base_, size_);
  ::munmap(base_, capacity_);
  base_ = region;
  file_mapped_ = false;
}

void FileImage::release_unwritten(std::size_t from, std::size_t to) noexcept {
  // Dropped pages of a copy would come back as zeros.
  if (!file_mapped_) return;
  drop_pages(base_, from, std::min(to, size_));
}

namespace {

// Maps `size` bytes of the file at `offset` over the start of `image`; reads them where the
// offset is not page-aligned or the mapping fails.
// Gives whether the bytes are a mapping of the file.
bool fill_image(const std::filesystem::path& path, const Descriptor& fd, std::uint8_t* base,
                std::uint64_t offset, std::size_t size) {
  if (size == 0) return false;
  const std::size_t mapped = page_round(size);
  if (offset % kPage == 0) {
    // Not populated: the pages are faulted in by the threads that hash them, side by side, which
    // is faster than one thread mapping them all first.
    if (::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd.get(),
               static_cast<off_t>(offset)) != MAP_FAILED)
      return true;
    // No mapping: plain anonymous memory goes back in its place and the bytes are read into it.
    if (::mmap(base, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
      throw CodeSignError::io(path, last_error());
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd.get(), base + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw CodeSignError::io(path, last_error());
    if (got == 0) throw CodeSignError::io(path, std::make_error_code(std::errc::io_error));  // shrank
    done += static_cast<std::size_t>(got);
  }
  return false;
}

}  // namespace

namespace {

// Images of files up to this size are copies on the heap.
constexpr std::size_t kHeapImage = 2 << 20;

// A heap copy of `size` bytes at `offset` in `base`, when they are few enough for one.
bool fill_heap_image(const std::filesystem::path& path, const Descriptor& fd, std::uint8_t*& base,
                     std::size_t capacity, std::uint64_t offset, std::size_t size) {
  if (size > kHeapImage) return false;
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (bytes == nullptr) return false;
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::error_code error = got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      std::free(bytes);
      throw CodeSignError::io(path, error);
    }
    done += static_cast<std::size_t>(got);
  }
  base = bytes;
  return true;
}

}  // namespace

FileImage map_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t size,
                         SpareCapacity spare) {
  const Descriptor fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t file_size = regular_file_size(path, fd);
  // A mapping past the end of the file would fault when read.
  if (offset > file_size || size > file_size - offset)
    throw CodeSignError::io(path, std::make_error_code(std::errc::io_error));
  FileImage image;
  image.capacity_ = page_round(size + spare.fixed + size / 64 * spare.sixty_fourths + 1);
  if (fill_heap_image(path, fd, image.base_, image.capacity_, offset, size)) {
    image.heap_ = true;
    image.size_ = size;
    return image;
  }
  image.base_ = reserve_region(path, image.capacity_);
  image.file_mapped_ = fill_image(path, fd, image.base_, offset, size);
  image.size_ = size;
  return image;
}

FileImage map_file_image(const std::filesystem::path& path, SpareCapacity spare) {
  const Descriptor fd = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  const std::size_t size = regular_file_size(path, fd);
  FileImage image;
  image.capacity_ = page_round(size + spare.fixed + size / 64 * spare.sixty_fourths + 1);
  if (fill_heap_image(path, fd, image.base_, image.capacity_, 0, size)) {
    image.heap_ = true;
    image.size_ = size;
    return image;
  }
  image.base_ = reserve_region(path, image.capacity_);
  // The file goes over the start of the region; the pages past its end stay anonymous, so growing
  // the image never touches a page beyond the end of the file.
  image.file_mapped_ = fill_image(path, fd, image.base_, 0, size);
  image.size_ = size;
  return image;
}

}  // namespace inkseal
