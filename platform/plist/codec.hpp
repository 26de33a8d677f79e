// Reading and writing property lists in their XML and binary ("bplist00") forms.
// Reading is strict: a malformed document, a duplicate key or a wrong kind is a PlistError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace platform::plist {

// Bounds that keep hostile input from exhausting memory or the stack.
inline constexpr std::size_t kMaxDocumentBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 512;

// Either form, chosen by the document's first bytes.
Value parse(std::span<const std::uint8_t> bytes);
Value parse_xml(std::string_view text);
Value parse_binary(std::span<const std::uint8_t> bytes);

// The standard declaration, document type and <plist version="1.0"> root, one tab per level.
std::string write_xml(const Value& value);
std::vector<std::uint8_t> write_binary(const Value& value);

// A readable multi-line form for diagnostics (never parsed back).
std::string describe(const Value& value);

}  // namespace platform::plist
