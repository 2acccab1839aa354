#pragma once

// Values of the "default" metadata, which keeps the user's chosen devices as JSON objects such as
// {"name": "alsa_output.usb"}.

#include <cstdio>
#include <string>
#include <string_view>

namespace vornix_host::pipewire {

// `text` as a JSON string: a device's name may hold quotes, backslashes and control characters,
// and the value goes into the user's settings, which the session manager parses.
inline std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

// The metadata value that names the device `name`.
inline std::string named_value(std::string_view name) {
  return "{\"name\":" + json_string(name) + "}";
}

}  // namespace vornix_host::pipewire
