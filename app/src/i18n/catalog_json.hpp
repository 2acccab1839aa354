#pragma once

// Reading a catalog's JSON text member by member, in the order written. Shared by the program
// (which only ever sees the compiled-in catalogs) and by the build tool that checks them, so both
// accept exactly the same texts.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::i18n::detail {

using CatalogMembers = std::vector<std::pair<std::string, std::string>>;

// The members of one JSON object whose values are all strings, surrounded by nothing but space,
// tab, line feed and carriage return. Duplicate keys are kept (the build check refuses them).
// The error names what is wrong and, where there is one, the key.
std::expected<CatalogMembers, std::string> read_catalog_members(std::string_view json);

}  // namespace vornix::i18n::detail
