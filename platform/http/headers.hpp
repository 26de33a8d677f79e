// HTTP header sets: names compared without regard to case, entries kept in insertion order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// True when `name` is an HTTP token (letters, digits and !#$%&'*+-.^_`|~), not empty.
bool valid_header_name(std::string_view name) noexcept;
// False when `value` holds a byte below 0x20 other than tab, or the byte 0x7F.
bool valid_header_value(std::string_view value) noexcept;

// Throw a report with the HttpError "invalid HTTP header name" / "invalid HTTP header value".
// The offending text is never part of the error: header values carry tokens.
void check_header_name(std::string_view name);
void check_header_value(std::string_view value);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every header of the same name: the first keeps its place, later ones go.
  // Checks name and value and throws like check_header_name / check_header_value.
  void set(std::string_view name, std::string_view value);
  // Adds one more header of that name (checked as above).
  void add(std::string_view name, std::string_view value);
  // Every entry of `other` replaces the headers of its name here.
  void merge(const Headers& other);

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// The "charset" parameter of a Content-Type value, lower-cased and unquoted, if any.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `body` as the reply's text: a byte-order mark (UTF-8, UTF-16LE/BE) wins, then the
// named charset when the converter knows it, else UTF-8. Invalid sequences become U+FFFD.
std::string decode_text(std::string_view body, std::optional<std::string_view> charset);

}  // namespace platform::http
