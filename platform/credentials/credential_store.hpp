// The operating system's credential store: entries named by (service, user), each holding either a
// text (password) or bytes (secret). The two forms are kept apart: reading the other form of an
// entry finds nothing, and writing either form replaces the entry's earlier value whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials/error.hpp"

namespace platform::credentials {

// Every operation throws CredentialError on failure; "no entry" is never an error.
// Service and user must be non-empty UTF-8 without NUL characters (CredentialError::Invalid).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's text, or nullopt when it holds no text.
  virtual std::optional<std::string> get_password(std::string_view service, std::string_view user) = 0;
  virtual void set_password(std::string_view service, std::string_view user, std::string_view password) = 0;
  // The entry's bytes, or nullopt when it holds no bytes.
  virtual std::optional<std::vector<std::uint8_t>> get_secret(std::string_view service,
                                                              std::string_view user) = 0;
  virtual void set_secret(std::string_view service, std::string_view user,
                          std::span<const std::uint8_t> secret) = 0;
  // Removes the entry; false when there was none.
  virtual bool delete_entry(std::string_view service, std::string_view user) = 0;
};

// The process's store over the platform's credential service (on Linux the Secret Service).
// Shared by every caller; safe to use from several threads.
std::shared_ptr<CredentialStore> default_store();

// Throws CredentialError::Invalid unless `name` is acceptable as a service or user name.
void check_entry_name(std::string_view name, std::string_view what);

}  // namespace platform::credentials
