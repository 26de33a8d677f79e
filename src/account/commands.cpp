#include "src/account/commands.hpp"

#include <exception>
#include <memory>

#include "platform/log/log.hpp"
#include "platform/shell/store.hpp"
#include "src/account/login.hpp"
#include "src/lib/app_error.hpp"
#include "src/secure_storage.hpp"

namespace palomire {
namespace {

using Json = nlohmann::ordered_json;
using platform::credentials::CredentialError;

std::shared_ptr<platform::shell::KeyValueStore> data_store() {
  try {
    return platform::shell::app_store(kDataStore);
  } catch (const std::exception& error) {
    throw AppError::misc(std::string("Failed to get store: ") + error.what());
  }
}

Json saved_ids(platform::shell::KeyValueStore& store) {
  const std::optional<Json> ids = store.get(kSavedIdsKey);
  if (!ids || !ids->is_array()) return Json::array();
  return *ids;
}

void save_ids(platform::shell::KeyValueStore& store, Json ids) {
  store.set(kSavedIdsKey, std::move(ids));
  try {
    store.save();
  } catch (const std::exception& error) {
    throw AppError::misc(std::string("Failed to get store: ") + error.what());
  }
}

// The credential store accepts the entry's name (service, user), or the first text explains.
void check_entry(std::string_view user, std::string_view failure) {
  try {
    platform::credentials::check_entry_name(kKeyringServiceName, "service");
    platform::credentials::check_entry_name(user, "user");
  } catch (const CredentialError& error) {
    throw AppError::keyring_with_message(std::string(failure), error.what());
  }
}

}  // namespace

void login_new(const platform::shell::AppHandle& app, SideloaderState& state, const std::string& email,
               const std::string& password, const std::string& anisette_server, bool save,
               platform::credentials::CredentialStore& store) {
  std::shared_ptr<corvane::Sideloader> session = account_login(app, email, password, anisette_server);
  // The session is stored and the credentials saved under one hold of the state's lock.
  state.update([&](std::shared_ptr<corvane::Sideloader>& stored) {
    stored = std::move(session);
    if (!save) return;
    check_entry(email, "Failed to create entry for credentials");
    try {
      store.set_password(kKeyringServiceName, email, password);
    } catch (const CredentialError& error) {
      throw AppError::keyring_with_message("Failed to save credentials", error.what());
    }
    const auto ids_store = data_store();
    Json ids = saved_ids(*ids_store);
    bool listed = false;
    for (const Json& id : ids) listed = listed || (id.is_string() && id.get<std::string>() == email);
    if (!listed) ids.push_back(email);
    save_ids(*ids_store, std::move(ids));
  });
}

void login_stored(const platform::shell::AppHandle& app, const std::string& email, const std::string& anisette_server,
                  SideloaderState& state, platform::credentials::CredentialStore& store) {
  check_entry(email, "Failed to create keyring entry for credentials");
  std::optional<std::string> password;
  try {
    password = store.get_password(kKeyringServiceName, email);
  } catch (const CredentialError& error) {
    throw AppError::keyring_with_message("Failed to get credentials", error.what());
  }
  if (!password) throw AppError::keyring_with_message("Failed to get credentials", std::string(kNoEntryText));
  state.store(account_login(app, email, *password, anisette_server));
}

std::optional<std::string> logged_in_as(SideloaderState& state) {
  return stored_account_text(state);
}

void invalidate_account(SideloaderState& state) {
  state.clear();
}

void delete_account(const std::string& email, platform::credentials::CredentialStore& store) {
  const auto ids_store = data_store();
  Json kept = Json::array();
  for (Json& id : saved_ids(*ids_store))
    if (!(id.is_string() && id.get<std::string>() == email)) kept.push_back(std::move(id));
  save_ids(*ids_store, std::move(kept));
  check_entry(email, "Failed to create keyring entry for credentials");
  bool removed = false;
  try {
    removed = store.delete_entry(kKeyringServiceName, email);
  } catch (const CredentialError& error) {
    throw AppError::keyring_with_message("Failed to delete credentials", error.what());
  }
  if (!removed) throw AppError::keyring_with_message("Failed to delete credentials", std::string(kNoEntryText));
}

bool reset_anisette_state(platform::credentials::CredentialStore& store) {
  check_entry(kAnisetteStateEntry, "Failed to create keyring entry for anisette");
  bool removed = false;
  try {
    removed = store.delete_entry(kKeyringServiceName, kAnisetteStateEntry);
  } catch (const CredentialError& error) {
    throw AppError::keyring_with_message("Failed to delete anisette state", error.what());
  }
  platform::log::debug(kAccountTarget, "{}",
                       removed ? "Anisette state deleted from keyring."
                               : "No existing anisette state found in keyring, nothing to delete.");
  return removed;
}

}  // namespace palomire
