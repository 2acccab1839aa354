#pragma once

// The model configuration: an INI document of named sections holding key = value texts.
// Dialect: blanks around keys and values are dropped; lines starting with ';' or '#' and text
// after " ;" are comments; a repeated section continues the earlier one and a repeated key
// replaces its value. Names are compared exactly.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/enhance/error.hpp"

namespace vornix_enhance {

class IniSection {
 public:
  explicit IniSection(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::optional<std::string_view> find(std::string_view key) const;
  void set(std::string key, std::string value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

class IniConfig {
 public:
  // Parses UTF-8 text; a syntax error names its line.
  static Result<IniConfig> parse(std::string_view text);

  const IniSection* find_section(std::string_view name) const;
  bool empty() const { return sections_.empty(); }

 private:
  IniSection& section(std::string_view name);
  void register_empty_sections(std::string_view text);
  std::vector<IniSection> sections_;
};

// Lookups that the enhancer cannot do without: an absent section or key is a broken invariant of
// the model archive and raises the fatal error naming it.
const IniSection& require_section(const IniConfig& config, std::string_view name);
std::string_view require_key(const IniSection& section, std::string_view key);

}  // namespace vornix_enhance
