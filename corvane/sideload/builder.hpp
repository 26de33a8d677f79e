// The builder of a Sideloader: a plain value whose settings fall back to the library's defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/sideload/sideloader.hpp"

namespace corvane {

class SideloaderBuilder {
 public:
  SideloaderBuilder(DeveloperSession session, std::string account_text)
      : session_(std::move(session)), account_text_(std::move(account_text)) {}

  // Each setter replaces (and releases) an earlier value; the last call wins.
  SideloaderBuilder&& with_machine_name(std::string name) &&;
  SideloaderBuilder&& with_storage(std::unique_ptr<SideloadStorage> storage) &&;
  SideloaderBuilder&& with_max_certs_behavior(MaxCertsBehavior behavior) &&;
  // Sets the optional callback object, to an object or to none (an empty function).
  SideloaderBuilder&& with_extra_callback(ExtensionAppIdsCallback callback) &&;
  // The fixed answer on app extensions' App IDs when no callback object is set (default yes).
  SideloaderBuilder&& with_extension_app_ids(bool answer) &&;
  SideloaderBuilder&& with_team_selection(TeamSelection selection) &&;
  SideloaderBuilder&& with_remove_signed_app(bool remove) &&;

  // First team, Fail at the certificate limit, machine name "corvane", a KeyringStorage named
  // "corvane", no callback object, App IDs for extensions and removal after install, where
  // nothing else was set.
  Sideloader build_sideloader() &&;

 private:
  std::optional<ExtensionAppIdsCallback> callback_;
  bool extension_app_ids_ = true;
  std::optional<TeamSelection> team_selection_;
  std::optional<MaxCertsBehavior> max_certs_;
  DeveloperSession session_;
  std::string account_text_;
  std::optional<std::string> machine_name_;
  std::unique_ptr<SideloadStorage> storage_;
  bool remove_signed_app_ = true;
};

inline SideloaderBuilder new_sideloader_builder(DeveloperSession session, std::string account_text) {
  return SideloaderBuilder(std::move(session), std::move(account_text));
}

}  // namespace corvane
