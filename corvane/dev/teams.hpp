// Developer teams and the choice of the one team the signed-in session works with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane {

class DeveloperSession;

inline constexpr std::string_view kSideloaderTarget = "corvane::sideload::sideloader";

struct DeveloperTeam {
  std::optional<std::string> name;
  std::string team_id;
  std::optional<std::string> type;
  std::optional<std::string> status;
  friend bool operator==(const DeveloperTeam&, const DeveloperTeam&) = default;
};

// Throws platform::plist::PlistError naming the key ("missing field `teamId`").
DeveloperTeam read_developer_team(const platform::plist::Value& value, std::string where = {});

// Given the account's teams in the reply's order; answers a teamId, or nothing.
using TeamPrompt = std::function<std::optional<std::string>(const std::vector<DeveloperTeam>&)>;

// How one team is chosen among several.
struct TeamSelection {
  enum class Kind { First, PromptOnce, PromptAlways };
  Kind kind = Kind::First;
  TeamPrompt prompt;  // PromptOnce and PromptAlways

  static TeamSelection first() { return {}; }
  static TeamSelection prompt_once(TeamPrompt prompt) { return {Kind::PromptOnce, std::move(prompt)}; }
  static TeamSelection prompt_always(TeamPrompt prompt) { return {Kind::PromptAlways, std::move(prompt)}; }
};

// "first team", "prompting for team (once)", "prompting for team (always)".
std::string_view team_selection_text(const TeamSelection& selection);

// The team of the signed-in session: `chosen` when it holds one (nothing is sent); otherwise one
// chosen from the service's list by `selection`, kept in `chosen` unless the selection prompts
// always. Throws a report ("No developer teams available", "No team selected", ...).
DeveloperTeam select_team(DeveloperSession& session, const TeamSelection& selection,
                          std::optional<DeveloperTeam>& chosen);

}  // namespace corvane
