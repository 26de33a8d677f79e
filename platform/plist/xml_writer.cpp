// The XML writer. Its layout is the one Apple's tools and Python's plistlib share: declaration,
// document type, <plist version="1.0">, the root value unindented, one tab per nesting level,
// empty containers as <array/> and <dict/>, and a line feed after every line.
//
// Data follows plistlib's line layout: <data> and </data> on lines of their own, the Base64 text
// between them at the same indent as <data>, cut into lines of at most 76 - 8 * level characters
// (never fewer than 16), each line holding a whole number of 3-byte groups.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/plist/codec.hpp"
#include "platform/plist/text_forms.hpp"
#include "platform/plist/xml_vocabulary.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

bool allowed_in_xml(unsigned char c) {
  return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// U+FFFE and U+FFFF, the only characters valid UTF-8 can hold that XML 1.0 refuses besides the
// control characters (surrogates are not valid UTF-8).
bool noncharacter_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xEF &&
         static_cast<unsigned char>(text[at + 1]) == 0xBF &&
         (static_cast<unsigned char>(text[at + 2]) == 0xBE ||
          static_cast<unsigned char>(text[at + 2]) == 0xBF);
}

// The text with every character XML refuses shown as U+FFFD, for error messages.
std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (noncharacter_at(text, at)) {
      out += "\uFFFD";
      at += 2;
    } else if (!allowed_in_xml(static_cast<unsigned char>(text[at]))) {
      out += "\uFFFD";
    } else {
      out.push_back(text[at]);
    }
  }
  return platform::text::valid_utf8(out) ? out : "(not UTF-8)";
}

class XmlWriter {
 public:
  std::string finish(const Value& root) {
    line(xml::kDeclaration);
    line(xml::kDocumentType);
    line(xml::kRootOpen);
    value(root, 0);
    line(xml::kRootClose);
    return std::move(out_);
  }

  // The lines a dictionary's entries take inside a document, `level` tabs deep.
  std::string entries(const Dictionary& entries, std::size_t level) {
    check_depth(level);
    level_ = level;
    for (const auto& [key, item] : entries) {
      key_ = &key;
      escaped(xml::kKey, key, true);
      value(item, level);
    }
    return std::move(out_);
  }

 private:
  // Every line is appended in place: a code seal writes thousands of entries, and a string per
  // line would cost more than the text.
  void indent() { out_.append(level_, '\t'); }

  void line(std::string_view text) {
    indent();
    out_ += text;
    out_.push_back('\n');
  }

  void simple(std::string_view element, std::string_view content) {
    indent();
    tag(element, false);
    out_ += content;
    tag(element, true);
    out_.push_back('\n');
  }

  void tag(std::string_view element, bool closing) {
    out_ += closing ? "</" : "<";
    out_ += element;
    out_.push_back('>');
  }

  // Which string a refusal is about: a key, or a string under the nearest enclosing key.
  std::string place(bool is_key) const {
    if (is_key) return fmt::format("the key \"{}\"", shown(*key_));
    if (key_) return fmt::format("the string under key \"{}\"", shown(*key_));
    return "a string outside any dictionary";
  }

  // A carriage return is written as a character reference: XML readers turn a literal one into a
  // line feed, which would change the text. Characters XML 1.0 does not allow are refused: readers
  // refuse the whole document.
  void escaped(std::string_view element, std::string_view text, bool is_key) {
    if (!platform::text::valid_utf8(text))
      throw PlistError(fmt::format("Cannot write {} as XML: it is not valid UTF-8", place(is_key)));
    indent();
    tag(element, false);
    for (std::size_t at = 0; at < text.size(); ++at) {
      const char c = text[at];
      if (!allowed_in_xml(static_cast<unsigned char>(c))) {
        throw PlistError(fmt::format(
            "Cannot write {} as XML: it holds the control character 0x{:02x}, which XML 1.0 does not allow",
            place(is_key), static_cast<unsigned char>(c)));
      }
      if (noncharacter_at(text, at)) {
        throw PlistError(fmt::format("Cannot write {} as XML: it holds U+{}, which XML 1.0 does not allow",
                                     place(is_key),
                                     static_cast<unsigned char>(text[at + 2]) == 0xBE ? "FFFE" : "FFFF"));
      }
      switch (c) {
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        case '\r':
          out_ += "&#13;";
          break;
        default:
          out_.push_back(c);
      }
    }
    tag(element, true);
    out_.push_back('\n');
  }

  void open(std::string_view element) {
    indent();
    tag(element, false);
    out_.push_back('\n');
    ++level_;
  }

  void close(std::string_view element) {
    --level_;
    indent();
    tag(element, true);
    out_.push_back('\n');
  }

  void data(const Data& bytes) {
    line("<data>");
    const std::size_t characters = std::max<std::size_t>(16, 76 - std::min<std::size_t>(76, 8 * level_));
    const std::size_t chunk = characters / 4 * 3;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t length = std::min(chunk, bytes.size() - at);
      line(platform::text::base64_encode(std::span(bytes).subspan(at, length)));
    }
    line("</data>");
  }

  void value(const Value& item, std::size_t depth) {
    switch (item.kind()) {
      case Kind::String:
        escaped(xml::kString, *item.get_if<std::string>(), false);
        break;
      case Kind::Integer:
        simple(xml::kInteger, text_forms::format_integer(*item.get_if<Integer>()));
        break;
      case Kind::Real:
        simple(xml::kReal, text_forms::format_real(*item.get_if<double>()));
        break;
      case Kind::Boolean:
        line(*item.get_if<bool>() ? "<true/>" : "<false/>");
        break;
      case Kind::Date: {
        const auto text = text_forms::format_date(*item.get_if<Date>());
        if (!text) throw PlistError("Cannot write a date outside the years 1 to 9999 as XML");
        simple(xml::kDate, *text);
        break;
      }
      case Kind::Data:
        data(*item.get_if<Data>());
        break;
      case Kind::Array:
        array(*item.get_if<Array>(), depth + 1);
        break;
      case Kind::Dictionary:
        dictionary(*item.get_if<Dictionary>(), depth + 1);
        break;
      case Kind::Uid:
        open(xml::kDict);
        simple(xml::kKey, xml::kUidKey);
        simple(xml::kInteger, std::to_string(item.get_if<Uid>()->value));
        close(xml::kDict);
        break;
    }
  }

  static void check_depth(std::size_t depth) {
    if (depth > kMaxDepth) {
      throw PlistError(fmt::format("Cannot write containers nested deeper than {} levels", kMaxDepth));
    }
  }

  void array(const Array& items, std::size_t depth) {
    check_depth(depth);
    if (items.empty()) return line("<array/>");
    open(xml::kArray);
    for (const Value& item : items) value(item, depth);
    close(xml::kArray);
  }

  void dictionary(const Dictionary& entries, std::size_t depth) {
    check_depth(depth);
    if (entries.empty()) return line("<dict/>");
    open(xml::kDict);
    const std::string* outer = key_;
    for (const auto& [key, item] : entries) {
      key_ = &key;
      escaped(xml::kKey, key, true);
      value(item, depth);
    }
    key_ = outer;
    close(xml::kDict);
  }

  std::string out_;
  std::size_t level_ = 0;
  const std::string* key_ = nullptr;  // the nearest enclosing dictionary key
};

}  // namespace

std::string write_xml(const Value& value) {
  return XmlWriter().finish(value);
}

std::string write_xml_entries(const Dictionary& entries, std::size_t level) {
  return XmlWriter().entries(entries, level);
}

}  // namespace platform::plist
