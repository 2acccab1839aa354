#pragma once

// Plain values shared by the shell's interface: errors, geometry, images and monitors.
// Geometry is in physical pixels of the desktop's global space (y grows downwards) unless a
// type says "logical" (device-independent points; physical = logical x scale factor).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornix_shell {

// Every fallible shell call fails with a displayable message.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A status-bar icon's rectangle as a backend reports it: physical pixels or logical points.
// The gtk backend always reports physical pixels.
using IconRect = std::variant<PhysicalRect, LogicalRect>;

// 8-bit RGBA pixels, alpha not premultiplied, rows from the top, width*height*4 bytes.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;     // position and size
  PhysicalRect work_area;  // the part that panels and docks leave free
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

}  // namespace vornix_shell
