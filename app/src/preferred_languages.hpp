#pragma once

#include <string>
#include <vector>

namespace vornix::i18n::detail {

// The user's preferred languages, most preferred first.
std::vector<std::string> preferred_languages();

}  // namespace vornix::i18n::detail
