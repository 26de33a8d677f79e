/*
 * Turns JSON text into a tree and reads fixed records out of it, reporting bad input as a
 * JsonError inside a report. The parser's events go to a builder that files a repeated key under a
 * marked name, so the tree stays usable and the repeat surfaces when a Record asks for that field.
 * A Record first resolves its fields to pointers into the tree, and its typed readers then check
 * each value as it is fetched.
 */
#include "corvane/auth/json_reader.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/report/report.hpp"

namespace corvane::json {
namespace {

// The length is given because the text begins with a NUL, where the plain C-string constructor
// would stop and leave an empty marker.
constexpr std::string_view kDuplicateMarker = std::string_view("\0duplicate\0", 11);

// Builds the value like nlohmann's own reader, remembering duplicate keys.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(value); }
  bool binary(binary_t& value) override { return put(Json::binary(value)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& value) override {
    Json& object = *stack_.back();
    // A second "id" is stored under marker + "id", so the first value keeps its own name and
    // Record can still see the repeat. A repeated key that no Record asks for goes unnoticed.
    key_ = object.contains(value) ? std::string(kDuplicateMarker) + value : value;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // The parser quotes the text it read last, which may be part of a token or of provisioning
    // data; the position is enough to tell what went wrong.
    message_ = error.what();
    if (const std::size_t quoted = message_.find("; last read:"); quoted != std::string::npos)
      message_.resize(quoted);
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  // Puts a value where the parser stands: at the root, at the end of the open array, or under key_
  // in the open object. An append may move an array's earlier elements, but those are closed by
  // then; the stack holds just the chain of containers still open, so its pointers stay valid.
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string key_;
  std::string message_;
};

std::string type_phrase(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
  // above the int64 range would print as negative.
  if (value.is_number_unsigned()) return fmt::format("integer `{}`", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("integer `{}`", value.get<std::int64_t>());
  if (value.is_number_float()) return fmt::format("floating point `{}`", value.get<double>());
  if (value.is_string()) return "string";  // the text may be a secret
  if (value.is_array()) return "sequence";
  return "map";
}

}  // namespace

std::string report_display(const JsonError& error) {
  return error.message;
}

Json parse(std::string_view text) {
  Builder builder;
  // sax_parse answers false after parse_error has returned false; empty text and anything but
  // blanks after the value end up here too.
  if (!Json::sax_parse(text, &builder)) throw platform::report::Report(JsonError{builder.message()});
  return std::move(builder.root);
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const platform::report::Report&) {
    return std::nullopt;
  }
}

void invalid_type(const Json& value, std::string_view expected) {
  throw platform::report::Report(
      JsonError{fmt::format("invalid type: {}, expected {}", type_phrase(value), expected)});
}

Record::Record(const Json& value, std::string_view expected, std::span<const std::string_view> fields,
               std::size_t skip_leading)
    : values_(fields.size(), nullptr), names_(fields) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string name(fields[i]);
      // Tested before the lookup, because the first value of a repeated key is still there under
      // its plain name and would be accepted.
      if (value.contains(std::string(kDuplicateMarker) + name))
        throw platform::report::Report(JsonError{fmt::format("duplicate field `{}`", name)});
      const auto found = value.find(name);
      if (found == value.end())
        throw platform::report::Report(JsonError{fmt::format("missing field `{}`", name)});
      // Points into `value`, which must outlive the record. A JSON null counts as present here and
      // is refused later by the typed readers.
      values_[i] = &*found;
    }
    return;
  }
  if (value.is_array()) {
    // A leading tag is not part of the record's own elements.
    if (value.size() != fields.size() + skip_leading)
      throw platform::report::Report(
          JsonError{fmt::format("invalid length {}, expected {} with {} elements",
                                value.size() - skip_leading, expected, fields.size())});
    // With four fields and skip_leading 1 the array must hold five elements, and field 0 is
    // element 1. The object form ignores skip_leading.
    for (std::size_t i = 0; i < fields.size(); ++i) values_[i] = &value[skip_leading + i];
    return;
  }
  invalid_type(value, expected);
}

std::string Record::string(std::size_t index) const {
  const Json& value = field(index);
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

std::uint64_t Record::unsigned_int(std::size_t index, std::uint64_t max) const {
  const Json& value = field(index);
  // With max 255, 6 is returned, 256 and -1 are an invalid value, and 6.0 or "6" is an invalid
  // type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
  if (value.is_number_integer() || value.is_number_unsigned())
    throw platform::report::Report(JsonError{
        fmt::format("invalid value: {}, expected an integer from 0 to {}", type_phrase(value), max)});
  invalid_type(value, fmt::format("an integer from 0 to {}", max));
}

bool Record::boolean(std::size_t index) const {
  const Json& value = field(index);
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

}  // namespace corvane::json
