/*
 * Tests the engine's microphone choice against a simulated audio system. is_virtual_input judges a
 * device name alone. resolve_microphone picks one capture device from an optional preferred name,
 * the system default and the device list. microphones lists the usable real inputs by name. Each
 * resolve and list case builds a fresh SimAudioSystem from the DeviceSpec helpers, then compares
 * the result's name, device id and is_default flag with the expected position in the device list.
 */
#include "vornix/engine/microphone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vornix/engine/virtual_mic.hpp"
#include "vornix/host/sim.hpp"

namespace {

using vornix_engine::engine::microphones;
using vornix_engine::microphone::Microphone;
using vornix_engine::microphone::resolve_microphone;
using vornix_engine::virtual_mic::is_virtual_input;
namespace sim = vornix_host::sim;

// One row of the name table: a device name and whether is_virtual_input must report it as virtual.
struct NameCase {
  std::string name;
  bool is_virtual;
};

// The table covers matches in any letter case and at any position in the name, and near misses
// such as split or shortened words that must not match; the empty name is not virtual.
TEST(IsVirtualInput, FindsTheWordsInAnyCaseAnywhere) {
  const std::vector<NameCase> cases = {
      {"Loopback Cable 2", true},
      {"BLACKHOLE 16ch", true},
      {"BlackHole 2ch", true},
      {"Vornix Microphone", true},
      {"vOrNiX", true},
      {"CABLE Output (VB-Audio)", true},
      {"Ça cable", true},
      {"Real Microphone with Cable", true},
      {"", false},
      {"MacBook Pro Microphone", false},
      {"Kabel", false},
      {"blackhol e", false},
      {"cab le", false},
      {"vorni", false},
      // KELVIN SIGN lowers to an ASCII k.
      {"BLAC\xE2\x84\xAAHOLE", true},
      // Capital I with dot above lowers to i plus a combining dot, which breaks the word.
      {"VORN\xC4\xB0X", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(is_virtual_input(c.name), c.is_virtual) << c.name;
  }
}

// Devices named after their role: Desk, Laptop, Headset are real microphones, Loop and Own
// virtual, Speakers has no input.
const std::string kDesk = "Desk Microphone";
const std::string kLaptop = "Laptop Microphone";
const std::string kHeadset = "Headset";
const std::string kLoop = "BlackHole 2ch";
const std::string kOwn = "Vornix Microphone";
const std::string kSpeakers = "Speakers";

// kSpeakers becomes an output-only device and every other role name a microphone.
sim::DeviceSpec device(const std::string& name) {
  return name == kSpeakers ? sim::speakers(name) : sim::microphone(name);
}

// A microphone whose name query fails, so it can be neither matched nor listed by name.
sim::DeviceSpec unreadable_name(const std::string& name) {
  sim::DeviceSpec spec = sim::microphone(name);
  spec.name_fails = true;
  return spec;
}

// An output-only device under any name, used to give a microphone-like name no input.
sim::DeviceSpec without_input(const std::string& name) {
  return sim::speakers(name);
}

sim::DeviceSpec failing_configs(const std::string& name) {
  sim::DeviceSpec spec = sim::microphone(name);
  spec.input_configs_fail = true;
  return spec;
}

// The device a case expects, as its index in ResolveCase::devices so both its name and its
// ObjectId can be looked up, with the is_default flag the result must carry.
struct Expected {
  std::size_t index;  // position in the device list
  bool is_default;
};

// default_index picks which added device becomes the default input, preferred is the name passed
// to resolve_microphone, an empty expected means no microphone may be returned, and
// device_list_fails makes listing fail after setup.
struct ResolveCase {
  std::string what;
  std::vector<sim::DeviceSpec> devices;
  std::optional<std::size_t> default_index;
  std::optional<std::string> preferred;
  std::optional<Expected> expected;
  bool device_list_fails = false;
};

// Indexes 0 Desk, 1 Loop, 2 Laptop, 3 Own, 4 Speakers, so a default_index of 2 is the real Laptop
// and 3 the virtual Own device.
std::vector<sim::DeviceSpec> standard_devices() {
  return {device(kDesk), device(kLoop), device(kLaptop), device(kOwn), device(kSpeakers)};
}

// In this table is_default is true only when the default comes back without a preference or
// through its own name; preferring kLoop with Laptop as default skips the virtual preference and
// returns index 2 with is_default false.
TEST(ResolveMicrophone, FollowsThePreferenceTheDefaultAndTheListOrder) {
  const std::vector<ResolveCase> cases = {
      {"no preference takes the default device itself", standard_devices(), 2, std::nullopt,
       Expected{2, true}},
      {"the default's name as preference takes the default device, not an earlier namesake",
       {device(kLaptop), device(kDesk), device(kLaptop)},
       2,
       kLaptop,
       Expected{2, true}},
      {"a present preference is taken by name", standard_devices(), 2, kDesk, Expected{0, false}},
      {"an absent preference falls back to the first device bearing the default's name",
       {device(kDesk), device(kLaptop), device(kLaptop)},
       2,
       kHeadset,
       Expected{1, false}},
      {"a virtual preference counts as absent", standard_devices(), 2, kLoop, Expected{2, false}},
      {"a virtual preference without a default takes the first real input", standard_devices(),
       std::nullopt, kLoop, Expected{0, false}},
      {"a virtual default without preference takes the first real input", standard_devices(), 3,
       std::nullopt, Expected{0, false}},
      {"only virtual inputs give none",
       {device(kLoop), device(kOwn), device(kSpeakers)},
       0,
       std::nullopt,
       std::nullopt},
      {"no input at all gives none", {device(kSpeakers)}, std::nullopt, std::nullopt, std::nullopt},
      {"no device at all gives none", {}, std::nullopt, std::nullopt, std::nullopt},
      {"an unreadable default name takes the first real input",
       {device(kLoop), device(kDesk), unreadable_name(kLaptop)},
       2,
       std::nullopt,
       Expected{1, false}},
      {"a default without input configurations and no namesake gives none",
       {device(kDesk), without_input(kLaptop), device(kHeadset)},
       1,
       kHeadset + " 2",
       std::nullopt},
      {"a virtual preference and a default without input give none",
       {device(kDesk), device(kLoop), without_input(kLaptop)},
       2,
       kLoop,
       std::nullopt},
      {"a preferred device whose configurations fail is not a candidate",
       {failing_configs(kDesk), device(kLaptop), device(kHeadset)},
       std::nullopt,
       kDesk,
       Expected{1, false}},
      {"a preferred device with an unreadable name is not a candidate",
       {unreadable_name(kDesk), device(kHeadset)},
       std::nullopt,
       kDesk,
       Expected{1, false}},
      {"no default and no preference take the first real input in list order",
       {device(kSpeakers), device(kOwn), device(kHeadset), device(kDesk)},
       std::nullopt,
       std::nullopt,
       Expected{2, false}},
      {"the wanted default is returned even when the device list fails", standard_devices(), 2,
       std::nullopt, Expected{2, true}, true},
      {"a failing device list otherwise gives none", standard_devices(), 2, kDesk, std::nullopt,
       true},
      {"names compare case by case", standard_devices(), 2, "desk microphone", Expected{2, false}},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new system per case; ids keeps add order so a case's index maps to the ObjectId the system
    // assigned.
    sim::SimAudioSystem system;
    std::vector<vornix_host::ObjectId> ids;
    for (const sim::DeviceSpec& spec : c.devices) ids.push_back(system.add_device(spec));
    // The default is set before listing is made to fail, so the failing-list cases can still reach
    // the default input.
    if (c.default_index) system.set_default_input(ids.at(*c.default_index));
    system.set_devices_fail(c.device_list_fails);

    const std::optional<Microphone> resolved = resolve_microphone(system, c.preferred);
    if (!c.expected) {
      // The streamed message is evaluated only when the expectation fails, which is exactly when a
      // value exists to dereference.
      EXPECT_FALSE(resolved.has_value()) << resolved->name;
      continue;
    }
    // An ASSERT failure ends the whole test and skips the remaining cases.
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->name, c.devices.at(c.expected->index).name);
    EXPECT_EQ(resolved->device, ids.at(c.expected->index));
    EXPECT_EQ(resolved->is_default, c.expected->is_default);
  }
}

// Nothing is kept between calls: once the default Laptop is removed the next call returns Desk as
// non-default, and a newly added Headset made default comes back with is_default true.
TEST(ResolveMicrophone, AsksTheSystemAgainOnEveryCall) {
  sim::SimAudioSystem system;
  const auto desk = system.add_device(device(kDesk));
  const auto laptop = system.add_device(device(kLaptop));
  system.set_default_input(laptop);
  EXPECT_EQ(resolve_microphone(system, std::nullopt), (Microphone{kLaptop, laptop, true}));

  system.remove_device(laptop);
  EXPECT_EQ(resolve_microphone(system, std::nullopt), (Microphone{kDesk, desk, false}));

  const auto headset = system.add_device(device(kHeadset));
  system.set_default_input(headset);
  EXPECT_EQ(resolve_microphone(system, std::nullopt), (Microphone{kHeadset, headset, true}));
}

struct ListCase {
  std::string what;
  std::vector<sim::DeviceSpec> devices;
  std::vector<std::string> expected;
  bool device_list_fails = false;
};

// Virtual and output-only devices, devices whose name or configurations fail, and repeated names
// are dropped; a failing or empty device list gives an empty result.
TEST(Microphones, ListsEachUsableRealInputOnceInSystemOrder) {
  const std::vector<ListCase> cases = {
      {"virtual and output-only devices are left out", standard_devices(), {kDesk, kLaptop}},
      {"a repeated name is listed once, where it first appears",
       {device(kLaptop), device(kDesk), device(kLaptop)},
       {kLaptop, kDesk}},
      {"devices whose configurations or name fail are left out",
       {failing_configs(kDesk), unreadable_name(kHeadset), device(kLaptop)},
       {kLaptop}},
      {"a failing device list gives an empty list", standard_devices(), {}, true},
      {"no devices give an empty list", {}, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimAudioSystem system;
    // The returned ids are not kept because the listing is compared by name only.
    for (const sim::DeviceSpec& spec : c.devices) system.add_device(spec);
    system.set_devices_fail(c.device_list_fails);
    EXPECT_EQ(microphones(system), c.expected);
  }
}

}  // namespace
