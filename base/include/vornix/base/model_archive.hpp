#pragma once

#include <cstddef>
#include <span>

namespace vornix_base {

// The model archive compiled into the program by the build (a gzip-compressed tar of the three
// networks and their configuration). Valid for the whole life of the process.
std::span<const std::byte> model_archive() noexcept;

}  // namespace vornix_base
