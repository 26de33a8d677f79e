// The credential store over the Linux Secret Service (libsecret), e.g. gnome-keyring.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/credentials/credential_store.hpp"

struct _SecretService;  // libsecret's SecretService

namespace platform::credentials {

// Talks to the session bus named by DBUS_SESSION_BUS_ADDRESS, read when it (re)connects. It never
// launches a bus; it uses a Secret Service that is running or that the bus starts on demand (D-Bus
// activation), and bounds every call, the start included, by `timeout`, so without a reachable
// Secret Service each call fails soon with CredentialError::NoStorageAccess.
// Entries carry this program's own schema, so they never mix with other programs' entries.
// Calls are serialised; the object is safe to share between threads.
class SecretServiceStore final : public CredentialStore {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::optional<std::string> get_password(std::string_view service, std::string_view user) override;
  void set_password(std::string_view service, std::string_view user, std::string_view password) override;
  std::optional<std::vector<std::uint8_t>> get_secret(std::string_view service,
                                                      std::string_view user) override;
  void set_secret(std::string_view service, std::string_view user,
                  std::span<const std::uint8_t> secret) override;
  bool delete_entry(std::string_view service, std::string_view user) override;

 private:
  struct Session;
  class Call;

  // The connected service; (re)connects when there is none. Called with mutex_ held.
  ::_SecretService* service(Call& call);
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view service, std::string_view user,
                                                  const char* kind);
  void store(std::string_view service, std::string_view user, const char* kind,
             std::span<const std::uint8_t> value);

  std::mutex mutex_;
  std::unique_ptr<Session> session_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::credentials
