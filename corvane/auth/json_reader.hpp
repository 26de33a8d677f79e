// Strict reading of the JSON records that the sign-in service and the anisette server send:
// exact keys, required fields, duplicates refused, and the array form of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Json = nlohmann::json;

// Parses like nlohmann::json::parse, but a key that comes twice in one object is kept as a
// marker that the record readers below refuse. Throws a report with the parser's message.
Json parse(std::string_view text);
// nullopt instead of an error.
std::optional<Json> try_parse(std::string_view text);

// Thrown by the readers; the text says what was expected ("missing field `id`").
struct JsonError {
  std::string message;
};
std::string report_display(const JsonError& error);

// The fields of one record, read from an object by name or from an array by position.
// `expected` names the record in messages ("struct TrustedNumber").
class Record {
 public:
  Record(const Json& value, std::string_view expected, std::span<const std::string_view> fields,
         std::size_t skip_leading = 0);
  const Json& field(std::size_t index) const { return *values_[index]; }
  std::string string(std::size_t index) const;
  std::uint64_t unsigned_int(std::size_t index, std::uint64_t max) const;
  bool boolean(std::size_t index) const;

 private:
  std::vector<const Json*> values_;
  std::span<const std::string_view> names_;
};

// "invalid type: integer `5`, expected a string" and the like.
[[noreturn]] void invalid_type(const Json& value, std::string_view expected);

}  // namespace corvane::json
