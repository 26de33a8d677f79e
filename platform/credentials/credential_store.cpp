#include "platform/credentials/credential_store.hpp"

#include "platform/text/utf8.hpp"

namespace platform::credentials {

void check_entry_name(std::string_view name, std::string_view what) {
  // The Secret Service keeps names as D-Bus strings, which are UTF-8 and cannot hold NUL.
  if (name.empty())
    throw CredentialError(CredentialError::Kind::Invalid, std::string(what) + " name is empty");
  if (name.find('\0') != std::string_view::npos || !text::valid_utf8(name))
    throw CredentialError(CredentialError::Kind::Invalid,
                          std::string(what) + " name is not valid UTF-8 text");
}

}  // namespace platform::credentials
