/*
 * Builds the user's language tags from the environment: each non-empty entry of the
 * colon-separated LANGUAGE list in order, then the first set and non-empty value of LC_ALL,
 * LC_MESSAGES or LANG.
 */
#include "preferred_languages.hpp"

#include <cstdlib>
#include <string_view>

namespace vornix::i18n::detail {

std::vector<std::string> preferred_languages() {
  // gettext's order: the LANGUAGE list, then the locale of messages.
  std::vector<std::string> tags;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Empty entries are skipped, so "de::fr:" yields "de" then "fr"; with npos as the length,
      // substr takes the last entry whole.
      if (colon != 0) tags.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      tags.emplace_back(value);
      break;
    }
  }
  return tags;
}

}  // namespace vornix::i18n::detail
