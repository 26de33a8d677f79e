// A credential store kept in memory, for tests of code that stores credentials.
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/credentials/credential_store.hpp"

namespace platform::credentials {

// Keeps entries in a map for the life of the object, with one mutex taken by each operation.
// Values are handed out as copies, so a caller's result stays valid after the entry is replaced or
// deleted.
class InMemoryStore final : public CredentialStore {
 public:
  std::optional<std::string> get_password(std::string_view service, std::string_view user) override;
  void set_password(std::string_view service, std::string_view user, std::string_view password) override;
  std::optional<std::vector<std::uint8_t>> get_secret(std::string_view service,
                                                      std::string_view user) override;
  void set_secret(std::string_view service, std::string_view user,
                  std::span<const std::uint8_t> secret) override;
  bool delete_entry(std::string_view service, std::string_view user) override;

 private:
  using Value = std::variant<std::string, std::vector<std::uint8_t>>;
  std::mutex mutex_;
  // Keyed by the pair and not by joined text, so ("a", "bc") and ("ab", "c") stay distinct.
  std::map<std::pair<std::string, std::string>, Value> entries_;
};

}  // namespace platform::credentials
