#pragma once

// The three streaming networks of a DfEnhancer, each an immutable plan and its run state.

#include <memory>

#include "vornix/enhance/df_enhancer.hpp"
#include "vornix/enhance/error.hpp"
#include "vornix/infer/error.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_enhance {

struct StreamingNetwork {
  std::shared_ptr<const vornix_infer::Plan> plan;
  vornix_infer::State state;
};

struct DfEnhancer::Networks {
  StreamingNetwork encoder;
  StreamingNetwork erb_decoder;
  StreamingNetwork df_decoder;
};

inline Error from_infer(const vornix_infer::Error& error) {
  return Error(error.message);
}

// Encoder outputs in step order.
enum EncoderOutput : std::size_t { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr, kEncoderOutputs };

}  // namespace vornix_enhance
