/*
 * Implements the store's calls on one map shared by the threads that use the object. A call first
 * checks and copies the two names, then takes the mutex, then does a single map operation, so a
 * refused name throws before anything is locked or changed. A key holds one variant, either text
 * or bytes, which keeps the two forms apart and lets one write displace the other.
 */
#include "platform/credentials/in_memory_store.hpp"

namespace platform::credentials {

namespace {

std::pair<std::string, std::string> entry_key(std::string_view service, std::string_view user) {
  check_entry_name(service, "service");
  check_entry_name(user, "user");
  return {std::string(service), std::string(user)};
}

}  // namespace

std::optional<std::string> InMemoryStore::get_password(std::string_view service, std::string_view user) {
  const auto key = entry_key(service, user);
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // An entry holding bytes is reported like a missing one.
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

void InMemoryStore::set_password(std::string_view service, std::string_view user, std::string_view password) {
  auto key = entry_key(service, user);
  std::lock_guard guard(mutex_);
  // Replaces the whole variant, so bytes stored earlier under this key go too.
  entries_.insert_or_assign(std::move(key), Value{std::string(password)});
}

std::optional<std::vector<std::uint8_t>> InMemoryStore::get_secret(std::string_view service,
                                                                   std::string_view user) {
  const auto key = entry_key(service, user);
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&found->second)) return *bytes;
  return std::nullopt;
}

void InMemoryStore::set_secret(std::string_view service, std::string_view user,
                               std::span<const std::uint8_t> secret) {
  auto key = entry_key(service, user);
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign(std::move(key), Value{std::vector<std::uint8_t>(secret.begin(), secret.end())});
}

bool InMemoryStore::delete_entry(std::string_view service, std::string_view user) {
  const auto key = entry_key(service, user);
  std::lock_guard guard(mutex_);
  return entries_.erase(key) > 0;
}

}  // namespace platform::credentials
