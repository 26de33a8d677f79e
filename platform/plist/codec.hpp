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

// Bounds that keep hostile input from exhausting memory or the stack. kMaxDepth counts nested
// arrays and dictionaries; the writers refuse deeper values too, so what they write reads back.
inline constexpr std::size_t kMaxDocumentBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 512;

// Either form: binary when the bytes start with "bplist", XML otherwise.
Value parse(std::span<const std::uint8_t> bytes);
// UTF-8 text with a <plist> root holding one value. A dictionary whose only entry is "CF$UID"
// with a non-negative integer reads as a UID.
Value parse_xml(std::string_view text);
// "bplist00". Objects that the file shares are copied into each place that refers to them.
Value parse_binary(std::span<const std::uint8_t> bytes);

// The standard declaration, document type and <plist version="1.0"> root, one tab per level, a
// line feed after </plist>. Throws PlistError for text that is not UTF-8 or holds control
// characters other than tab, line feed and carriage return, and for dates outside the years 1 to
// 9999. A UID is written as the dictionary {"CF$UID": value}.
std::string write_xml(const Value& value);
// The lines of a dictionary's entries as write_xml writes them `level` tabs deep (the root
// dictionary's own entries are at level 1), so that a large document can be written in parts.
std::string write_xml_entries(const Dictionary& entries, std::size_t level);
// Equal strings are stored once. Throws PlistError for text that is not UTF-8.
std::vector<std::uint8_t> write_binary(const Value& value);

// A readable multi-line form for diagnostics (never parsed back).
std::string describe(const Value& value);

}  // namespace platform::plist
