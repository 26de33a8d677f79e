// The XML reader: pugixml builds the element tree, everything else is checked here. Character
// and entity references are decoded here rather than by pugixml, which would keep an unknown or
// unterminated reference as plain text instead of refusing the document.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/plist/codec.hpp"
#include "platform/plist/text_forms.hpp"
#include "platform/plist/xml_vocabulary.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

// Leading zeros make a character reference as long as its author likes; this is plenty.
constexpr std::size_t kLongestReference = 64;

// The four characters XML counts as white space; std::isspace would also accept vertical tab and
// form feed.
bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True for empty text as well, which is what lets <true></true> pass in value().
bool only_space(std::string_view text) {
  for (const char c : text) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// Characters that XML 1.0 allows in a document.
bool xml_char(char32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Turns one document into a Value. read() checks the raw characters, lets pugixml build the tree,
// picks out the single value inside <plist> and descends from there through value(), array() and
// dictionary(). Every refusal ends in fail_at(), which throws, so no partial result is returned.
// Positions are counted in text_, so the caller's buffer must outlive the reader.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  Value read() {
    check_characters();
    // As a fragment, pugixml keeps text outside the root element so that it can be refused here.
    const unsigned options =
        pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_fragment;
    // parse_escapes is left out of the options, so references arrive undecoded for decode().
    // parse_ws_pcdata keeps a string made only of spaces, at the price of blank nodes between
    // elements, which ignorable() filters out.
    const pugi::xml_parse_result result =
        document_.load_buffer(text_.data(), text_.size(), options, pugi::encoding_utf8);
    if (!result) fail_at(static_cast<std::size_t>(result.offset), result.description());
    pugi::xml_node root;
    for (pugi::xml_node child : document_.children()) {
      if (child.type() == pugi::node_element) {
        if (root) fail(child, "second root element");
        root = child;
      } else if (!ignorable(child)) {
        fail(child, "text outside elements");
      }
    }
    if (!root) fail_at(0, "no root element");
    if (root.name() != xml::kPlist) fail(root, fmt::format("root element is <{}>, not <plist>", root.name()));
    pugi::xml_node top;
    // Same scan as above, one level down: exactly one element, with nothing but white space around
    // it.
    for (pugi::xml_node child : root.children()) {
      if (child.type() == pugi::node_element) {
        if (top) fail(child, "<plist> holds more than one value");
        top = child;
      } else if (!ignorable(child)) {
        fail(child, "text outside elements");
      }
    }
    if (!top) fail(root, "<plist> holds no value");
    return value(top, 0);
  }

 private:
  // Whitespace between elements; comments and processing instructions are not kept by pugixml.
  static bool ignorable(pugi::xml_node node) {
    // The node's text is still undecoded here, so a reference such as &#32; between elements is
    // refused, and so is a CDATA section, even a blank one.
    return node.type() == pugi::node_pcdata && only_space(node.value());
  }

  // Refuses bytes that are not UTF-8 and characters XML does not allow, before pugixml sees them.
  void check_characters() const {
    // The length of the valid prefix is also the offset of the first bad byte, so it serves
    // directly as the error position.
    const std::size_t valid = platform::text::valid_utf8_prefix(text_);
    if (valid != text_.size()) fail_at(valid, "text is not valid UTF-8");
    for (std::size_t at = 0; at < text_.size(); ++at) {
      const auto c = static_cast<unsigned char>(text_[at]);
      if (c < 0x20 && !is_xml_space(text_[at])) fail_at(at, fmt::format("control character 0x{:02x}", c));
      // U+FFFE and U+FFFF are refused like their character references.
      if (c == 0xEF && at + 2 < text_.size() && static_cast<unsigned char>(text_[at + 1]) == 0xBF &&
          (static_cast<unsigned char>(text_[at + 2]) & 0xFE) == 0xBE)
        fail_at(at, "character XML does not allow");
    }
  }

  [[noreturn]] void fail_at(std::size_t offset, std::string_view problem) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t at = 0; at < offset && at < text_.size(); ++at) {
      if (text_[at] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw PlistError(
        fmt::format("Invalid XML property list at line {}, column {}: {}", line, column, problem));
  }

  // offset_debug() is negative when pugixml has no position for the node; the report then falls
  // back to the start of the document.
  [[noreturn]] void fail(pugi::xml_node node, std::string_view problem) const {
    std::ptrdiff_t offset = node.offset_debug();
    // pugixml gives an element's name; point at its '<'.
    if (node.type() == pugi::node_element && offset > 0) --offset;
    fail_at(offset < 0 ? 0 : static_cast<std::size_t>(offset), problem);
  }

  // Decodes the five predefined entities and character references; anything else is refused.
  std::string decode(pugi::xml_node node, std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
      if (raw[at] != '&') {
        out.push_back(raw[at]);
        continue;
      }
      // A reference is short; looking further for its ';' would make a run of '&' quadratic.
      const std::size_t end = raw.substr(0, std::min(raw.size(), at + kLongestReference)).find(';', at);
      if (end == std::string_view::npos) fail(node, "'&' that starts no reference");
      const std::string_view name = raw.substr(at + 1, end - at - 1);
      if (name == "amp") {
        out.push_back('&');
      } else if (name == "lt") {
        out.push_back('<');
      } else if (name == "gt") {
        out.push_back('>');
      } else if (name == "quot") {
        out.push_back('"');
      } else if (name == "apos") {
        // The size test guarantees out_character() at least one character after '#', which it
        // reads without checking.
        out.push_back('\'');
      } else if (name.size() > 1 && name[0] == '#') {
        out_character(out, node, name.substr(1));
      } else {
        fail(node, fmt::format("unknown entity '&{};'", name));
      }
      // The loop's own increment then steps past the ';'. Decoded output is not scanned again, so
      // "&amp;lt;" becomes the text "&lt;".
      at = end;
    }
    return out;
  }

  // Takes what stands between "&#" and ';'. For "x41" the base becomes 16 and the digits give 4 *
  // 16 + 1 = 65, the letter A. Only a lower-case x marks hexadecimal, as XML requires.
  void out_character(std::string& out, pugi::xml_node node, std::string_view number) const {
    unsigned base = 10;
    if (number[0] == 'x') {
      base = 16;
      number.remove_prefix(1);
    }
    char32_t code = 0;
    for (const char c : number) {
      // 16 stands for "not a digit", since it is at least as large as either base; letters keep it
      // when the base is 10.
      unsigned digit = 16;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      if (digit >= base) fail(node, fmt::format("malformed character reference '&#{};'", number));
      // Saturates above the Unicode range, which xml_char then refuses.
      code = code > 0x10FFFF ? code : code * base + digit;
    }
    // "&#x;" gets here with no digits left, and "&#0;" with a code that XML forbids.
    if (number.empty() || !xml_char(code))
      fail(node, "character reference to a character XML does not allow");
    platform::text::append_utf8(out, code);
  }

  // The text of a scalar element: its character data and CDATA sections, no child elements.
  std::string text_of(pugi::xml_node element) const {
    // Pieces are joined in document order, so text split by a comment or a CDATA section comes out
    // whole. CDATA is appended without decode(), because references have no meaning inside it.
    std::string text;
    for (pugi::xml_node child : element.children()) {
      if (child.type() == pugi::node_pcdata) {
        text += decode(child, child.value());
      } else if (child.type() == pugi::node_cdata) {
        text += child.value();
      } else if (child.type() == pugi::node_element) {
        fail(child, fmt::format("element <{}> inside <{}>", child.name(), element.name()));
      }
    }
    return text;
  }

  // Called on entering each container, before its children are visited, so it also bounds the
  // recursion. The outermost container has depth 1.
  void check_depth(pugi::xml_node element, std::size_t depth) const {
    if (depth > kMaxDepth) fail(element, fmt::format("containers nested deeper than {} levels", kMaxDepth));
  }

  // `depth` is the number of containers around the element. Only the container branches use it,
  // adding one for themselves; each other branch returns a scalar or throws.
  Value value(pugi::xml_node element, std::size_t depth) const {
    const std::string_view name = element.name();
    if (name == xml::kDict) return dictionary(element, depth + 1);
    if (name == xml::kArray) return array(element, depth + 1);
    if (name == xml::kString) return Value(text_of(element));
    if (name == xml::kTrue || name == xml::kFalse) {
      if (!only_space(text_of(element))) fail(element, fmt::format("<{}/> with content", name));
      return Value(name == xml::kTrue);
    }
    if (name == xml::kInteger) {
      const auto parsed = text_forms::parse_integer(text_of(element));
      if (parsed.value) return Value(*parsed.value);
      // Separates a well-formed number that is too large or too small from text that is no integer
      // at all, so that the message fits the problem.
      if (parsed.problem == text_forms::IntegerProblem::OutOfRange) {
        fail(element, "integer outside -2^63 to 2^64-1");
      }
      fail(element, fmt::format("malformed integer '{}'", text_of(element)));
    }
    if (name == xml::kReal) {
      if (const auto real = text_forms::parse_real(text_of(element))) return Value(*real);
      fail(element, fmt::format("malformed real '{}'", text_of(element)));
    }
    if (name == xml::kDate) {
      if (const auto date = text_forms::parse_date(text_of(element))) return Value(*date);
      fail(element, fmt::format("malformed date '{}'", text_of(element)));
    }
    if (name == xml::kData) {
      if (auto bytes = text_forms::base64_decode(text_of(element))) return Value(std::move(*bytes));
      fail(element, "malformed Base64 in <data>");
    }
    // dictionary() consumes its own keys, so this is reached by a <key> directly in <plist> or in
    // an array.
    if (name == xml::kKey) fail(element, "<key> outside a dictionary");
    fail(element, fmt::format("unknown element <{}>", name));
  }

  Value array(pugi::xml_node element, std::size_t depth) const {
    check_depth(element, depth);
    Array items;
    for (pugi::xml_node child : element.children()) {
      if (child.type() == pugi::node_element) {
        // Passes its own depth on unchanged, since value() adds the level for a nested container.
        items.push_back(value(child, depth));
      } else if (!ignorable(child)) {
        fail(child, "text outside elements");
      }
    }
    return Value(std::move(items));
  }

  Value dictionary(pugi::xml_node element, std::size_t depth) const {
    check_depth(element, depth);
    Dictionary entries;
    // Doubles as the loop's state: while null, the next element must be a <key>; once set, the
    // next must be that key's value.
    pugi::xml_node pending_key;
    std::string key;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!ignorable(child)) fail(child, "text outside elements");
        continue;
      }
      if (!pending_key) {
        if (child.name() != xml::kKey) fail(child, fmt::format("<{}> without a key", child.name()));
        key = text_of(child);
        // Checked here because insert_or_assign would silently replace the earlier value.
        if (entries.contains(key)) fail(child, fmt::format("duplicate key '{}'", key));
        pending_key = child;
        continue;
      }
      // Two keys in a row: the first is the one lacking a value, so the error points there rather
      // than at the current element.
      if (child.name() == xml::kKey) fail(pending_key, fmt::format("key '{}' without a value", key));
      entries.insert_or_assign(std::move(key), value(child, depth));
      // `key` has been moved from; clearing the node makes the next element assign it afresh
      // before it is read again.
      pending_key = pugi::xml_node();
    }
    // The last key had nothing after it.
    if (pending_key) fail(pending_key, fmt::format("key '{}' without a value", key));
    return uid_or_dictionary(std::move(entries));
  }

  // The XML form of a UID: a dictionary whose only entry is CF$UID with a non-negative integer.
  static Value uid_or_dictionary(Dictionary entries) {
    // {CF$UID: 5} becomes Uid 5, while a negative number, another kind of value or a second entry
    // leaves an ordinary dictionary. This runs for every dictionary read, at any level.
    if (entries.size() == 1) {
      const Value* number = entries.find(xml::kUidKey);
      if (number && number->as_integer() && number->as_integer()->fits_unsigned()) {
        return Value(Uid{number->as_integer()->as_unsigned()});
      }
    }
    return Value(std::move(entries));
  }

  std::string_view text_;
  pugi::xml_document document_;
};

}  // namespace

// The size limit is applied before any scanning or parsing; a document of exactly
// kMaxDocumentBytes is still accepted. The reader is a temporary, and the returned Value owns its
// contents, so it does not depend on `text`.
Value parse_xml(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    throw PlistError(fmt::format("XML property list of {} bytes is larger than the limit of {} bytes",
                                 text.size(), kMaxDocumentBytes));
  }
  return XmlReader(text).read();
}

}  // namespace platform::plist
