/*
 * Exposes bytes linked into the program as a span that runs from the begin symbol up to, but not
 * including, the end symbol.
 */
#include "vornix/base/model_archive.hpp"

extern "C" const unsigned char vornix_model_archive_begin[];
extern "C" const unsigned char vornix_model_archive_end[];

namespace vornix_base {

std::span<const std::byte> model_archive() noexcept {
  const auto* begin = reinterpret_cast<const std::byte*>(vornix_model_archive_begin);
  const auto* end = reinterpret_cast<const std::byte*>(vornix_model_archive_end);
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace vornix_base
