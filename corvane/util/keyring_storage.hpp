// Sideloading storage in the operating system's credential store: one entry per key, under the
// storage's name as service and the key as user.
#pragma once

#include <memory>
#include <string>

#include "corvane/util/storage.hpp"
#include "platform/credentials/credential_store.hpp"

namespace corvane {

// Texts are kept as the entries' passwords and bytes as their secrets. A failure of the store is
// thrown as a report whose root is the CredentialError, with no context line, so the application
// can tell credential-store failures apart.
class KeyringStorage final : public SideloadStorage {
 public:
  explicit KeyringStorage(std::string name, std::shared_ptr<platform::credentials::CredentialStore> store =
                                                platform::credentials::default_store());

  void store(std::string_view key, std::string_view value) override;
  std::optional<std::string> retrieve(std::string_view key) override;
  void store_data(std::string_view key, std::span<const std::uint8_t> value) override;
  std::optional<std::vector<std::uint8_t>> retrieve_data(std::string_view key) override;
  // Removes the entry; a key that holds nothing is no error.
  void remove(std::string_view key) override;

  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  std::shared_ptr<platform::credentials::CredentialStore> store_;
};

}  // namespace corvane
