#include "vornix/meter/meter.hpp"

#include <memory>
#include <thread>

#include "vornix/engine/engine.hpp"
#include "vornix/meter/level.hpp"

namespace vornix::meter {
namespace {

using vornix_engine::engine::Engine;
using vornix_engine::pipeline::Stats;

std::shared_ptr<Stats> running_record(const vornix_shell::AppHandle& app) {
  const Engine* engine = app.try_state<Engine>();
  return engine != nullptr ? engine->stats() : nullptr;
}

}  // namespace

void set_meter_visible(const vornix_shell::AppHandle& app, bool on) {
  Meter& meter = app.state<Meter>();
  meter.visible.store(on);
  meter.wake();
  if (on) app.state<Engine>().check();
}

void meter_loop(vornix_shell::AppHandle app, std::shared_ptr<vornix_base::Parker> parker) {
  for (;;) {
    const Meter* meter = app.try_state<Meter>();
    const bool shown = meter != nullptr && meter->visible.load();
    std::shared_ptr<Stats> record = running_record(app);
    if (record && shown) {
      // libstdc++'s sleep resumes after a signal for the time that is left.
      std::this_thread::sleep_for(kMeterPeriod);
      // A pipeline that restarted meanwhile brings a new record: this cycle's peak belongs to the
      // old one and is dropped.
      const bool same = running_record(app) == record;
      // Looked up again rather than kept across the sleep: managed state is the application's,
      // and an application that ends while this thread sleeps takes it with it.
      const Meter* still = app.try_state<Meter>();
      if (still != nullptr && still->visible.load() && same) {
        const float level = level_db(record->take_peak());
        (void)app.emit_to("main", "level", format_level(level));
      }
      continue;
    }
    record.reset();
    parker->park();
  }
}

}  // namespace vornix::meter
