// The readable form: JSON-like, two spaces per level, one entry per line. Data shows its size and
// at most its first 20 bytes in hex, since this text ends up in logs and error reports.
#include <string>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"
#include "platform/plist/text_forms.hpp"

namespace platform::plist {
namespace {

constexpr std::size_t kDataBytesShown = 20;

// Escapes quotes, backslashes and control characters, so a string with line feeds still takes one
// line of the output. Bytes from 0x20 up are copied as they are, which leaves multi-byte UTF-8
// sequences whole.
void quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped. With it, only real control bytes are, 0x01
        // becoming \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Appends the value without a leading indent or a trailing line feed; the caller writes both.
// `level` is the number of containers around the value: at level 1 the children get four spaces
// and the closing bracket two.
void describe_into(std::string& out, const Value& value, std::size_t level) {
  const std::string indent(2 * (level + 1), ' ');
  switch (value.kind()) {
    case Kind::String:
      return quoted(out, *value.get_if<std::string>());
    case Kind::Integer:
      out += text_forms::format_integer(*value.get_if<Integer>());
      return;
    case Kind::Real:
      out += text_forms::format_real(*value.get_if<double>());
      return;
    case Kind::Boolean:
      out += *value.get_if<bool>() ? "true" : "false";
      return;
    case Kind::Date: {
      const Date date = *value.get_if<Date>();
      // A date that has no text form is still shown, as its raw number of seconds.
      const auto text = text_forms::format_date(date);
      out += text ? *text
                  : fmt::format("date({} s since 2001)", text_forms::format_real(date.seconds_since_2001));
      return;
    }
    case Kind::Data: {
      const Data& bytes = *value.get_if<Data>();
      out += fmt::format("<{} bytes", bytes.size());
      if (!bytes.empty()) out += ": ";
      for (std::size_t i = 0; i < bytes.size() && i < kDataBytesShown; ++i)
        out += fmt::format("{:02x}", bytes[i]);
      if (bytes.size() > kDataBytesShown) out += "...";
      out += ">";
      return;
    }
    case Kind::Uid:
      out += fmt::format("UID({})", value.get_if<Uid>()->value);
      return;
    case Kind::Array: {
      const Array& items = *value.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      // Ends the recursion with a marker where the writers would throw, so a too deep value can
      // still be described. Levels 0 to 511 are expanded and a container at level 512 is cut. The
      // empty case is tested first, so an empty array there still shows as [].
      if (level >= kMaxDepth) {
        out += "[...]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        out += indent;
        describe_into(out, items[i], level + 1);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      out += std::string(2 * level, ' ') + "]";
      return;
    }
    case Kind::Dictionary: {
      const Dictionary& entries = *value.as_dictionary();
      if (entries.empty()) {
        out += "{}";
        return;
      }
      if (level >= kMaxDepth) {
        out += "{...}";
        return;
      }
      out += "{\n";
      // Counts the entries still to come, since this loop has no index to tell the last one, which
      // gets no comma.
      std::size_t left = entries.size();
      for (const auto& [key, item] : entries) {
        out += indent;
        quoted(out, key);
        out += ": ";
        describe_into(out, item, level + 1);
        out += --left > 0 ? ",\n" : "\n";
      }
      out += std::string(2 * level, ' ') + "}";
      return;
    }
  }
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  describe_into(out, value, 0);
  return out;
}

}  // namespace platform::plist
