/*
 * Converts property-list scalars to and from text: integers, reals, dates and Base64 data. The
 * parsers for numbers and dates trim XML whitespace first and then require the whole remainder to
 * match, while the Base64 decoder drops whitespace wherever it stands. Malformed input is reported
 * through an empty optional, and integers also say whether the text was malformed or out of range.
 * Dates go through a day count relative to 1970-01-01, with days_from_civil and civil_from_days as
 * inverses of each other, and kUnixOffset moves between that epoch and the 2001 epoch of Date.
 */
#include "platform/plist/text_forms.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "platform/text/base64.hpp"

namespace platform::plist::text_forms {
namespace {

// Whole seconds between 2001-01-01 and the first and last second of the years 1 to 9999.
constexpr double kFirstSecond = -63113904000.0;
constexpr double kLastSecond = 252423993599.0;
// Seconds from 1970-01-01 to 2001-01-01, which is 11323 days of 86400 seconds.
constexpr std::int64_t kUnixOffset = 978307200;
constexpr std::int64_t kSecondsPerDay = 86400;

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is folded to lower case, so lower_word must already be lower case or it can never
// match.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m. For 2000-02-29, m is
  // 11, which gives 337, and adding 28 gives day 365 of the March-based year 1999.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-02-29 this is 4 * 146097
  // + 146096 - 719468 = 11016.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// A calendar date with month from 1 to 12 and day from 1, as civil_from_days returns it.
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Reverses days_from_civil by the same March-based count. Day 0 becomes 719468, which is era 4,
// day 135080 of the era, year 369 and day 306 of that year; that is shifted month 10, so January
// 1, and the year is 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters only on
  // the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
  // 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The month must be from 1 to 12, because it indexes the table unchecked.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` decimal digits at `at`; nullopt when any is not a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  // There is no bounds check here; the caller must make sure that at + count lies within the text.
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

// The result is a view into the caller's characters, so it is valid only as long as they are. Text
// of nothing but whitespace gives an empty view.
std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string format_integer(Integer value) {
  // Negative values need the signed form; all others go through the unsigned one, because they may
  // reach 2^64-1.
  if (value.negative()) return std::to_string(value.as_signed());
  return std::to_string(value.as_unsigned());
}

ParsedInteger parse_integer(std::string_view text) {
  text = trim_xml_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The length test leaves a bare "0x" in base 10, where the "x" then makes it malformed. The sign
  // is already gone, so "-0x1F" reads as -31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Reached for empty text and for a lone sign; the default result means malformed.
  if (text.empty()) return {};
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {};
    }
    // Keep reading after an overflow so that "12x" is still reported as malformed.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    // This may wrap once overflow is set, which does no harm because the flag is tested before
    // magnitude is used. For 2^64 the last step has magnitude 1844674407370955161 and digit 6, one
    // above the limit of 1844674407370955160, while a final digit 5 still fits.
    magnitude = magnitude * base + digit;
  }
  if (overflow) return {std::nullopt, IntegerProblem::OutOfRange};
  // "-0" is handled here too and gives plain 0.
  if (!negative || magnitude == 0) return {Integer::from_unsigned(magnitude)};
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (magnitude > kMostNegative) return {std::nullopt, IntegerProblem::OutOfRange};
  // Two's complement negation of the magnitude, computed without signed overflow.
  return {Integer::from_signed(static_cast<std::int64_t>(~magnitude + 1))};
}

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The scientific form of to_chars gives the shortest digits that read back exactly.
  std::array<char, 64> buffer{};
  // 64 characters are ample: the longest shortest-form double, such as -1.7976931348623157e+308,
  // takes 24.
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits_only;
  for (const char c : mantissa) {
    if (c != '.') digits_only.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars for integers accepts "-" but not "+", so a plus sign has to be skipped.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // Python switches to the exponent form when the decimal point would sit more than 16 places
  // right of the first digit or 4 or more places left of it.
  const int point = exponent + 1;
  // The value equals 0.DIGITS times 10^point, and point against count decides the layout. 123.45
  // has digits 12345 and point 3, so it is split; 1000 has digit 1 and point 4, so it gets three
  // zeros and ".0"; 0.1 has point 0 and gets "0." in front.
  const int count = static_cast<int>(digits_only.size());
  if (point > 16 || point <= -4) {
    out += digits_only.substr(0, 1);
    if (count > 1) out += "." + digits_only.substr(1);
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    if (magnitude.size() < 2) out.push_back('0');
    out += magnitude;
  } else if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits_only;
  } else if (point >= count) {
    out += digits_only + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits_only.substr(0, static_cast<std::size_t>(point)) + "." +
           digits_only.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<double> parse_real(std::string_view text) {
  text = trim_xml_space(text);
  std::string_view unsigned_part = text;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  // The sign is dropped for NaN but kept for infinity.
  if (equals_ignoring_case(unsigned_part, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // from_chars takes a "-" but no "+"; anything else it would accept as a word was handled above.
  if (unsigned_part.empty() ||
      !((unsigned_part.front() >= '0' && unsigned_part.front() <= '9') || unsigned_part.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto result = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(),
                                      value, std::chars_format::general);
  // Requires the whole text to be consumed, so "1.2.3" fails at its second point, and "1e400"
  // fails as out of range.
  if (result.ec != std::errc() || result.ptr != unsigned_part.data() + unsigned_part.size())
    return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> format_date(Date date) {
  const double whole = std::floor(date.seconds_since_2001);
  // The range test must come before the cast below, since converting NaN or a huge double to an
  // integer is undefined.
  if (!std::isfinite(whole) || whole < kFirstSecond || whole > kLastSecond) return std::nullopt;
  const std::int64_t unix_seconds = static_cast<std::int64_t>(whole) + kUnixOffset;
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. Second -1
  // becomes second 86399 of day -1, which is 1969-12-31T23:59:59Z.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const Civil civil = civil_from_days(days);
  std::array<char, 32> buffer{};
  // The range test above keeps the year to four digits, so the result is 20 characters long, the
  // fixed layout parse_date expects.
  const int length = std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                                   static_cast<long long>(civil.year), civil.month, civil.day,
                                   static_cast<long long>(second_of_day / 3600),
                                   static_cast<long long>(second_of_day / 60 % 60),
                                   static_cast<long long>(second_of_day % 60));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<Date> parse_date(std::string_view text) {
  text = trim_xml_space(text);
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is tested before days_in_month uses it, and the order of these conditions has to
  // stay that way. A leap second, written as 60, is refused.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::int64_t unix_seconds =
      days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  return Date{static_cast<double>(unix_seconds - kUnixOffset)};
}

std::optional<Data> base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!is_xml_space(c)) compact.push_back(c);
  }
  // Counted after whitespace is gone, so line breaks and indentation do not matter. Empty text
  // passes and gives empty data.
  if (compact.size() % 4 != 0) return std::nullopt;
  // At most two "=" count as padding. Any other, as in "A===" or "AA=A", reaches the digit lookup
  // below.
  std::size_t padding = 0;
  while (padding < 2 && padding < compact.size() && compact[compact.size() - 1 - padding] == '=') ++padding;
  Data out;
  out.reserve(compact.size() / 4 * 3);
  const std::size_t digit_count = compact.size() - padding;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < digit_count; ++i) {
    const int digit = platform::text::base64_value(compact[i]);
    if (digit < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(digit);
    // Four digits of 6 bits fill 24 bits, which are three bytes; each cast keeps the low 8 bits.
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  // Two digits are left over, 12 bits, of which the low 4 are filler. "Aw==" gives 0 and 48, and
  // 48 >> 4 is the byte 3. With one "=" there are 18 bits, and the low 2 are dropped.
  if (padding == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (padding == 1) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace platform::plist::text_forms
