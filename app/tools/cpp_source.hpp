#pragma once

// What every generator of vornix_embed shares: its inputs' bytes as text, and C++ source for
// literals and byte arrays.

#include <string>
#include <string_view>

#include "embed.hpp"

namespace vornix::embed {

std::string_view as_text(const Bytes& bytes);

// A C++ string literal for a short text (keys, hash sources, catalog codes).
std::string cpp_literal(std::string_view text);

// An array definition holding `bytes`, 20 numbers a line.
std::string byte_array(std::string_view name, std::string_view bytes);

}  // namespace vornix::embed
