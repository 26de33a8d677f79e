/*
 * Fetches the account's teams and settles on the one to work with. select_team returns the team
 * the caller already holds in chosen, or else calls list_teams and takes the sole entry, the first
 * one or the prompt's answer. The caller owns chosen, which carries the decision from one call to
 * the next.
 */
#include "corvane/dev/teams.hpp"

#include "corvane/dev/developer_session.hpp"
#include "corvane/dev/record_reader.hpp"
#include "platform/log/log.hpp"

namespace corvane {

using platform::report::Report;

DeveloperTeam read_developer_team(const platform::plist::Value& value, std::string where) {
  const RecordReader record(value, std::move(where));
  // Only teamId is required. The values go in by position, so their order must follow the
  // struct's.
  return {record.optional_string("name"), record.string("teamId"), record.optional_string("type"),
          record.optional_string("status")};
}

std::vector<DeveloperTeam> DeveloperSession::list_teams() {
  return with_context("Failed to list developer teams", [&] {
    return developer_request_result(
        developer_action_url("listTeams"), std::nullopt, "teams", [](const platform::plist::Value& value) {
          return RecordReader::read_list<DeveloperTeam>(value, "", read_developer_team);
        });
  });
}

std::string_view team_selection_text(const TeamSelection& selection) {
  switch (selection.kind) {
    case TeamSelection::Kind::First:
      return "first team";
    case TeamSelection::Kind::PromptOnce:
      return "prompting for team (once)";
    case TeamSelection::Kind::PromptAlways:
      return "prompting for team (always)";
  }
  return "first team";
}

DeveloperTeam select_team(DeveloperSession& session, const TeamSelection& selection,
                          std::optional<DeveloperTeam>& chosen) {
  // Comes before the selection is looked at, so a team already held wins even over PromptAlways.
  if (chosen) return *chosen;
  std::vector<DeveloperTeam> teams = session.list_teams();
  if (teams.empty()) throw Report("No developer teams available");
  // Stands as the result for a single team too, in which case the prompt is not called, whatever
  // the selection.
  DeveloperTeam choice = teams.front();
  if (teams.size() > 1) {
    platform::log::info(kSideloaderTarget, "Multiple developer teams found, {} as per configuration",
                        team_selection_text(selection));
    if (selection.kind != TeamSelection::Kind::First) {
      // A selection without a prompt function ends like a prompt that returned nothing: with "No
      // team selected".
      const std::optional<std::string> answer = selection.prompt ? selection.prompt(teams) : std::nullopt;
      if (!answer) throw Report("No team selected");
      const auto match = std::find_if(teams.begin(), teams.end(),
                                      [&](const DeveloperTeam& team) { return team.team_id == *answer; });
      if (match == teams.end()) throw Report(fmt::format("No team found with ID {}", *answer));
      choice = *match;
    }
  }
  // Reached only on success, so a failed choice leaves chosen empty and the next call lists the
  // teams again.
  if (selection.kind != TeamSelection::Kind::PromptAlways) chosen = choice;
  return choice;
}

}  // namespace corvane
