/*
 * Feeds made-up environments to preferred_languages and compares the list of language tags it
 * returns. The lookup goes to a map, so the real process environment plays no part. The table
 * covers which variable wins, how LANGUAGE combines with the locale, how locale names become tags,
 * and values that name no language.
 */
#include "platform/shell/languages.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

using Environment = std::map<std::string, std::string>;

std::vector<std::string> languages_of(const Environment& environment) {
  // An absent variable yields nullptr, as getenv does, which keeps it distinct from one set to
  // empty text. The returned pointers belong to strings in environment, which must stay unchanged
  // during the call.
  return preferred_languages([&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found != environment.end() ? found->second.c_str() : nullptr;
  });
}

struct Case {
  const char* name;
  Environment environment;
  std::vector<std::string> languages;
};

TEST(PreferredLanguagesTest, FollowsTheLocaleSettings) {
  const std::vector<Case> cases = {
      {"LANG alone", {{"LANG", "de_DE.UTF-8"}}, {"de-de"}},
      {"LC_MESSAGES over LANG", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-fr"}},
      {"LC_ALL over both",
       {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "ar_EG.UTF-8"}},
       {"ar-eg"}},
      {"LANGUAGE's list first, then the locale",
       {{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "de_DE.UTF-8"}},
       {"pt-br", "pt", "en", "de-de"}},
      {"duplicates once", {{"LANGUAGE", "de_DE:de"}, {"LANG", "de_DE.UTF-8"}}, {"de-de", "de"}},
      {"LANGUAGE ignored under the C locale", {{"LANGUAGE", "de"}, {"LC_ALL", "C"}}, {}},
      {"LANGUAGE ignored without any locale", {{"LANGUAGE", "de"}}, {}},
      {"POSIX names no language", {{"LANG", "POSIX"}}, {}},
      {"C.UTF-8 names no language but lets LANGUAGE speak", {{"LANGUAGE", "ja"}, {"LANG", "C.UTF-8"}}, {"ja"}},
      {"modifier and codeset dropped", {{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-rs"}},
      {"empty entries skipped", {{"LANGUAGE", ":es::"}, {"LANG", "es_ES.UTF-8"}}, {"es", "es-es"}},
      {"an empty LC_ALL counts as unset", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-kr"}},
      {"odd names are no language", {{"LANGUAGE", "de DE:x\"y:_de"}, {"LANG", "it_IT"}}, {"it-it"}},
      {"nothing set", {}, {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Comparing whole vectors checks the order of preference as well as the contents.
    EXPECT_EQ(languages_of(each.environment), each.languages);
  }
}

}  // namespace
}  // namespace platform::shell
