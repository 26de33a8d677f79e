// The signed-in sideloading session: what the developer-services commands and the install
// pipeline need to act for the signed-in Apple ID. Built once per sign-in by SideloaderBuilder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/teams.hpp"
#include "corvane/sideload/application.hpp"
#include "corvane/util/storage.hpp"
#include "tethra/provider.hpp"

namespace corvane {

// Given the team's certificates when the team holds its maximum number: the serial numbers to
// revoke, or nothing (none chosen). Throws a report when it cannot ask. May block its caller.
using MaxCertsCallback =
    std::function<std::optional<std::vector<std::string>>(std::vector<DevelopmentCertificate>)>;

// What the certificate step does when the team holds its maximum number of certificates.
// The install pipeline knows the same three values as Revoke, Error and Prompt.
struct MaxCertsBehavior {
  enum class Kind { RevokeAutomatically, Fail, Ask, Revoke = RevokeAutomatically, Error = Fail, Prompt = Ask };
  Kind kind = Kind::Fail;
  MaxCertsCallback callback;  // Ask only

  static MaxCertsBehavior revoke_automatically() { return {Kind::RevokeAutomatically, {}}; }
  static MaxCertsBehavior fail() { return {Kind::Fail, {}}; }
  static MaxCertsBehavior ask(MaxCertsCallback callback) { return {Kind::Ask, std::move(callback)}; }
};

// The optional callback object of a Sideloader: given the folders of the main bundle's app
// extensions, it answers whether each gets an App ID and a profile of its own. Throws a report
// when it cannot answer. The program builds its session without one.
using ExtensionAppIdsCallback = std::function<bool(const std::vector<std::filesystem::path>& extensions)>;

class Sideloader {
 public:
  Sideloader(DeveloperSession session, std::string account_text, std::string machine_name,
             std::unique_ptr<SideloadStorage> storage, TeamSelection team_selection,
             MaxCertsBehavior max_certs, ExtensionAppIdsCallback callback, bool extension_app_ids,
             bool remove_signed_app);
  Sideloader(Sideloader&&) noexcept = default;
  Sideloader& operator=(Sideloader&&) noexcept = default;

  DeveloperSession& developer_session() noexcept { return session_; }
  // The Apple ID as typed at sign-in.
  const std::string& account_text() const noexcept { return account_text_; }
  const std::string& machine_name() const noexcept { return machine_name_; }
  SideloadStorage& storage() noexcept { return *storage_; }
  const TeamSelection& team_selection() const noexcept { return team_selection_; }
  const MaxCertsBehavior& max_certs_behavior() const noexcept { return max_certs_; }
  // The optional callback object; empty when none was set.
  const ExtensionAppIdsCallback& callback() const noexcept { return callback_; }
  // Whether the app extensions in `extensions` get App IDs of their own: the callback's answer
  // when there is one, else the fixed answer (yes unless the builder set it). Throws its report.
  bool extension_app_ids(const std::vector<std::filesystem::path>& extensions) const;
  // True when the install step removes the temporary signed app afterwards.
  bool remove_signed_app() const noexcept { return remove_signed_app_; }

  // The team chosen earlier, kept for the session's life; empty until the first choice.
  const std::optional<DeveloperTeam>& chosen_team() const noexcept { return chosen_team_; }
  // The developer team to work with: the kept one, or one chosen now by the team selection
  // (and kept unless it prompts every time). Throws the choice's report.
  DeveloperTeam select_team();

  // Signs the package for the team and installs it on the phone (corvane/sideload/sign.hpp).
  // Throws platform::report::Report; nothing of the package is left on this computer.
  sideload::InstalledApp install_app(const tethra::DeviceProvider& provider,
                                                  const std::filesystem::path& package,
                                                  const std::function<void(float)>& progress,
                                                  std::span<const std::uint8_t> pairing_file,
                                                  bool increased_memory_limit);

 private:
  DeveloperSession session_;
  std::string account_text_;
  std::string machine_name_;
  std::unique_ptr<SideloadStorage> storage_;
  TeamSelection team_selection_;
  MaxCertsBehavior max_certs_;
  ExtensionAppIdsCallback callback_;
  bool extension_app_ids_;
  bool remove_signed_app_;
  std::optional<DeveloperTeam> chosen_team_;
};

}  // namespace corvane
