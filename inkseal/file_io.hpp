// File access for signing. Every open refuses a symbolic link as the last path component, so a
// link planted in a bundle can never make a read or a write land outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace inkseal {

// Room reserved beyond the file's size: `fixed` bytes plus `sixty_fourths` / 64 of the size.
struct SpareCapacity {
  std::size_t fixed = 0;
  std::size_t sixty_fourths = 0;
};

// The whole file, with spare capacity so that growing the buffer later does not copy it.
// Throws CodeSignError (Io).
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, SpareCapacity spare = {});

// Creates or truncates the file and writes all bytes; an existing file keeps its mode. Throws
// CodeSignError (Io).
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Makes the existing file at `path` hold `bytes`, writing only the blocks that differ from
// `old_content` (what the file held when it was read) and cutting it to length. Signing changes a
// few kilobytes of a large image, so this spares rewriting the rest. Throws CodeSignError (Io).
void write_changed_blocks(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const std::uint8_t> bytes);

// The same, comparing with what the file holds now; for an image made with map_file_image, whose
// pages the image did not write are still the file's own. Blocks outside `changed` ranges
// [from, to), which the caller knows to be the file's own bytes, are neither read nor written.
struct ByteRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};
void write_changed_image(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::span<const ByteRange> changed);

// The same for a file laid out as pieces at increasing offsets with zero bytes between them. A
// piece may come from an image of this very file (map_file_range) taken at the same or a lower
// offset: the blocks are written from the end, so no piece is overwritten before it is written.
// A piece taken at a lower offset says by how much in `moved_by`: it is written in blocks no
// longer than that, so that no write overlaps the bytes it reads.
struct FilePiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
  std::uint64_t moved_by = 0;
};
void write_changed_pieces(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const FilePiece> pieces, std::uint64_t total_size);

// Whether a mapped file is read in whole when mapped, or page by page as it is used.
enum class FileResidency { Whole, AsUsed };

// A read-only view of a whole file: memory-mapped when it is large, otherwise (or when mapping
// fails) an owned copy.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept;
  bool mapped() const noexcept { return map_ != nullptr; }
  // Drops the view or the copy; bytes() is empty afterwards.
  void release() noexcept;
  // Gives back the mapped pages wholly inside [from, to), which are read again from the file when
  // next touched: a large file hashed piece by piece then holds only the pieces being hashed.
  void release_pages(std::size_t from, std::size_t to) const noexcept;

 private:
  friend FileBytes read_file_bytes(const std::filesystem::path& path, FileResidency residency);
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::vector<std::uint8_t> owned_;
};

// Throws CodeSignError (Io) when the file cannot be opened, measured or read.
FileBytes read_file_bytes(const std::filesystem::path& path, FileResidency residency = FileResidency::Whole);

// A private, writable image of a file or of a part of it. A small image is a plain copy: mapping
// and unmapping many small files from several threads serialises on the address-space lock and
// its TLB shootdowns. A larger one is a mapping whose pages are copied only when written, so
// preparing a signature, which changes the load commands and the end of the file, touches a few
// pages instead of copying the whole image. The image can be cut and grown (new bytes are zeros);
// it moves to a larger region of its own when it outgrows the room it was made with. Writes to the
// file after the image was made may show through pages the image has not written; callers keep
// the file unchanged while the image is alive, or detach() it first.
class FileImage {
 public:
  FileImage() = default;
  ~FileImage();
  FileImage(FileImage&& other) noexcept;
  FileImage& operator=(FileImage&& other) noexcept;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  std::uint8_t* data() noexcept { return base_; }
  const std::uint8_t* data() const noexcept { return base_; }
  std::size_t size() const noexcept { return size_; }
  std::uint8_t* begin() noexcept { return base_; }
  std::uint8_t* end() noexcept { return base_ + size_; }
  const std::uint8_t* begin() const noexcept { return base_; }
  const std::uint8_t* end() const noexcept { return base_ + size_; }
  // Cuts or grows the image; grown bytes are `value`.
  void resize(std::size_t size, std::uint8_t value = 0);
  // Copies the pages still shared with the file, so that later writes to the file no longer show.
  void detach();
  // Gives back the pages wholly inside [from, to) while they are still the file's: they are read
  // from the file again when next touched. Only for bytes the caller has not written, so that a
  // large file being hashed holds only the pages being hashed. A copy keeps its pages.
  void release_unwritten(std::size_t from, std::size_t to) noexcept;

 private:
  friend FileImage map_file_image(const std::filesystem::path& path, SpareCapacity spare);
  friend FileImage map_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t size,
                                  SpareCapacity spare);
  void release() noexcept;
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes of address space reserved at base_
  bool heap_ = false;         // a small image: a copy on the heap rather than a mapping
  bool file_mapped_ = false;  // the bytes are a private mapping of the file, not a copy
};

// The image of the file at `path` with room to grow by `spare`. Throws CodeSignError (Io) when the
// file cannot be opened, measured or read.
FileImage map_file_image(const std::filesystem::path& path, SpareCapacity spare);
// The same for `size` bytes at `offset`, which must lie inside the file (Io otherwise).
FileImage map_file_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t size,
                         SpareCapacity spare);

}  // namespace inkseal
