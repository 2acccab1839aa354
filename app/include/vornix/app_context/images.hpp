#pragma once

// The images compiled into the program, drawn by scripts/make-icons.py:
// - TRAY_ICON_OFF, TRAY_ICON_ON: the status-bar images as PNG files (40 x 36 RGBA, black pixels
//   drawn with alpha only, for use as template images): four rounded level bars and a ring while
//   cleaning is off, a filled dot while it is on;
// - WINDOW_ICON: the application's mark at 32 x 32 (app/icons/32x32.png), decoded when the
//   program is built.
// All are read-only static data, usable from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornix::app_context {

// 8 bits a channel in the order red, green, blue, alpha, alpha not premultiplied, rows from the
// top, no padding: width * height * 4 bytes.
struct RgbaView {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // same layout as RgbaView
};

extern const std::span<const std::uint8_t> TRAY_ICON_OFF;
extern const std::span<const std::uint8_t> TRAY_ICON_ON;
extern const RgbaView WINDOW_ICON;

// Decodes a PNG file into 8-bit RGBA pixels (converting other pixel layouts); the error says why
// the bytes are not a PNG image it can read.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace vornix::app_context
