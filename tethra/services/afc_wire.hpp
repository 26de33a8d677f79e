// AFC's wire vocabulary: magic, header layout, operation codes, open modes and size limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tethra::services::afc {

inline constexpr std::uint64_t kMagic = 0x4141504C36414643;  // "CFA6LPAA" read little-endian
inline constexpr std::size_t kHeaderSize = 40;

enum class AfcOpcode : std::uint64_t {
  Status = 1,
  Data = 2,
  ReadDir = 3,
  ReadFile = 4,
  WriteFile = 5,
  WritePart = 6,
  Truncate = 7,
  RemovePath = 8,
  MakeDir = 9,
  GetFileInfo = 10,
  GetDevInfo = 11,
  WriteFileAtom = 12,
  FileOpen = 13,
  FileOpenRes = 14,
  Read = 15,
  Write = 16,
  FileSeek = 17,
  FileTell = 18,
  FileTellRes = 19,
  FileClose = 20,
  FileSetSize = 21,
  GetConInfo = 22,
  SetConOptions = 23,
  RenamePath = 24,
  SetFsBs = 25,
  SetSocketBs = 26,
  FileLock = 27,
  MakeLink = 28,
  GetFileHash = 29,
  SetFileTime = 30,
};
inline constexpr std::uint64_t kFirstOpcode = 1;
inline constexpr std::uint64_t kLastOpcode = 30;

std::string_view opcode_name(AfcOpcode opcode);

// Write only, created or truncated.
inline constexpr std::uint64_t kModeWriteOnly = 3;
// Read and write, created or truncated.
inline constexpr std::uint64_t kModeReadWrite = 4;

inline constexpr std::size_t kSocketPiece = 65536;
inline constexpr std::size_t kWriteChunk = 1024 * 1024;

// Replies this client reads are status codes and file handles; these bounds leave ample room
// and keep a hostile header from sizing an allocation.
inline constexpr std::uint64_t kMaxHeaderPayload = 1024 * 1024;
inline constexpr std::uint64_t kMaxPayload = 16 * 1024 * 1024;

}  // namespace tethra::services::afc
