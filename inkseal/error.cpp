/*
 * Builds CodeSignError values and their text forms. Each factory creates an error of one kind,
 * fills the fields that kind uses and then calls render, which formats the display text once and
 * stores it. That is why what() can be noexcept and hand out a pointer into the error itself. The
 * debug and cause texts are instead computed from the same fields on request, and paths go through
 * lossy_path before they enter a message.
 */
#include "inkseal/error.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace inkseal {
namespace {

// Quoted on one line: quotes, backslashes and control characters are escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and a UTF-8 byte of 0x80 or more would then be negative and pass
    // the control character test below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      // Bytes from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 characters whole.
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return platform::text::valid_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) { return platform::text::lossy_utf8(bytes); }

std::string lossy_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string_view kind_name(CodeSignError::Kind kind) {
  using Kind = CodeSignError::Kind;
  // There is no default case, so a compiler with switch warnings enabled can point out a new Kind
  // that has no name. The return after the switch covers values outside the enumerators.
  switch (kind) {
    case Kind::Io:
      return "Io";
    case Kind::Plist:
      return "Plist";
    case Kind::MissingInfoPlist:
      return "MissingInfoPlist";
    case Kind::MissingInfoString:
      return "MissingInfoString";
    case Kind::InvalidBundlePath:
      return "InvalidBundlePath";
    case Kind::Argument:
      return "Argument";
    case Kind::MachO:
      return "MachO";
    case Kind::NeedsCodeSignatureAllocation:
      return "NeedsCodeSignatureAllocation";
    case Kind::UnsupportedEntitlement:
      return "UnsupportedEntitlement";
    case Kind::Cms:
      return "Cms";
    case Kind::ProvisioningProfile:
      return "ProvisioningProfile";
    case Kind::SignatureTooLarge:
      return "SignatureTooLarge";
  }
  return "Unknown";
}

CodeSignError CodeSignError::io(std::filesystem::path path, std::error_code source) {
  CodeSignError error(Kind::Io);
  error.path_ = std::move(path);
  error.source_ = source;
  // Rendering has to come last in each factory: it reads the fields set above, and display_ is not
  // refreshed if they change afterwards.
  error.render();
  return error;
}

CodeSignError CodeSignError::plist(std::string reader_message) {
  CodeSignError error(Kind::Plist);
  // The message is stored without a prefix. render puts "plist error: " in front for display,
  // while cause() returns the bare text.
  error.text_ = std::move(reader_message);
  error.render();
  return error;
}

CodeSignError CodeSignError::missing_info_plist(std::filesystem::path path) {
  CodeSignError error(Kind::MissingInfoPlist);
  error.path_ = std::move(path);
  error.render();
  return error;
}

CodeSignError CodeSignError::missing_info_string(std::string key) {
  CodeSignError error(Kind::MissingInfoString);
  error.text_ = std::move(key);
  error.render();
  return error;
}

CodeSignError CodeSignError::invalid_bundle_path(std::filesystem::path path) {
  CodeSignError error(Kind::InvalidBundlePath);
  error.path_ = std::move(path);
  error.render();
  return error;
}

CodeSignError CodeSignError::argument(std::string text) {
  CodeSignError error(Kind::Argument);
  error.text_ = std::move(text);
  error.render();
  return error;
}

CodeSignError CodeSignError::macho(std::filesystem::path path, std::string message) {
  CodeSignError error(Kind::MachO);
  error.path_ = std::move(path);
  // MachO is the one kind that fills both path_ and text_, so its debug form needs a case of its
  // own.
  error.text_ = std::move(message);
  error.render();
  return error;
}

CodeSignError CodeSignError::needs_code_signature_allocation(std::filesystem::path path,
                                                             std::uint64_t signature_len) {
  CodeSignError error(Kind::NeedsCodeSignatureAllocation);
  error.path_ = std::move(path);
  // first_ is shared: it holds the signature length for this kind and the actual size for
  // SignatureTooLarge. Which accessor is meaningful depends on kind().
  error.first_ = signature_len;
  error.render();
  return error;
}

CodeSignError CodeSignError::unsupported_entitlement(std::string key_path) {
  CodeSignError error(Kind::UnsupportedEntitlement);
  // This is the path built during DER encoding, such as $.groups[1], where $ stands for the
  // outermost dictionary.
  error.text_ = std::move(key_path);
  error.render();
  return error;
}

CodeSignError CodeSignError::cms(std::string text) {
  CodeSignError error(Kind::Cms);
  error.text_ = std::move(text);
  error.render();
  return error;
}

CodeSignError CodeSignError::provisioning_profile(std::string text) {
  CodeSignError error(Kind::ProvisioningProfile);
  error.text_ = std::move(text);
  error.render();
  return error;
}

// Only records the two sizes; comparing them is up to the caller. Both have the same type, so
// swapped arguments would compile and reverse the message. For 20000 and 18000 it reads "CMS
// signature blob is 20000 bytes, exceeding the 18000 byte reservation".
CodeSignError CodeSignError::signature_too_large(std::uint64_t actual, std::uint64_t reserved) {
  CodeSignError error(Kind::SignatureTooLarge);
  error.first_ = actual;
  error.second_ = reserved;
  error.render();
  return error;
}

// Picks the text by kind and reads just the fields that kind's factory set. A new Kind without a
// case here would leave display_ empty, and what() would return an empty string.
void CodeSignError::render() {
  switch (kind_) {
    case Kind::Io:
      display_ = fmt::format("I/O error for {}: {}", lossy_path(path_), source_.message());
      break;
    case Kind::Plist:
      display_ = fmt::format("plist error: {}", text_);
      break;
    case Kind::MissingInfoPlist:
      display_ = fmt::format("bundle is missing Info.plist: {}", lossy_path(path_));
      break;
    case Kind::MissingInfoString:
      display_ = fmt::format("Info.plist is missing string key {}", text_);
      break;
    case Kind::InvalidBundlePath:
      display_ = fmt::format("invalid UTF-8 path inside bundle: {}", lossy_path(path_));
      break;
    case Kind::Argument:
      display_ = fmt::format("argument error: {}", text_);
      break;
    case Kind::MachO:
      display_ = fmt::format("Mach-O error in {}: {}", lossy_path(path_), text_);
      break;
    case Kind::NeedsCodeSignatureAllocation:
      display_ = fmt::format(
          "Mach-O in {} has no safe header padding for a new LC_CODE_SIGNATURE load command; requested "
          "signature reservation is {} bytes",
          lossy_path(path_), first_);
      break;
    case Kind::UnsupportedEntitlement:
      display_ = fmt::format("unsupported entitlement value for key {}", text_);
      break;
    case Kind::Cms:
      display_ = fmt::format("CMS signing error: {}", text_);
      break;
    case Kind::ProvisioningProfile:
      display_ = fmt::format("provisioning profile error: {}", text_);
      break;
    case Kind::SignatureTooLarge:
      display_ =
          fmt::format("CMS signature blob is {} bytes, exceeding the {} byte reservation", first_, second_);
      break;
  }
}

// Kinds with several fields print them by name in braces, and kinds with one value print it in
// parentheses, for example MissingInfoString("CFBundleName"). Strings and paths are quoted and
// escaped, so the result stays on one line; numbers are printed bare.
std::string CodeSignError::debug() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{} {{ path: {}, source: {} }}", name, debug_quoted(lossy_path(path_)),
                         debug_quoted(source_.message()));
    case Kind::MachO:
      return fmt::format("{} {{ path: {}, message: {} }}", name, debug_quoted(lossy_path(path_)),
                         debug_quoted(text_));
    case Kind::NeedsCodeSignatureAllocation:
      return fmt::format("{} {{ path: {}, signature_len: {} }}", name, debug_quoted(lossy_path(path_)),
                         first_);
    case Kind::SignatureTooLarge:
      return fmt::format("{} {{ actual: {}, reserved: {} }}", name, first_, second_);
    case Kind::MissingInfoPlist:
    case Kind::InvalidBundlePath:
      return fmt::format("{}({})", name, debug_quoted(lossy_path(path_)));
    // Covers the kinds whose only data is text_. A new kind that keeps its data in another field
    // needs its own case, or it would print as an empty quoted string.
    default:
      return fmt::format("{}({})", name, debug_quoted(text_));
  }
}

std::string CodeSignError::cause() const {
  if (kind_ == Kind::Io) return source_.message();
  if (kind_ == Kind::Plist) return text_;
  return {};
}

}  // namespace inkseal
