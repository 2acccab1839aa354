#pragma once

// A fixed-room queue of recent spectra, oldest first. Each spectrum is `channels` rows of
// `freq_bins` complex bins. All room is made up front; moving the queue on by one hop copies one
// spectrum and allocates nothing.

#include <cstddef>
#include <span>
#include <vector>

#include "vornix/enhance/df_state.hpp"

namespace vornix_enhance {

class SpectrumQueue {
 public:
  SpectrumQueue() = default;
  SpectrumQueue(std::size_t room, std::size_t channels, std::size_t freq_bins);

  std::size_t size() const { return size_; }
  std::size_t channels() const { return channels_; }
  std::size_t freq_bins() const { return freq_bins_; }

  // Entry `index` counted from the oldest, as channels * freq_bins bins.
  std::span<const Complex> at(std::size_t index) const;
  std::span<Complex> at(std::size_t index);
  std::span<const Complex> newest() const { return at(size_ - 1); }

  void clear() { size_ = 0, oldest_ = 0; }
  // Appends a spectrum of zeros; the queue must have room for it.
  void push_zeros();
  // Drops the oldest spectrum and appends a copy of `spectrum`.
  void rotate_in(std::span<const Complex> spectrum);

 private:
  std::size_t slot(std::size_t index) const;
  std::size_t spectrum_size() const { return channels_ * freq_bins_; }

  std::size_t room_ = 0;
  std::size_t channels_ = 0;
  std::size_t freq_bins_ = 0;
  std::size_t size_ = 0;
  std::size_t oldest_ = 0;
  std::vector<Complex> storage_;
};

}  // namespace vornix_enhance
