/*
 * Holds one activity begun on the audio system and ends it exactly once: on end(), on destruction
 * or when move assignment replaces it. A moved-from object holds a null system and token 0, and
 * ends nothing.
 */
#include "vornix/engine/platform.hpp"

#include <utility>

#include "vornix/base/fatal.hpp"

namespace vornix_engine::platform {

KeepAwake KeepAwake::begin(vornix_host::AudioSystem& system) {
  const vornix_host::ActivityToken activity =
      system.begin_activity(kActivityOptions, kActivityReason);
  // A token of 0 means the activity did not begin, and the process ends.
  if (activity == 0) vornix_base::fatal("the keep-awake activity begins");
  return KeepAwake(system, activity);
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      activity_(std::exchange(other.activity_, 0)) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    end();
    system_ = std::exchange(other.system_, nullptr);
    activity_ = std::exchange(other.activity_, 0);
  }
  return *this;
}

KeepAwake::~KeepAwake() {
  end();
}

void KeepAwake::end() noexcept {
  // Makes end() idempotent, so destruction after an explicit end does nothing.
  if (system_ == nullptr || activity_ == 0) return;
  system_->end_activity(activity_);
  system_ = nullptr;
  activity_ = 0;
}

}  // namespace vornix_engine::platform
