#pragma once

// An audio system that forwards every call to another one and counts the queries about devices
// (properties, device lists, names), so that a test can tell how often the engine looked for
// microphones.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vornix/host/audio_system.hpp"
#include "vornix/test_support/forwarding_audio_system.hpp"

namespace vornix::test_support {

namespace host = vornix_host;

class CountingAudioSystem final : public vornix_test::ForwardingAudioSystem {
 public:
  explicit CountingAudioSystem(std::shared_ptr<host::AudioSystem> inner)
      : ForwardingAudioSystem(*inner), inner_(std::move(inner)) {}

  std::size_t queries() const { return queries_.load(); }

  host::Status get_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* data_size, void* data) override {
    queries_.fetch_add(1);
    return ForwardingAudioSystem::get_property_data(object, address, qualifier_size, qualifier,
                                                    data_size, data);
  }
  std::expected<std::vector<host::ObjectId>, host::InputError> devices() override {
    queries_.fetch_add(1);
    return ForwardingAudioSystem::devices();
  }
  std::expected<std::string, host::InputError> device_name(host::ObjectId device) override {
    queries_.fetch_add(1);
    return ForwardingAudioSystem::device_name(device);
  }

 private:
  std::shared_ptr<host::AudioSystem> inner_;
  std::atomic<std::size_t> queries_{0};
};

}  // namespace vornix::test_support
