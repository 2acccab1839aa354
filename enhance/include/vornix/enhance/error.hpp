#pragma once

// Failures of the enhancement core that callers must handle. An error carries its outermost
// message (what the caller shows) and keeps the messages beneath it, outermost first, so that a
// step can put its own context in front without losing the cause.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vornix_enhance {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message: the error's display text.
  const std::string& message() const { return message_; }
  // The messages beneath, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The whole chain, "outer: inner: ...".
  std::string describe() const;

  // This error beneath a new outermost message.
  Error context(std::string outer) &&;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace vornix_enhance
