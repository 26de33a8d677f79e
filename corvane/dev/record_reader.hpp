// The strict reader of the developer services' records: keys match exactly, unknown keys are
// skipped, a missing required key or a value of another kind fails with a PlistError naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane {

// Reads the fields of one record from a dictionary. Errors name the key and, inside lists, the
// place of the element ("missing field `appIdId` at appIds[2]").
class RecordReader {
 public:
  // Fails unless `value` is a dictionary. `where` names the record's place in the reply.
  explicit RecordReader(const platform::plist::Value& value, std::string where = {});

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  // Integers within the signed or unsigned 64-bit range.
  std::optional<std::int64_t> optional_signed(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;
  platform::plist::Data data(std::string_view key) const;
  std::optional<platform::plist::Data> optional_data(std::string_view key) const;
  platform::plist::Dictionary dictionary(std::string_view key) const;
  // A date value, or a text in RFC 3339 form.
  platform::plist::Date date(std::string_view key) const;
  std::optional<platform::plist::Date> optional_date(std::string_view key) const;

  // A nested record read by `read` from the value under `key` (its place passed on).
  template <class T>
  std::optional<T> optional_record(
      std::string_view key, const std::function<T(const platform::plist::Value&, std::string)>& read) const {
    const platform::plist::Value* value = find(key);
    if (value == nullptr) return std::nullopt;
    return read(*value, place_of(key));
  }
  template <class T>
  std::vector<T> list(std::string_view key,
                      const std::function<T(const platform::plist::Value&, std::string)>& read) const {
    return read_list<T>(required(key), place_of(key), read);
  }

  // The elements of an array, each read by `read` with its place ("teams[3]").
  template <class T>
  static std::vector<T> read_list(const platform::plist::Value& value, const std::string& where,
                                  const std::function<T(const platform::plist::Value&, std::string)>& read) {
    const platform::plist::Array& array = array_of(value, where);
    std::vector<T> items;
    items.reserve(array.size());
    for (std::size_t index = 0; index < array.size(); ++index)
      items.push_back(read(array[index], where + "[" + std::to_string(index) + "]"));
    return items;
  }

 private:
  const platform::plist::Value* find(std::string_view key) const;
  const platform::plist::Value& required(std::string_view key) const;
  std::string place_of(std::string_view key) const;
  static const platform::plist::Array& array_of(const platform::plist::Value& value,
                                                const std::string& where);

  const platform::plist::Dictionary* dictionary_;
  std::string where_;
};

// "missing field `teamId`", "invalid type: string, expected data", each with " at <place>" when
// the place is known.
[[noreturn]] void fail_record(std::string message, const std::string& where);

// "YYYY-MM-DDTHH:MM:SS" with optional fractions of a second and "Z" or a "+HH:MM" / "-HH:MM"
// offset ("T" and "Z" in either case); nullopt for anything else, or a day the calendar lacks.
std::optional<platform::plist::Date> parse_rfc3339(std::string_view text);

}  // namespace corvane
