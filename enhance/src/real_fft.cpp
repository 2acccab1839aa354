/*
 * Wraps single-precision FFTW real-to-complex and complex-to-real transforms of one length.
 * RealFftBuffers owns an FFTW-allocated real array of that length and length / 2 + 1 complex bins,
 * both zeroed. RealFft plans once and then runs its plans on any caller's RealFftBuffers of the
 * same length. Planning and plan destruction take one shared mutex, while forward() and inverse()
 * run without locking.
 */
#include "vornix/enhance/real_fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace vornix_enhance {
namespace {

// The FFT library's planner is not thread-safe; executing a finished plan is.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Relies on std::complex<float> having the same layout as FFTW's two-float complex type.
fftwf_complex* as_fftw(std::complex<float>* bins) {
  return reinterpret_cast<fftwf_complex*>(bins);
}

}  // namespace

void RealFftBuffers::Free::operator()(void* memory) const {
  fftwf_free(memory);
}

// Length 960 gives 960 reals and 481 bins.
RealFftBuffers::RealFftBuffers(std::size_t length)
    : length_(length),
      real_(fftwf_alloc_real(length)),
      bins_(reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(length / 2 + 1))) {
  // The fftwf_alloc functions return null when out of memory, and that becomes std::bad_alloc.
  if (!real_ || !bins_) throw std::bad_alloc();
  std::fill_n(real_.get(), length, 0.0f);
  std::fill_n(bins_.get(), length / 2 + 1, std::complex<float>());
}

RealFft::RealFft(std::size_t length) : length_(length) {
  // Plans are made on scratch arrays of the same alignment as every RealFftBuffers, so that they
  // can later run on any caller's buffers.
  RealFftBuffers scratch(length);
  // FFTW takes the size as int.
  const int n = static_cast<int>(length);
  // Held across both plans and released when the constructor returns or throws.
  const std::lock_guard lock(planner_mutex());
  // FFTW_ESTIMATE picks a plan without running trial transforms on the arrays.
  forward_plan_ = fftwf_plan_dft_r2c_1d(n, scratch.real().data(), as_fftw(scratch.bins().data()),
                                        FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(n, as_fftw(scratch.bins().data()), scratch.real().data(),
                                        FFTW_ESTIMATE);
  if (forward_plan_ == nullptr || inverse_plan_ == nullptr) throw std::bad_alloc();
}

RealFft::~RealFft() {
  const std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
}

// Reads buffers.real() and writes buffers.bins(); FFTW's transforms are unnormalised, so forward
// then inverse scales the signal by the length.
void RealFft::forward(RealFftBuffers& buffers) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), buffers.real().data(),
                        as_fftw(buffers.bins().data()));
}

void RealFft::inverse(RealFftBuffers& buffers) const {
  std::span<std::complex<float>> bins = buffers.bins();
  // The DC bin of a real signal's spectrum is real, so any imaginary part left by earlier
  // processing is cleared.
  bins.front().imag(0.0f);
  // For an even length the last bin is the Nyquist bin, also real (bin 480 of 960); for an odd
  // length such as 5 the last bin, 2, is an ordinary one and keeps its imaginary part.
  if (length_ % 2 == 0) bins.back().imag(0.0f);
  // FFTW's complex-to-real transform may overwrite its input, so the bins are not to be relied on
  // afterwards.
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_), as_fftw(bins.data()),
                        buffers.real().data());
}

}  // namespace vornix_enhance
