#pragma once

#include <string>
#include <string_view>

namespace vornix_enhance {

bool is_valid_utf8(std::string_view text);
// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace vornix_enhance
