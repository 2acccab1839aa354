#pragma once

// The level meter: the thread "meter" turns the running pipeline's peak into the page's "level"
// event every 66 ms while the popover is shown and cleaning runs; otherwise it is parked and
// costs nothing. The shell wakes it whenever the popover's visibility or the engine's status
// changes.
//
// Threads: `set_meter_visible` on the main thread; `meter_loop` is the body of the thread
// "meter"; `Meter::wake` from any thread.

#include <atomic>
#include <chrono>
#include <memory>

#include "vornix/base/parker.hpp"
#include "vornix/shell/app.hpp"

namespace vornix::meter {

inline constexpr std::chrono::milliseconds kMeterPeriod{66};

// Managed state: how to wake the thread "meter", and whether the popover is meant to be visible.
class Meter {
 public:
  explicit Meter(std::shared_ptr<vornix_base::Parker> thread) : thread_(std::move(thread)) {}

  // Makes the thread re-read the flag and the engine's statistics.
  void wake() const noexcept { thread_->unpark(); }

  std::atomic<bool> visible{false};

 private:
  std::shared_ptr<vornix_base::Parker> thread_;
};

// Stores `on` in the visible flag and wakes the thread; on showing, also asks the engine for its
// watchdog step (`Engine::check`), so an idle engine re-resolves the microphone.
void set_meter_visible(const vornix_shell::AppHandle& app, bool on);

// The body of the thread "meter": `parker` is the one `Meter` wakes. Never returns.
[[noreturn]] void meter_loop(vornix_shell::AppHandle app,
                             std::shared_ptr<vornix_base::Parker> parker);

}  // namespace vornix::meter
