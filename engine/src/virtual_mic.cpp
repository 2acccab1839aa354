#include "vornix/engine/virtual_mic.hpp"

#include <array>
#include <string>

namespace vornix_engine::virtual_mic {

namespace {

constexpr std::array<std::string_view, 3> kVirtualWords{"blackhole", "cable", "vornix"};

// UTF-8 of the two characters outside ASCII whose full lower-case mapping holds an ASCII letter:
// KELVIN SIGN lowers to "k", LATIN CAPITAL LETTER I WITH DOT ABOVE to "i" with a combining dot.
// Every other character lowers to something without ASCII bytes, so it can neither form nor
// break one of the (ASCII) words and may stay as it is.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";
constexpr std::string_view kIWithCombiningDot = "i\xCC\x87";

std::string lower_case(std::string_view name) {
  std::string lowered;
  lowered.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const std::string_view rest = name.substr(at);
    if (rest.starts_with(kKelvinSign)) {
      lowered += 'k';
      at += kKelvinSign.size();
    } else if (rest.starts_with(kCapitalIWithDot)) {
      lowered += kIWithCombiningDot;
      at += kCapitalIWithDot.size();
    } else {
      const char c = name[at++];
      lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return lowered;
}

}  // namespace

bool is_virtual_input(std::string_view name) {
  const std::string lowered = lower_case(name);
  for (std::string_view word : kVirtualWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vornix_engine::virtual_mic
