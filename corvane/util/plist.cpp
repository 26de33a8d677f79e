/*
 * Looks up one key in a dictionary and hands back its value only if it already has the requested
 * kind; an absent key and a value of another kind end in the same report. Integers take their own
 * path because they also need a range check. The caller's source location is passed down
 * throughout, so a report points at the caller.
 */
#include "corvane/util/plist.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

namespace corvane::plist {

namespace detail {

void fail(std::string message, const Dictionary& attached, std::source_location where) {
  throw platform::report::Report(std::move(message), where)
      .attach(std::make_shared<SensitivePlistAttachment>(attached));
}

}  // namespace detail

namespace {

// Returns a reference into the dictionary, so the getters can lend their result without a copy;
// `fail` never returns, so no path runs off the end.
template <class T>
const T& typed(const Dictionary& dictionary, std::string_view key, std::string_view what,
               std::source_location where) {
  if (const platform::plist::Value* value = dictionary.find(key)) {
    if (const T* typed_value = value->get_if<T>()) return *typed_value;
  }
  detail::fail(fmt::format("Plist missing {} for key '{}'", what, key), dictionary, where);
}

}  // namespace

std::span<const std::uint8_t> get_data(const Dictionary& dictionary, std::string_view key,
                                       std::source_location where) {
  return typed<platform::plist::Data>(dictionary, key, "data", where);
}

std::string_view get_str(const Dictionary& dictionary, std::string_view key, std::source_location where) {
  return typed<std::string>(dictionary, key, "string", where);
}

// The copy made on return lets the result outlive the dictionary, unlike that of get_str.
std::string get_string(const Dictionary& dictionary, std::string_view key, std::source_location where) {
  return typed<std::string>(dictionary, key, "string", where);
}

std::int64_t get_int(const Dictionary& dictionary, std::string_view key, std::source_location where) {
  if (const platform::plist::Value* value = dictionary.find(key)) {
    // An integer such as 2^63 is reported, not wrapped to a negative number.
    if (const platform::plist::Integer* integer = value->as_integer();
        integer != nullptr && integer->fits_signed()) {
      return integer->as_signed();
    }
  }
  detail::fail(fmt::format("Plist missing signed integer for key '{}'", key), dictionary, where);
}

const Dictionary& get_dict(const Dictionary& dictionary, std::string_view key, std::source_location where) {
  return typed<Dictionary>(dictionary, key, "dictionary", where);
}

bool get_bool(const Dictionary& dictionary, std::string_view key, std::source_location where) {
  return typed<bool>(dictionary, key, "boolean", where);
}

}  // namespace corvane::plist
