// The one error of the code-signing library: twelve variants with fixed display texts.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace inkseal {

class CodeSignError : public std::exception {
 public:
  enum class Kind {
    Io,
    Plist,
    MissingInfoPlist,
    MissingInfoString,
    InvalidBundlePath,
    Argument,
    MachO,
    NeedsCodeSignatureAllocation,
    UnsupportedEntitlement,
    Cms,
    ProvisioningProfile,
    SignatureTooLarge,
  };

  static CodeSignError io(std::filesystem::path path, std::error_code source);
  static CodeSignError plist(std::string reader_message);
  static CodeSignError missing_info_plist(std::filesystem::path path);
  static CodeSignError missing_info_string(std::string key);
  static CodeSignError invalid_bundle_path(std::filesystem::path path);
  static CodeSignError argument(std::string text);
  static CodeSignError macho(std::filesystem::path path, std::string message);
  static CodeSignError needs_code_signature_allocation(std::filesystem::path path,
                                                       std::uint64_t signature_len);
  static CodeSignError unsupported_entitlement(std::string key_path);
  static CodeSignError cms(std::string text);
  static CodeSignError provisioning_profile(std::string text);
  static CodeSignError signature_too_large(std::uint64_t actual, std::uint64_t reserved);

  Kind kind() const noexcept { return kind_; }
  // The display text (what users see).
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // The variant and its fields, e.g. MachO { path: "a", message: "b" }.
  std::string debug() const;
  // The text of the cause: the OS error of Io, the reader's error of Plist; empty otherwise.
  std::string cause() const;

  // Field access; a field the variant does not have is empty or zero.
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::error_code& io_source() const noexcept { return source_; }
  // The text value of the one-value variants, or the message of MachO.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t signature_len() const noexcept { return first_; }
  std::uint64_t actual() const noexcept { return first_; }
  std::uint64_t reserved() const noexcept { return second_; }

 private:
  explicit CodeSignError(Kind kind) : kind_(kind) {}
  void render();

  Kind kind_;
  std::filesystem::path path_;
  std::error_code source_;
  std::string text_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string display_;
};

std::string_view kind_name(CodeSignError::Kind kind);

// The path as text, with byte sequences that are not UTF-8 shown as U+FFFD.
std::string lossy_path(const std::filesystem::path& path);
// The bytes as text, with sequences that are not UTF-8 shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace inkseal
