// Text forms of property-list scalars as the XML form and `describe` show them: integers, reals,
// ISO 8601 dates and Base64 data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace platform::plist::text_forms {

// Decimal, with a leading "-" when negative.
std::string format_integer(Integer value);

enum class IntegerProblem { Malformed, OutOfRange };
struct ParsedInteger {
  std::optional<Integer> value;
  IntegerProblem problem = IntegerProblem::Malformed;
};
// Decimal with an optional sign, or hexadecimal after "0x"; surrounding XML whitespace is ignored.
ParsedInteger parse_integer(std::string_view text);

// The shortest text that reads back to the same double, laid out as Python's repr does
// ("0.1", "1.0", "1e+300", "1e-05", "inf", "-inf", "nan").
std::string format_real(double value);
// Decimal or exponent form with an optional sign, or nan / inf / infinity in any letter case;
// nullopt when malformed or out of the double range.
std::optional<double> parse_real(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds rounded down; nullopt when the date is not finite or
// outside the years 1 to 9999.
std::optional<std::string> format_date(Date date);
// Exactly "YYYY-MM-DDTHH:MM:SSZ" with a real calendar day; surrounding XML whitespace is ignored.
std::optional<Date> parse_date(std::string_view text);

// Standard alphabet with padding; XML whitespace anywhere is ignored. nullopt when malformed.
std::optional<Data> base64_decode(std::string_view text);

// Strips the XML whitespace characters (space, tab, line feed, carriage return) at both ends.
std::string_view trim_xml_space(std::string_view text);

}  // namespace platform::plist::text_forms
