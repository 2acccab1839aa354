#pragma once

// The denoiser over the streaming enhancer, built from given model contents and settings (the
// program always uses the compiled-in model and the engine's fixed settings).

#include <expected>
#include <memory>
#include <string>

#include "vornix/engine/denoiser.hpp"
#include "vornix/enhance/df_enhancer.hpp"
#include "vornix/enhance/df_params.hpp"

namespace vornix_engine::denoiser {

// Hops of silence run through a new enhancer before it is handed out.
inline constexpr int kWarmUpHops = 8;

// One channel, no post filter, no attenuation limit, local-SNR bounds [-15, 35] dB, mask reduced
// by maximum.
vornix_enhance::InferenceOptions engine_options();

// Builds and warms up the enhancer; fails with the enhancer error's outermost message.
std::expected<std::unique_ptr<Denoiser>, std::string> make_deep_filter(
    vornix_enhance::DfParams params, const vornix_enhance::InferenceOptions& options);

}  // namespace vornix_engine::denoiser
