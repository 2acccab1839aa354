#pragma once

// Unnormalised real FFT of one length in both directions. The forward transform is the plain DFT
// of n real values into n/2 + 1 bins; the inverse takes n/2 + 1 bins to n real values, scaled by
// n, and treats the imaginary parts of bin 0 and (for even n) of bin n/2 as zero. A plan is
// immutable and may be used from any thread; each caller brings its own `RealFftBuffers`.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace vornix_enhance {

// Working space of one transform length, aligned for the FFT library; made once, reused per hop.
class RealFftBuffers {
 public:
  explicit RealFftBuffers(std::size_t length);
  RealFftBuffers(RealFftBuffers&&) noexcept = default;
  RealFftBuffers& operator=(RealFftBuffers&&) noexcept = default;

  std::span<float> real() { return {real_.get(), length_}; }
  std::span<std::complex<float>> bins() { return {bins_.get(), length_ / 2 + 1}; }

 private:
  struct Free {
    void operator()(void* memory) const;
  };
  std::size_t length_;
  std::unique_ptr<float, Free> real_;
  std::unique_ptr<std::complex<float>, Free> bins_;
};

class RealFft {
 public:
  explicit RealFft(std::size_t length);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t length() const { return length_; }
  // buffers.real() -> buffers.bins().
  void forward(RealFftBuffers& buffers) const;
  // buffers.bins() -> buffers.real(); the bins are overwritten.
  void inverse(RealFftBuffers& buffers) const;

 private:
  std::size_t length_;
  void* forward_plan_;
  void* inverse_plan_;
};

}  // namespace vornix_enhance
