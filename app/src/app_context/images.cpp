/*
 * Decodes a PNG held in memory into 8-bit RGBA pixels through libpng's simplified API. When the
 * header or the pixel data cannot be read, it returns a reason that carries libpng's own message.
 */
#include "vornix/app_context/images.hpp"

#include <png.h>

#include <memory>

namespace vornix::app_context {

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // png_image_free releases what libpng allocated, also after a failed step.
  const auto release = [](png_image* p) { png_image_free(p); };
  std::unique_ptr<png_image, decltype(release)> guard(&image, release);
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return std::unexpected(std::string("not a readable PNG image: ") + image.message);
  }
  // Setting the format after begin_read makes libpng convert whatever the file stores into four
  // bytes per pixel. PNG_IMAGE_SIZE is then width × height × 4.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage decoded{.width = image.width, .height = image.height, .rgba = {}};
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 uses the packed stride that follows from the width and the format.
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    return std::unexpected(std::string("the PNG image's data cannot be decoded: ") + image.message);
  }
  return decoded;
}

}  // namespace vornix::app_context
