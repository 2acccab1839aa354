/*
 * Errors carry a headline and a list of causes; context("z") on "x" moves "x" into the causes, and
 * describe() then gives "z: x".
 */
#include "vornix/enhance/error.hpp"

namespace vornix_enhance {

std::string Error::describe() const {
  std::string text = message_;
  for (const std::string& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

Error Error::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

}  // namespace vornix_enhance
