/*
 * Turns the locale variables of the environment into language tags. preferred_languages picks one
 * message locale, splits the LANGUAGE list when that locale permits it, and sends each name
 * through language_tag, which yields an empty string for names to skip. The reader is a parameter,
 * so a caller can supply variables other than those of the process.
 */
#include "platform/shell/languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace platform::shell {

namespace {

bool is_c_locale(std::string_view name) {
  return name == "C" || name == "POSIX";
}

// "de_DE.UTF-8@euro" -> "de-de"; "" for the C locale and for names that are no language.
std::string language_tag(std::string_view name) {
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  // Tested after the cuts, so "C.UTF-8" has already become "C" and gives no tag.
  if (name.empty() || is_c_locale(name)) return {};
  std::string tag;
  for (const char c : name) {
    if (c == '_' || c == '-') {
      tag.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      tag.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      tag.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return {};
    }
  }
  if (tag.front() == '-' || tag.back() == '-') return {};
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvironmentReader& environment) {
  // An unset variable reads as empty, so unset and empty ones both fall through to the next.
  const auto read = [&environment](const char* name) -> std::string_view {
    const char* value = environment(name);
    return value != nullptr ? std::string_view{value} : std::string_view{};
  };
  std::string_view locale = read("LC_ALL");
  if (locale.empty()) locale = read("LC_MESSAGES");
  if (locale.empty()) locale = read("LANG");

  std::vector<std::string> languages;
  const auto add = [&languages](std::string_view name) {
    std::string tag = language_tag(name);
    // With LANGUAGE "de:en:de" and LANG "de_DE.UTF-8" the result is de, en, de-de.
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
      languages.push_back(std::move(tag));
  };
  if (!locale.empty() && !is_c_locale(locale)) {
    std::string_view list = read("LANGUAGE");
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      add(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
  }
  add(locale);
  return languages;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages([](const char* name) { return std::getenv(name); });
}

}  // namespace platform::shell
