// The credential store's error. "No entry" is not an error: lookups answer an empty optional.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::credentials {

class CredentialError : public std::runtime_error {
 public:
  enum class Kind {
    NoStorageAccess,  // no credential store reachable (no Secret Service, locked, refused)
    PlatformFailure,  // the store answered with an error
    BadEncoding,      // a stored text is not valid UTF-8
    Invalid,          // a service or user name the store does not accept
  };
  CredentialError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace platform::credentials
