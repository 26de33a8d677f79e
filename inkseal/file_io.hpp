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

// The same for a file laid out as pieces at increasing offsets with zero bytes between them.
struct FilePiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};
void write_changed_pieces(const std::filesystem::path& path, std::span<const std::uint8_t> old_content,
                          std::span<const FilePiece> pieces, std::uint64_t total_size);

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

 private:
  friend FileBytes read_file_bytes(const std::filesystem::path& path);
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::vector<std::uint8_t> owned_;
};

// Throws CodeSignError (Io) when the file cannot be opened, measured or read.
FileBytes read_file_bytes(const std::filesystem::path& path);

}  // namespace inkseal
