#pragma once

// The page's start-up script: one line that sets `window.__VORNIX__` to
// `{ platform, language, virtualMic, messages }` before the page's own scripts run. Pure
// functions, any thread.

#include <string>
#include <string_view>

namespace vornix::startup {

// `text` as a double-quoted script string: backslash and double quote preceded by a backslash;
// tab, carriage return, line feed and NUL as \t \r \n \0; other control characters and
// characters that do not print as \u{<hex>}; everything else (accented letters included) as it
// is. Bytes that are not UTF-8 are written as \u{fffd}.
std::string quote_script_string(std::string_view text);

// The whole script for `platform` (the word native texts and the page share). `messages` is the
// chosen catalog's JSON text, inserted unquoted so that it reads as an object literal.
std::string page_script(std::string_view platform, std::string_view language,
                        std::string_view virtual_mic, std::string_view messages);

}  // namespace vornix::startup
