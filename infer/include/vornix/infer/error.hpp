#pragma once

#include <expected>
#include <string>

namespace vornix_infer {

// What went wrong, as one line of text. A step that adds context puts it in front
// ("node conv1: kernel shape [1,2] does not fit input [1,1,S,32]").
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace vornix_infer
