/*
 * A ring buffer of up to `room` spectra, each channels × freq_bins complex values, stored in one
 * flat array of room slots. Index 0 is the oldest spectrum and size - 1 the newest. push_zeros()
 * grows the queue until it is full, after which rotate_in() replaces the oldest spectrum with a
 * new newest one. Out-of-range indexes and misuse end the call through fatal.
 */
#include "vornix/enhance/spectrum_queue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vornix/base/fatal.hpp"

namespace vornix_enhance {

SpectrumQueue::SpectrumQueue(std::size_t room, std::size_t channels, std::size_t freq_bins)
    : room_(room),
      channels_(channels),
      freq_bins_(freq_bins),
      storage_(room * channels * freq_bins) {}

std::size_t SpectrumQueue::slot(std::size_t index) const {
  if (index >= size_) {
    vornix_base::fatal(fmt::format("spectrum {} lies outside a queue of {}", index, size_));
  }
  // With room 3, oldest_ 2 and index 1, the spectrum lives in slot 0.
  return (oldest_ + index) % room_;
}

std::span<const Complex> SpectrumQueue::at(std::size_t index) const {
  return std::span<const Complex>(storage_).subspan(slot(index) * spectrum_size(), spectrum_size());
}

std::span<Complex> SpectrumQueue::at(std::size_t index) {
  return std::span<Complex>(storage_).subspan(slot(index) * spectrum_size(), spectrum_size());
}

void SpectrumQueue::push_zeros() {
  // The queue only grows here; once it is full, new spectra enter through rotate_in().
  if (size_ == room_) vornix_base::fatal("spectrum queue has no room left");
  ++size_;
  std::span<Complex> added = at(size_ - 1);
  std::fill(added.begin(), added.end(), Complex());
}

void SpectrumQueue::rotate_in(std::span<const Complex> spectrum) {
  if (size_ == 0) vornix_base::fatal("spectrum queue is empty");
  if (spectrum.size() != spectrum_size()) vornix_base::fatal("spectrum does not fit the queue");
  // Dropping the oldest moves the start on by one; the slot after the old newest (the freed one
  // when the queue is full) takes the copy.
  oldest_ = (oldest_ + 1) % room_;
  // With room 3, three spectra and oldest_ 0, the start moves to slot 1 and the newest lands in
  // slot 0, where the dropped spectrum was.
  std::span<Complex> newest = at(size_ - 1);
  std::copy(spectrum.begin(), spectrum.end(), newest.begin());
}

}  // namespace vornix_enhance
