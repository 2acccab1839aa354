#pragma once

// The page's start-up script: one line that sets `window.__VORNIX__` to
// `{ platform, language, virtualMic, messages }` before the page's own scripts run. Pure
// functions, any thread.

#include <string>
#include <string_view>

namespace vornix::startup {

// The whole script for `platform` (the word native texts and the page share), its texts quoted
// by `vornix_base::quote_script_string`. `messages` is the chosen catalog's JSON text, inserted
// unquoted so that it reads as an object literal.
std::string page_script(std::string_view platform, std::string_view language,
                        std::string_view virtual_mic, std::string_view messages);

}  // namespace vornix::startup
