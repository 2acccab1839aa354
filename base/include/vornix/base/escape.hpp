#pragma once

// Text written inside other text: a JSON string, a string literal of page script. Pure
// functions, any thread.

#include <string>
#include <string_view>

namespace vornix_base {

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r for those control
// characters, \u00xx (lower-case hex) for the other characters below U+0020, every other byte
// (slash and non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view text);

// `text` as a double-quoted script string: backslash and double quote preceded by a backslash;
// tab, carriage return, line feed and NUL as \t \r \n \x00 (never \0, which a following digit
// would turn into an octal escape); other control characters and
// characters that do not print as \u{<hex>}; everything else (accented letters included) as it
// is. Bytes that are not UTF-8 are written as \u{fffd}.
std::string quote_script_string(std::string_view text);

}  // namespace vornix_base
