/*
 * Answers the page's bridge commands by name through handle_command and returns false for names it
 * does not know. Commands reach the Engine, AudioDevices and Meter through the application's
 * managed state, and each answers through the Reply handed in. Microphone listing runs on a
 * spawned task instead of the calling thread. select_microphone checks its "name" argument and
 * words its errors like the JSON reader's. on_engine_status builds the engine's status callback,
 * which forwards each snapshot to the popover window and refreshes the tray only when the running
 * flag changes.
 */
#include "vornix/commands/commands.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "vornix/base/escape.hpp"
#include "vornix/commands/status_record.hpp"
#include "vornix/engine/microphone.hpp"
#include "vornix/meter/meter.hpp"
#include "vornix/popover/popover.hpp"
#include "vornix/preferred_microphone/preferred_microphone.hpp"
#include "vornix/tray/tray.hpp"

namespace vornix::commands {
namespace {

using vornix_engine::engine::Engine;
using vornix_shell::AppHandle;
using Json = nlohmann::json;

// What the JSON reader says of a value of the wrong type where a string was expected.
std::string wrong_type(const Json& value) {
  std::string kind;
  // Scalars quote their JSON text, so true gives "invalid type: boolean `true`, expected a
  // string". Arrays and objects are named without their contents.
  switch (value.type()) {
    case Json::value_t::boolean:
      kind = "boolean `" + value.dump() + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      kind = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      kind = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::array:
      kind = "sequence";
      break;
    case Json::value_t::object:
      kind = "map";
      break;
    default:
      kind = value.type_name();
      break;
  }
  return "invalid type: " + kind + ", expected a string";
}

std::string invalid_args(std::string_view argument, std::string_view command,
                         std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The "name" argument: none when absent or null (or when the arguments are no object), the
// text for a string, an error text for any other value.
std::expected<std::optional<std::string>, std::string> name_argument(
    const vornix_shell::InvokeBody& body) {
  constexpr std::string_view kCommand = "select_microphone";
  // A raw-byte body has no key to read, so it is refused rather than treated as an absent name.
  if (std::holds_alternative<std::vector<std::uint8_t>>(body)) {
    return std::unexpected(invalid_args(
        "name", kCommand,
        "command select_microphone expected a value for key name but the call carried raw bytes"));
  }
  const Json& args = std::get<Json>(body);
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find("name");
  if (found == args.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  return std::unexpected(invalid_args("name", kCommand, wrong_type(*found)));
}

void select_microphone(const AppHandle& app, const vornix_shell::Invoke& invoke,
                       const vornix_shell::Reply& reply) {
  auto name = name_argument(invoke.body);
  if (!name) {
    reply.reject(name.error());
    return;
  }
  // Absent and null names both pass none here. name itself is moved only after this call, since
  // the view given to it points into that string.
  preferred_microphone::store_preferred_microphone(
      app, *name ? std::optional<std::string_view>(**name) : std::nullopt);
  app.state<Engine>().select_microphone(std::move(*name));
  reply.resolve("null");
}

void list_microphones(const AppHandle& app, const vornix_shell::Reply& reply) {
  // The task gets its own shared_ptr copy, so the audio system stays alive for as long as the task
  // runs.
  std::shared_ptr<vornix_host::AudioSystem> system = app.state<AudioDevices>().system;
  const auto spawned = app.spawn([system = std::move(system), reply] {
    const std::vector<std::string> names = vornix_engine::engine::microphones(*system);
    std::string list = "[";
    for (const auto& name : names) {
      // A comma goes before every name but the first, since size > 1 means something already
      // follows "[". For example, names a and b give ["a","b"].
      if (list.size() > 1) list += ',';
      vornix_base::append_json_string(list, name);
    }
    list += ']';
    reply.resolve(std::move(list));
  });
  // When the task cannot be spawned, this copy of the reply is rejected with the spawn error.
  // Otherwise the task resolves its own copy.
  if (!spawned) reply.reject(spawned.error().message);
}

}  // namespace

bool handle_command(const AppHandle& app, const vornix_shell::Invoke& invoke,
                    vornix_shell::Reply reply) {
  const std::string_view command = invoke.command;
  if (command == "hide") {
    // A missing window is skipped and hide's result is ignored, but the meter is switched off
    // either way.
    if (const auto window = app.get_window(popover::kWindowLabel)) (void)window->hide();
    meter::set_meter_visible(app, false);
    reply.resolve("null");
  } else if (command == "toggle") {
    app.state<Engine>().toggle();
    reply.resolve("null");
  } else if (command == "status") {
    reply.resolve(serialize_snapshot(app.state<Engine>().snapshot()));
  } else if (command == "microphones") {
    list_microphones(app, reply);
  } else if (command == "select_microphone") {
    select_microphone(app, invoke, reply);
  } else if (command == "open_privacy_settings") {
    // Linux has no microphone privacy page: nothing to open.
    reply.resolve("null");
  } else if (command == "open_driver_download") {
    (void)app.open_url(kProductPage);
    reply.resolve("null");
  } else {
    // Leaves reply untouched so the caller can deal with a name not handled here.
    return false;
  }
  return true;
}

vornix_engine::engine::StatusCallback on_engine_status(AppHandle app) {
  // Starting at false means the first snapshot with running true refreshes the tray, and a first
  // snapshot with running false does not.
  auto last_running = std::make_shared<std::atomic<bool>>(false);
  return [app = std::move(app), last_running](vornix_engine::engine::Snapshot snapshot) {
    const bool running = snapshot.running;
    // exchange stores the new flag and returns the old one in one atomic step, so each change
    // triggers one tray refresh.
    if (last_running->exchange(running) != running) {
      (void)app.run_on_main_thread([app, running] { tray::refresh_tray(app, running); });
    }
    // The meter is woken on every snapshot, not only on changes.
    app.state<meter::Meter>().wake();
    (void)app.emit_to(popover::kWindowLabel, "status", serialize_snapshot(snapshot));
  };
}

}  // namespace vornix::commands
