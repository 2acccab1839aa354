#pragma once

// A test program that calls `allocation_count` counts every heap allocation made through
// operator new (linking the counter replaces the program's global allocation functions), so
// that a test can show that a stretch of code makes none.

#include <cstddef>

namespace vornix_test {

std::size_t allocation_count();

}  // namespace vornix_test
