/*
 * googletest finds each PrintTo here by argument-dependent lookup on these vornix_shell types and
 * prints its text in failure messages instead of a raw byte dump.
 */
#pragma once

// Readable test failure messages for the shell's plain values.

#include <ostream>

#include "vornix/shell/types.hpp"

namespace vornix_shell {

inline void PrintTo(const PhysicalRect& r, std::ostream* out) {
  *out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

inline void PrintTo(const PhysicalPosition& p, std::ostream* out) {
  *out << "(" << p.x << ", " << p.y << ")";
}

// The "logical" prefix tells logical rectangles apart from physical ones, which print bare.
inline void PrintTo(const LogicalRect& r, std::ostream* out) {
  *out << "logical (" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

inline void PrintTo(const Monitor& m, std::ostream* out) {
  *out << "monitor " << m.name << " bounds ";
  PrintTo(m.bounds, out);
  *out << " work area ";
  PrintTo(m.work_area, out);
  *out << " scale " << m.scale_factor;
}

}  // namespace vornix_shell
