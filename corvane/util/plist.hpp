// Typed getters for single values of a property-list dictionary. A failure throws a Report naming the
// key, with the searched dictionary attached as a SensitivePlistAttachment. Kinds are never converted.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/util/error.hpp"
#include "platform/plist/value.hpp"
#include "platform/report/report.hpp"

namespace corvane::plist {

using platform::plist::Dictionary;

// Results that borrow from `dictionary` live as long as it does.
std::span<const std::uint8_t> get_data(const Dictionary& dictionary, std::string_view key,
                                       std::source_location where = std::source_location::current());
std::string_view get_str(const Dictionary& dictionary, std::string_view key,
                         std::source_location where = std::source_location::current());
std::string get_string(const Dictionary& dictionary, std::string_view key,
                       std::source_location where = std::source_location::current());
// Any integer from -2^63 to 2^63-1.
std::int64_t get_int(const Dictionary& dictionary, std::string_view key,
                     std::source_location where = std::source_location::current());
const Dictionary& get_dict(const Dictionary& dictionary, std::string_view key,
                           std::source_location where = std::source_location::current());
bool get_bool(const Dictionary& dictionary, std::string_view key,
              std::source_location where = std::source_location::current());

namespace detail {
[[noreturn]] void fail(std::string message, const Dictionary& attached, std::source_location where);
}  // namespace detail

// Reads the value under `key` with `read(const platform::plist::Value&)`, which throws
// platform::plist::PlistError when the value is not the record it expects.
template <class Read>
auto get_struct(const Dictionary& dictionary, std::string_view key, Read&& read,
                std::source_location where = std::source_location::current()) {
  const platform::plist::Value* value = dictionary.find(key);
  if (value == nullptr)
    detail::fail(fmt::format("Plist missing dictionary for key '{}'", key), dictionary, where);
  try {
    return std::forward<Read>(read)(*value);
  } catch (const platform::plist::PlistError& error) {
    const Dictionary* nested = value->as_dictionary();
    detail::fail(fmt::format("Failed to deserialize plist struct for key '{}': {}", key, error.what()),
                 nested != nullptr ? *nested : Dictionary{}, where);
  }
}

}  // namespace corvane::plist
