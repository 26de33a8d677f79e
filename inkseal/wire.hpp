// Magic numbers, command codes and fixed sizes of Mach-O files and embedded code signatures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace inkseal::wire {

// Fat files: big-endian header and table.
inline constexpr std::uint32_t kFatMagicLe = 0xbebafeca;    // bytes ca fe ba be read little-endian
inline constexpr std::uint32_t kFat64MagicLe = 0xbfbafeca;  // bytes ca fe ba bf
inline constexpr std::uint32_t kFatMagic = 0xcafebabe;
inline constexpr std::size_t kFatHeaderSize = 8;
inline constexpr std::size_t kFatArchSize = 20;

// Mach-O images (little-endian only).
inline constexpr std::uint32_t kMachMagic32 = 0xfeedface;
inline constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;
inline constexpr std::size_t kMachHeader32Size = 28;
inline constexpr std::size_t kMachHeader64Size = 32;
inline constexpr std::uint32_t kFiletypeExecute = 2;

inline constexpr std::uint32_t kLcSegment = 0x1;
inline constexpr std::uint32_t kLcSegment64 = 0x19;
inline constexpr std::uint32_t kLcCodeSignature = 0x1d;
inline constexpr std::size_t kSegmentCommandSize = 56;
inline constexpr std::size_t kSection32Size = 68;
inline constexpr std::size_t kSegmentCommand64Size = 72;
inline constexpr std::size_t kSection64Size = 80;
inline constexpr std::size_t kCodeSignatureCommandSize = 16;
// Section types whose content is not in the file (zero fill and thread-local zero fill).
inline constexpr std::uint32_t kSectionZerofill = 0x01;
inline constexpr std::uint32_t kSectionThreadLocalZerofill = 0x11;

// Blob magics and SuperBlob slot types.
inline constexpr std::uint32_t kEmbeddedSignatureMagic = 0xfade0cc0;
inline constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
inline constexpr std::uint32_t kRequirementsMagic = 0xfade0c01;
inline constexpr std::uint32_t kEntitlementsMagic = 0xfade7171;
inline constexpr std::uint32_t kDerEntitlementsMagic = 0xfade7172;
inline constexpr std::uint32_t kCmsWrapperMagic = 0xfade0b01;

inline constexpr std::uint32_t kSlotCodeDirectory = 0;
inline constexpr std::uint32_t kSlotRequirements = 2;
inline constexpr std::uint32_t kSlotEntitlements = 5;
inline constexpr std::uint32_t kSlotDerEntitlements = 7;
inline constexpr std::uint32_t kSlotAlternateCodeDirectory = 0x1000;
inline constexpr std::uint32_t kSlotCmsSignature = 0x10000;

inline constexpr std::uint32_t kCodeDirectoryVersion = 0x20400;
inline constexpr std::size_t kCodeDirectoryHeaderSize = 88;
inline constexpr std::uint8_t kHashTypeSha1 = 1;
inline constexpr std::uint8_t kHashTypeSha256 = 2;
inline constexpr std::uint8_t kPageSizeLog2 = 12;
inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::uint32_t kSpecialSlotsLibrary = 5;
inline constexpr std::uint32_t kSpecialSlotsExecutable = 7;

// Exec-segment flags.
inline constexpr std::uint64_t kExecSegMainBinary = 0x1;
inline constexpr std::uint64_t kExecSegAllowUnsigned = 0x10;
inline constexpr std::uint64_t kExecSegDebugger = 0x20;
inline constexpr std::uint64_t kExecSegJit = 0x40;
inline constexpr std::uint64_t kExecSegSkipLibraryValidation = 0x80;
inline constexpr std::uint64_t kExecSegCanLoadCdhash = 0x100;
inline constexpr std::uint64_t kExecSegCanExecuteCdhash = 0x200;

}  // namespace inkseal::wire
