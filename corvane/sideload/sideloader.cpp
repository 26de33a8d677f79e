/*
 * Builds the session object from its parts and decides two things from what it holds: whether app
 * extensions get App IDs of their own, and which team to work with.
 */
#include "corvane/sideload/sideloader.hpp"

namespace corvane {

// chosen_team_ is not set here, so it starts empty.
Sideloader::Sideloader(DeveloperSession session, std::string account_text, std::string machine_name,
                       std::unique_ptr<SideloadStorage> storage, TeamSelection team_selection,
                       MaxCertsBehavior max_certs, ExtensionAppIdsCallback callback, bool extension_app_ids,
                       bool remove_signed_app)
    : session_(std::move(session)),
      account_text_(std::move(account_text)),
      machine_name_(std::move(machine_name)),
      storage_(std::move(storage)),
      team_selection_(std::move(team_selection)),
      max_certs_(std::move(max_certs)),
      callback_(std::move(callback)),
      extension_app_ids_(extension_app_ids),
      remove_signed_app_(remove_signed_app) {}

bool Sideloader::extension_app_ids(const std::vector<std::filesystem::path>& extensions) const {
  return callback_ ? callback_(extensions) : extension_app_ids_;
}

// The qualified name is needed: a plain select_team would find this member, which takes no
// arguments.
DeveloperTeam Sideloader::select_team() {
  return corvane::select_team(session_, team_selection_, chosen_team_);
}

}  // namespace corvane
