/*
 * Builds the script that defines window.__VORNIX__. Platform, language and virtualMic are quoted
 * as script strings, while messages is inserted as written, so it must already be a valid script
 * expression.
 */
#include "vornix/startup/page_script.hpp"

#include "vornix/base/escape.hpp"

namespace vornix::startup {

using vornix_base::quote_script_string;

std::string page_script(std::string_view platform, std::string_view language,
                        std::string_view virtual_mic, std::string_view messages) {
  std::string script = "window.__VORNIX__ = { platform: ";
  script += quote_script_string(platform);
  script += ", language: ";
  script += quote_script_string(language);
  script += ", virtualMic: ";
  script += quote_script_string(virtual_mic);
  script += ", messages: ";
  script += messages;
  script += " };";
  return script;
}

}  // namespace vornix::startup
