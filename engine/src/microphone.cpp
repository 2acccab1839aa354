/*
 * Chooses the input device to capture from, and lists the names of real input devices; any device
 * whose name marks it as a virtual input is skipped. resolve_microphone first tries the system
 * default device. It takes it when no preference is given or the preference equals the default's
 * name. Otherwise it builds a list of devices that report input configurations and have readable
 * names. From that list it takes the preferred name, then the default's name, then the first
 * non-virtual candidate. microphones walks the device list on its own, drops repeated names and
 * keeps the device order.
 */
#include "vornix/engine/microphone.hpp"

#include <algorithm>

#include "vornix/engine/virtual_mic.hpp"

namespace vornix_engine::microphone {

namespace {

using virtual_mic::is_virtual_input;
using vornix_host::AudioSystem;
using vornix_host::ObjectId;

// Lookups match by name, so when two devices share a name the one earlier in device order wins.
struct Candidate {
  std::string name;
  ObjectId device;
};

// A device offers input when it reports at least one input configuration.
bool offers_input(AudioSystem& system, ObjectId device) {
  auto configs = system.supported_input_configs(device);
  return configs && !configs->empty();
}

// Writes the default-input property of the system object into `device`, with `size` giving the
// bytes it can hold. Any status other than kOk yields nullopt.
std::optional<ObjectId> default_input_device(AudioSystem& system) {
  ObjectId device = vornix_host::kUnknownObject;
  std::uint32_t size = sizeof(device);
  const vornix_host::PropertyAddress address{vornix_host::selector::kDefaultInputDevice};
  if (system.get_property_data(vornix_host::kSystemObject, address, 0, nullptr, &size, &device) !=
      vornix_host::status::kOk) {
    return std::nullopt;
  }
  return device;
}

// Keeps the order of `ids`, which decides which device the last fallback in resolve_microphone
// picks. A device without input configurations or without a readable name is left out.
std::vector<Candidate> input_candidates(AudioSystem& system, const std::vector<ObjectId>& ids) {
  std::vector<Candidate> candidates;
  for (ObjectId id : ids) {
    if (!offers_input(system, id)) continue;
    auto name = system.device_name(id);
    if (!name) continue;
    candidates.push_back({std::move(*name), id});
  }
  return candidates;
}

}  // namespace

// The returned Microphone's third field is true only on the early default path. Example: the
// preference is "USB Mic" and the default is "Built-in". The early return is skipped, and "USB
// Mic" is chosen with the field false if it is a real candidate.
std::optional<Microphone> resolve_microphone(AudioSystem& system,
                                             const std::optional<std::string>& preferred) {
  const std::optional<ObjectId> default_device = default_input_device(system);
  std::optional<std::string> default_name;
  if (default_device) {
    if (auto name = system.device_name(*default_device)) default_name = std::move(*name);
  }

  // The default device itself, when it is what is wanted.
  if (default_name && (!preferred || *preferred == *default_name) &&
      !is_virtual_input(*default_name)) {
    // This path does not consult input_candidates, so the default's input configurations are not
    // checked here.
    return Microphone{*default_name, *default_device, true};
  }

  auto ids = system.devices();
  if (!ids) return std::nullopt;
  const std::vector<Candidate> candidates = input_candidates(system, *ids);
  auto bears = [&](const std::string& name) {
    return std::ranges::find(candidates, name, &Candidate::name);
  };

  std::optional<std::string> chosen;
  if (preferred && bears(*preferred) != candidates.end() && !is_virtual_input(*preferred)) {
    chosen = *preferred;
  } else if (default_name && !is_virtual_input(*default_name)) {
    chosen = *default_name;
  } else {
    auto real = std::ranges::find_if(
        candidates, [](const Candidate& candidate) { return !is_virtual_input(candidate.name); });
    if (real != candidates.end()) chosen = real->name;
  }
  if (!chosen) return std::nullopt;

  // A chosen name that is not among the candidates ends the search with nullopt; no other
  // candidate is tried.
  auto found = bears(*chosen);
  if (found == candidates.end()) return std::nullopt;
  return Microphone{found->name, found->device, false};
}

}  // namespace vornix_engine::microphone

namespace vornix_engine::engine {

// Returns names, not ids, and an empty list when the device list cannot be read. A repeated name
// keeps only its first occurrence.
std::vector<std::string> microphones(vornix_host::AudioSystem& system) {
  std::vector<std::string> names;
  auto ids = system.devices();
  if (!ids) return names;
  for (vornix_host::ObjectId id : *ids) {
    auto configs = system.supported_input_configs(id);
    if (!configs || configs->empty()) continue;
    auto name = system.device_name(id);
    if (!name) continue;
    if (virtual_mic::is_virtual_input(*name)) continue;
    if (std::ranges::find(names, *name) != names.end()) continue;
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace vornix_engine::engine
