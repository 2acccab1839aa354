#pragma once

// How long a sound server may take to answer before it counts as not answering. A frozen daemon
// (stopped, or a socket-activated unit whose service keeps failing) accepts connections and never
// replies; no call of either backend waits on it longer than this, once per question, and the
// choice of backend at start asks each kind of server at the same time.

#include <chrono>
#include <string>
#include <string_view>

namespace vornix_host {

inline constexpr std::chrono::milliseconds kAnswerDeadline{2000};

// "<who> did not answer within 2 s", the text of a server that missed the deadline.
std::string no_answer_in_time(std::string_view who);
// Whether `text` is such a text.
bool is_no_answer_in_time(std::string_view text);

}  // namespace vornix_host
