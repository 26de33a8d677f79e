/*
 * Collects the settings of a Sideloader and moves them into it at the end. Setters and
 * build_sideloader can be called only on an rvalue, and each setter returns the same builder, so
 * calls chain on a temporary without copying. The returned reference must not outlive that
 * temporary.
 */
#include "corvane/sideload/builder.hpp"

#include "corvane/util/keyring_storage.hpp"

namespace corvane {

SideloaderBuilder&& SideloaderBuilder::with_machine_name(std::string name) && {
  machine_name_ = std::move(name);
  return std::move(*this);
}

// A null pointer has the same effect as no call, because build_sideloader tests the pointer
// itself.
SideloaderBuilder&& SideloaderBuilder::with_storage(std::unique_ptr<SideloadStorage> storage) && {
  storage_ = std::move(storage);
  return std::move(*this);
}

SideloaderBuilder&& SideloaderBuilder::with_max_certs_behavior(MaxCertsBehavior behavior) && {
  max_certs_ = std::move(behavior);
  return std::move(*this);
}

SideloaderBuilder&& SideloaderBuilder::with_extra_callback(ExtensionAppIdsCallback callback) && {
  callback_ = std::move(callback);
  return std::move(*this);
}

SideloaderBuilder&& SideloaderBuilder::with_extension_app_ids(bool answer) && {
  extension_app_ids_ = answer;
  return std::move(*this);
}

SideloaderBuilder&& SideloaderBuilder::with_team_selection(TeamSelection selection) && {
  team_selection_ = std::move(selection);
  return std::move(*this);
}

SideloaderBuilder&& SideloaderBuilder::with_remove_signed_app(bool remove) && {
  remove_signed_app_ = remove;
  return std::move(*this);
}

// Empties the builder, so it must not be used for a second Sideloader.
Sideloader SideloaderBuilder::build_sideloader() && {
  // The keyring storage is constructed only when no storage was given.
  std::unique_ptr<SideloadStorage> storage =
      storage_ ? std::move(storage_) : std::make_unique<KeyringStorage>(default_storage_name());
  return Sideloader(std::move(session_), std::move(account_text_),
                    machine_name_ ? std::move(*machine_name_) : default_storage_name(), std::move(storage),
                    team_selection_ ? std::move(*team_selection_) : TeamSelection::first(),
                    max_certs_ ? std::move(*max_certs_) : MaxCertsBehavior::fail(),
                    callback_ ? std::move(*callback_) : ExtensionAppIdsCallback{}, extension_app_ids_,
                    remove_signed_app_);
}

}  // namespace corvane
