/*
 * Parses INI text with the inih parser into an ordered list of named sections, each an ordered
 * list of key/value pairs. Lookups either return nothing or end the call through
 * vornix_base::fatal. parse() first scans header lines so that sections without keys still exist.
 * It then lets the parser report each key through a callback that finds or creates the section and
 * sets the key. Lookups are linear searches by name, and set() overwrites a key already present,
 * so a key repeated in the text keeps its last value.
 */
#include "vornix/enhance/ini_config.hpp"

#include <fmt/format.h>
#include <ini.h>

#include <algorithm>
#include <string>

#include "vornix/base/fatal.hpp"

namespace vornix_enhance {

// Linear search for the first entry with this key; the returned view points into the stored value,
// so it must not be kept past a later set() on this section.
std::optional<std::string_view> IniSection::find(std::string_view key) const {
  const auto found = std::ranges::find(entries_, key, &std::pair<std::string, std::string>::first);
  if (found == entries_.end()) return std::nullopt;
  return std::string_view(found->second);
}

// An existing key keeps its position and takes the new value; a new key goes to the end, so
// entries stay in first-seen order.
void IniSection::set(std::string key, std::string value) {
  const auto found = std::ranges::find(entries_, key, &std::pair<std::string, std::string>::first);
  if (found != entries_.end()) {
    found->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

// Returns nullptr when the section is absent; callers that need it use require_section().
const IniSection* IniConfig::find_section(std::string_view name) const {
  const auto found = std::ranges::find(sections_, name, &IniSection::name);
  return found == sections_.end() ? nullptr : &*found;
}

// Finds the section or appends an empty one with this name, so repeated headers in the text merge
// into one section.
IniSection& IniConfig::section(std::string_view name) {
  const auto found = std::ranges::find(sections_, name, &IniSection::name);
  if (found != sections_.end()) return *found;
  return sections_.emplace_back(std::string(name));
}

// The parser reports keys only, so a section without keys would vanish; headers at the start of
// a line are registered first (the parser still decides whether the text is valid).
void IniConfig::register_empty_sections(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // On a last line without a trailing newline, end is npos, so the whole rest is the line and
    // text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only a '[' in the very first column counts here; every other line is left to the parser.
    if (!line.starts_with('[')) continue;
    const std::size_t close = line.find(']');
    // The name is everything between '[' and the first ']', kept untrimmed: "[df]" registers "df",
    // and a line with no ']' registers nothing.
    if (close != std::string_view::npos) section(line.substr(1, close - 1));
  }
}

Result<IniConfig> IniConfig::parse(std::string_view text) {
  // The parser reads up to a NUL byte; one inside the text would silently cut it short.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in configuration text");
  // ini_parse_string needs a NUL-terminated string, which a string_view need not be.
  const std::string terminated(text);
  IniConfig config;
  // Because the scan runs first, the sections it finds come in the order of their headers in the
  // text.
  config.register_empty_sections(text);
  const auto on_entry = [](void* user, const char* section, const char* key,
                           const char* value) -> int {
    // The key is set in the named section, which is created here if the scan missed its header;
    // returning nonzero tells the parser to go on.
    static_cast<IniConfig*>(user)->section(section).set(key, value);
    return 1;
  };
  const int status = ini_parse_string(terminated.c_str(), on_entry, &config);
  if (status > 0) return fail(fmt::format("syntax error on line {}", status));
  if (status < 0) return fail("configuration parser could not run");
  return config;
}

const IniSection& require_section(const IniConfig& config, std::string_view name) {
  const IniSection* section = config.find_section(name);
  if (section == nullptr) {
    // A missing section is not returned as an error: fatal ends the call, and the enhancer tests
    // catch it as vornix_base::FatalError.
    vornix_base::fatal(fmt::format("model configuration has no section [{}]", name));
  }
  return *section;
}

std::string_view require_key(const IniSection& section, std::string_view key) {
  const auto value = section.find(key);
  if (!value) {
    // Same rule for a key missing from a section that exists; the message names both the key and
    // the section.
    vornix_base::fatal(
        fmt::format("model configuration has no key `{}` in section [{}]", key, section.name()));
  }
  return *value;
}

}  // namespace vornix_enhance
