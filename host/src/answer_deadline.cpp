/*
 * Builds the message for a server that missed the answer deadline, and recognises such messages by
 * the fixed text in its middle.
 */
#include "vornix/host/answer_deadline.hpp"

namespace vornix_host {

namespace {

constexpr std::string_view kDidNotAnswer = " did not answer within ";

}  // namespace

std::string no_answer_in_time(std::string_view who) {
  static_assert(kAnswerDeadline.count() % 1000 == 0, "the deadline is said in whole seconds");
  return std::string(who) + std::string(kDidNotAnswer) +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswerDeadline).count()) +
         " s";
}

bool is_no_answer_in_time(std::string_view text) {
  // Matches anywhere, so a prefixed message still counts.
  return text.find(kDidNotAnswer) != std::string_view::npos;
}

}  // namespace vornix_host
