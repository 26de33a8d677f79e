/*
 * Turns plist values into typed C++ fields and raises a PlistError at the first one that does not
 * fit. Getters look a key up through find or required, check its kind through typed or date_of and
 * return a copy, while place_of builds the path that fail_record appends to the message. A reader
 * keeps only a pointer to its dictionary, so the value it was built on must outlive it.
 */
#include "corvane/dev/record_reader.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/plist/text_forms.hpp"

namespace corvane {
namespace {

using platform::plist::Kind;
using platform::plist::Value;

[[noreturn]] void wrong_kind(const Value& value, std::string_view expected, const std::string& where) {
  fail_record(
      fmt::format("invalid type: {}, expected {}", platform::plist::kind_name(value.kind()), expected),
      where);
}

// The returned reference points into the value, so it must not be kept longer than the value
// lives.
template <class T>
const T& typed(const Value& value, std::string_view expected, const std::string& where) {
  const T* typed_value = value.get_if<T>();
  if (typed_value == nullptr) wrong_kind(value, expected, where);
  return *typed_value;
}

// Digits of a fixed width; false when any is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // Tested before the loop indexes the text, so callers may ask for digits beyond a short text's
  // end and simply get false.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

void fail_record(std::string message, const std::string& where) {
  if (!where.empty()) message += " at " + where;
  throw platform::plist::PlistError(message);
}

RecordReader::RecordReader(const Value& value, std::string where)
    : dictionary_(value.as_dictionary()), where_(std::move(where)) {
  // The message uses the member because the parameter has already been moved from.
  if (dictionary_ == nullptr) wrong_kind(value, "a dictionary", where_);
}

const Value* RecordReader::find(std::string_view key) const {
  return dictionary_->find(key);
}

const Value& RecordReader::required(std::string_view key) const {
  const Value* value = find(key);
  // Passes the record's own place, since the message already names the key. Kind errors name no
  // key, so the getters pass place_of(key) for those instead.
  if (value == nullptr) fail_record(fmt::format("missing field `{}`", key), where_);
  return *value;
}

std::string RecordReader::place_of(std::string_view key) const {
  // With the place "teams[1]" and the key "teamId" this gives "teams[1].teamId"; without a place,
  // just "teamId".
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

const platform::plist::Array& RecordReader::array_of(const Value& value, const std::string& where) {
  return typed<platform::plist::Array>(value, "an array", where);
}

std::string RecordReader::string(std::string_view key) const {
  return typed<std::string>(required(key), "a string", place_of(key));
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) const {
  const Value* value = find(key);
  // Only an absent key gives nullopt, here and in the other optional getters. A key that is
  // present with the wrong kind still fails.
  if (value == nullptr) return std::nullopt;
  return typed<std::string>(*value, "a string", place_of(key));
}

bool RecordReader::boolean(std::string_view key) const {
  return typed<bool>(required(key), "a boolean", place_of(key));
}

std::optional<bool> RecordReader::optional_boolean(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return std::nullopt;
  return typed<bool>(*value, "a boolean", place_of(key));
}

std::optional<std::int64_t> RecordReader::optional_signed(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return std::nullopt;
  const auto& integer = typed<platform::plist::Integer>(*value, "a signed 64-bit integer", place_of(key));
  // The kind check alone is not enough, as one integer kind serves both signs: 9223372036854775808
  // is one above the signed maximum and is refused here, though optional_unsigned has room for it.
  if (!integer.fits_signed())
    fail_record(fmt::format("invalid value: integer {}, expected a signed 64-bit integer",
                            platform::plist::text_forms::format_integer(integer)),
                place_of(key));
  return integer.as_signed();
}

std::optional<std::uint64_t> RecordReader::optional_unsigned(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return std::nullopt;
  const auto& integer = typed<platform::plist::Integer>(*value, "an unsigned 64-bit integer", place_of(key));
  if (!integer.fits_unsigned())
    fail_record(fmt::format("invalid value: integer {}, expected an unsigned 64-bit integer",
                            platform::plist::text_forms::format_integer(integer)),
                place_of(key));
  return integer.as_unsigned();
}

platform::plist::Data RecordReader::data(std::string_view key) const {
  return typed<platform::plist::Data>(required(key), "data", place_of(key));
}

std::optional<platform::plist::Data> RecordReader::optional_data(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return std::nullopt;
  return typed<platform::plist::Data>(*value, "data", place_of(key));
}

platform::plist::Dictionary RecordReader::dictionary(std::string_view key) const {
  return typed<platform::plist::Dictionary>(required(key), "a dictionary", place_of(key));
}

namespace {

platform::plist::Date date_of(const Value& value, const std::string& where) {
  if (const auto* date = value.get_if<platform::plist::Date>()) return *date;
  if (const auto* text = value.as_string()) {
    // Text that does not parse gets its own message quoting the string, because its kind was
    // acceptable and only its content was not.
    if (auto parsed = parse_rfc3339(*text)) return *parsed;
    fail_record(fmt::format("invalid value: string \"{}\", expected an RFC 3339 date", *text), where);
  }
  wrong_kind(value, "a date", where);
}

}  // namespace

platform::plist::Date RecordReader::date(std::string_view key) const {
  return date_of(required(key), place_of(key));
}

std::optional<platform::plist::Date> RecordReader::optional_date(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return std::nullopt;
  return date_of(*value, place_of(key));
}

std::optional<platform::plist::Date> parse_rfc3339(std::string_view text) {
  // date-time = full-date "T" partial-time time-offset
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test must come before the direct indexing of positions 4 to 16,
  // which a shorter text may not have.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  // This type can hold a day that does not exist, such as 2023-02-29, so ok() has to be asked
  // before the conversion to sys_days, which would turn it into 1 March.
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // A leap second (60) is the moment after the 59th.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    // Steps over the point and remembers where the digits begin. If none follow, as in "00.Z", the
    // position has not moved and the text is refused.
    const std::size_t start = ++at;
    double scale = 0.1;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // For ".25" this adds 2 * 0.1 and then 5 * 0.01.
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // The offset is mandatory, so a text ending after its seconds or fraction is refused.
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int offset_hour = 0, offset_minute = 0;
    if (!digits(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
    offset_minutes = (offset_hour * 60 + offset_minute) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;

  // Local time minus the offset gives UTC. For "1970-01-02T00:00:00+01:00", days is 1 and the
  // result is 86400 - 3600 = 82800.
  const auto days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const double unix_seconds = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second +
                              fraction - offset_minutes * 60.0;
  return platform::plist::Date::from_unix(unix_seconds);
}

}  // namespace corvane
