#include "kernels/kernels.hpp"

namespace vornix_infer::kernels {
namespace detail {
const KernelSet& avx2_kernels_unchecked();  // in kernels_avx2.cpp
}  // namespace detail

namespace {

const KernelSet& choose_kernels() {
  const KernelSet* avx2 = avx2_kernels();
  return avx2 != nullptr ? *avx2 : reference_kernels();
}

}  // namespace

// This unit is built without AVX2, so the check itself runs on any x86-64 CPU.
const KernelSet* avx2_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return &detail::avx2_kernels_unchecked();
  }
  return nullptr;
}

const KernelSet& active_kernels() {
  static const KernelSet& chosen = choose_kernels();
  return chosen;
}

namespace {
// Made at start-up, so that no step (on a real-time thread) is the first to ask and pays for the
// guarded initialisation.
[[maybe_unused]] const KernelSet& chosen_at_start = active_kernels();
}  // namespace

void matvec(const PackedMatVec& packed, const float* x, float* y) {
  active_kernels().matvec(packed, x, y);
}

void gru_step(const PackedGru& packed, const float* x, float* h, float* scratch) {
  active_kernels().gru_step(packed, x, h, scratch);
}

void conv_frame(const PackedConv& packed, const float* const* frames, float* out) {
  active_kernels().conv_frame(packed, frames, out);
}

void conv_transpose_frame(const PackedConvTranspose& packed, const float* in, float* out) {
  active_kernels().conv_transpose_frame(packed, in, out);
}

void sigmoid(float* values, std::size_t count) {
  active_kernels().sigmoid(values, count);
}

void tanh(float* values, std::size_t count) {
  active_kernels().tanh(values, count);
}

}  // namespace vornix_infer::kernels
