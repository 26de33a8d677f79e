// The user's languages as the web view should announce them to the page.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::shell {

// Reads one environment variable; null when it is not set.
using EnvironmentReader = std::function<const char*(const char* name)>;

// The languages of the user's locale settings, most wanted first, as lower-case language tags
// ("de-de", "pt-br", "en"): LANGUAGE's list, then the message locale (LC_ALL, else LC_MESSAGES,
// else LANG). As with gettext, LANGUAGE counts only when the message locale is not "C" or
// "POSIX". Codesets and modifiers are dropped; "C" and "POSIX" give no language. Empty when
// nothing names a language.
std::vector<std::string> preferred_languages(const EnvironmentReader& environment);

// The same for this process's environment.
std::vector<std::string> preferred_languages();

}  // namespace platform::shell
