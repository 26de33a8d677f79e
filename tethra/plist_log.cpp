/*
 * Turns a property list into indented text for log lines. loggable starts render at depth 0 with
 * an empty string, and render calls itself for the items of arrays and dictionaries, so one string
 * is appended to from start to end.
 */
#include "tethra/plist_log.hpp"

#include <fmt/format.h>

namespace tethra {
namespace {

void render(const platform::plist::Value& value, int depth, std::string& out) {
  using namespace platform::plist;
  // Used for a container's items and closing bracket; the opening text goes where the caller
  // stopped, such as after a key.
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* text = value.as_string()) {
    out += fmt::format("\"{}\"", *text);
  } else if (const auto* integer = value.as_integer()) {
    // Non-negative integers print in unsigned form, so those too large for the signed form keep
    // their value.
    out += integer->negative() ? fmt::format("{}", integer->as_signed())
                               : fmt::format("{}", integer->as_unsigned());
  } else if (const auto* boolean = value.as_bool()) {
    out += *boolean ? "true" : "false";
  } else if (const auto* data = value.as_data()) {
    // A 32-byte value shows 20 bytes as 40 hex digits, then "..." and "(32 bytes)".
    const std::size_t shown = std::min(data->size(), kLoggedDataBytes);
    out += fmt::format("<{:02x}{}> ({} bytes)",
                       fmt::join(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(shown), ""),
                       data->size() > shown ? "..." : "", data->size());
  } else if (const auto* array = value.as_array()) {
    out += "[\n";
    for (const Value& item : *array) {
      out += indent + "  ";
      render(item, depth + 1, out);
      out += ",\n";
    }
    out += indent + "]";
  } else if (const auto* dictionary = value.as_dictionary()) {
    out += "{\n";
    for (const auto& [key, item] : *dictionary) {
      out += fmt::format("{}  \"{}\": ", indent, key);
      render(item, depth + 1, out);
      out += ",\n";
    }
    out += indent + "}";
  } else if (const auto* real = value.get_if<double>()) {
    out += fmt::format("{}", *real);
  } else if (const auto* date = value.get_if<Date>()) {
    out += fmt::format("date({})", date->unix_seconds());
  } else if (const auto* uid = value.get_if<Uid>()) {
    out += fmt::format("uid({})", uid->value);
  }
}

}  // namespace

std::string loggable(const platform::plist::Value& value) {
  std::string out;
  render(value, 0, out);
  return out;
}

}  // namespace tethra
