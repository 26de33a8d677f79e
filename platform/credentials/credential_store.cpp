#include "platform/credentials/credential_store.hpp"

namespace platform::credentials {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (length > text.size() - index) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      const auto next = static_cast<unsigned char>(text[index + offset]);
      if (next < (offset == 1 ? low : 0x80) || next > (offset == 1 ? high : 0xBF)) return false;
    }
    index += length;
  }
  return true;
}

}  // namespace

void check_entry_name(std::string_view name, std::string_view what) {
  // The Secret Service keeps names as D-Bus strings, which are UTF-8 and cannot hold NUL.
  if (name.empty())
    throw CredentialError(CredentialError::Kind::Invalid, std::string(what) + " name is empty");
  if (name.find('\0') != std::string_view::npos || !valid_utf8(name))
    throw CredentialError(CredentialError::Kind::Invalid,
                          std::string(what) + " name is not valid UTF-8 text");
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8(text);
}

}  // namespace platform::credentials
