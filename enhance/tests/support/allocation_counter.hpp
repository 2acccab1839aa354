#pragma once

// Every test program of this folder counts its heap allocations, so that a test can show that a
// stretch of code makes none.

#include <cstddef>

namespace vornix_enhance::testing {

std::size_t allocation_count();

}  // namespace vornix_enhance::testing
