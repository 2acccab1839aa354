/*
 * Builds the streaming enhancer from a model archive and resets its per-hop state. Each of the
 * three ONNX networks goes through the same path in build_streaming: load, input facts over a free
 * time symbol "S", input and output selection, analysis, typing, simplification, and conversion to
 * a one-frame streaming model. After that it is optimised, and into_network pairs its plan with a
 * state. create builds the encoder, then the ERB decoder, then the DF decoder, and reads the sizes
 * from the configuration. It then checks the step interfaces against those sizes, fills the fields
 * and finishes with init, which sizes the queues and work buffers. The ERB decoder also gets a
 * node that reduces its mask over the channel axis.
 */
#include "vornix/enhance/df_enhancer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "df_enhancer_networks.hpp"
#include "vornix/base/log.hpp"
#include "vornix/enhance/model_config.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/tensor.hpp"

namespace vornix_enhance {
namespace {

namespace log = vornix_base::log;
namespace infer = vornix_infer;
// Target under which every log record of this file is filed.
constexpr std::string_view kLogTarget = "vornix_enhance::df_enhancer";

// Converts an inference-library error into this library's Error so it can travel through Result.
std::unexpected<Error> failed(const infer::Error& error) {
  return std::unexpected(from_infer(error));
}

// Shapes take signed 64-bit dimensions, while the configuration sizes are unsigned.
std::int64_t dim(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// The facts as one debug line each, formatted only when the record is wanted.
std::string describe_facts(std::span<const std::string_view> names,
                           std::span<const infer::Fact> facts) {
  // Names and facts are paired by index, so `names` must hold at least facts.size() entries.
  std::string text;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    text += fmt::format("\n {} [{}]", names[i], facts[i].debug());
  }
  return text;
}

// Loads a network, fixes its inputs and turns it into a one-frame streaming typed model.
// `make_facts` gets the model's symbol "S"; `outputs` empty keeps the graph's own outputs.
template <class MakeFacts>
Result<infer::TypedModel> build_streaming(std::vector<std::byte> bytes, std::string_view name,
                                          std::span<const std::string_view> inputs,
                                          std::span<const std::string_view> outputs,
                                          MakeFacts&& make_facts) {
  auto model = infer::InferenceModel::load_onnx(bytes);
  if (!model) return failed(model.error());
  log::debug(kLogTarget, "Start init {}.", name);
  // "S" is the time axis of every input fact, and into_streaming later advances it one frame per
  // step.
  const infer::Symbol s = model->symbol("S");
  // The facts are made after the symbol because they refer to it. A failing configuration read
  // aborts the build with that read's error.
  auto facts = make_facts(s);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // Guarded so the fact text is only formatted when a debug record will be kept.
  if (log::enabled(log::Level::Debug)) {
    log::debug(kLogTarget, "{} input: {}", name, describe_facts(inputs, *facts));
  }
  // Facts are applied by position, in the order make_facts returns them. Inputs are then selected
  // by the names in `inputs`.
  for (std::size_t i = 0; i < facts->size(); ++i) {
    if (auto fixed = model->set_input_fact(i, (*facts)[i]); !fixed) return failed(fixed.error());
  }
  if (auto selected = model->select_inputs(inputs); !selected) return failed(selected.error());
  if (!outputs.empty()) {
    if (auto selected = model->select_outputs(outputs); !selected) return failed(selected.error());
  }
  if (auto analysed = model->analyse(true); !analysed) return failed(analysed.error());
  auto typed = std::move(*model).into_typed();
  if (!typed) return failed(typed.error());
  if (auto simplified = typed->simplify(); !simplified) return failed(simplified.error());
  // Turns the "S" axis into a streaming axis that takes one frame per step.
  auto streamed = std::move(*typed).into_streaming(s, 1);
  if (!streamed) return failed(streamed.error());
  log::info(kLogTarget, "Init {}", name);
  // The streaming model is typed again so the caller can optimise it before it becomes a plan.
  auto streaming = std::move(*streamed).into_typed();
  if (!streaming) return failed(streaming.error());
  bytes.clear();
  bytes.shrink_to_fit();
  return std::move(*streaming);
}

using Facts = std::vector<infer::Fact>;

Result<infer::TypedModel> build_encoder(std::vector<std::byte> bytes, const IniSection& df,
                                        std::uint64_t channels) {
  // Same order as the two facts built below.
  static constexpr std::array<std::string_view, 2> kInputs = {"feat_erb", "feat_spec"};
  // check_interfaces later requires the encoder to step into at least this many outputs.
  static constexpr std::array<std::string_view, kEncoderOutputs> kOutputs = {
      "e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
  auto model = build_streaming(std::move(bytes), "encoder", kInputs, kOutputs,
                               [&](infer::Symbol s) -> Result<Facts> {
                                 const auto nb_erb = read_unsigned(df, "nb_erb");
                                 if (!nb_erb) return std::unexpected(nb_erb.error());
                                 const auto nb_df = read_unsigned(df, "nb_df");
                                 if (!nb_df) return std::unexpected(nb_df.error());
                                 const auto c = dim(channels);
                                 // The feature shapes are [channels, 1, S, nb_erb] and [channels,
                                 // 2, S, nb_df], the 2 holding real and imaginary parts. For
                                 // example, with 1 channel, nb_erb 32 and nb_df 96, one frame
                                 // holds 32 and 192 values, which are the counts check_interfaces
                                 // expects.
                                 return Facts{infer::Fact::f32({c, 1, s, dim(*nb_erb)}),
                                              infer::Fact::f32({c, 2, s, dim(*nb_df)})};
                               });
  if (!model) return model;
  // Always f32: rounding the encoder's weights to 16 bits moved the enhanced output of a quiet
  // voice by -53 dB against f32, where rounding only the decoders' weights stays below -68 dB.
  if (auto optimised = model->optimize(WeightPrecision::Full); !optimised) {
    return failed(optimised.error());
  }
  return model;
}

// The mask reduced over the channel axis as configured; returns the weight "ch" of Mean.
Result<std::optional<float>> reduce_mask(infer::TypedModel& model, MaskReduction reduction,
                                         std::uint64_t channels) {
  // Output 0 is taken as the mask that the reduction nodes read.
  if (model.output_count() == 0) return fail("the ERB decoder declares no output");
  const infer::Outlet mask = model.output_outlet(0);
  const auto select = [&](std::string_view name) -> Result<void> {
    const std::array<std::string_view, 1> names = {name};
    if (auto selected = model.select_outputs(names); !selected) return failed(selected.error());
    return {};
  };
  // None selects the graph's output "m" as it is, keeping the channel axis, and returns no weight.
  if (reduction == MaskReduction::None) {
    if (auto selected = select("m"); !selected) return std::unexpected(selected.error());
    return std::optional<float>();
  }
  if (reduction == MaskReduction::Max) {
    // Reduces axis 0, the channel axis, of the mask. Selecting the new node makes it the decoder's
    // only output.
    auto reduced = model.add_reduce("reduce_mask_max", infer::Reducer::Max, {0}, mask);
    if (!reduced) return failed(reduced.error());
    if (auto selected = select("reduce_mask_max"); !selected) {
      return std::unexpected(selected.error());
    }
    return std::optional<float>();
  }
  // Mean is a sum over axis 0 followed by a multiplication by 1/channels. For example, 2 channels
  // give a weight of 0.5.
  auto sum = model.add_reduce("reduce_mask_sum", infer::Reducer::Sum, {0}, mask);
  if (!sum) return failed(sum.error());
  const float weight = 1.0f / static_cast<float>(channels);
  // A [1, 1, 1, 1] constant, so the multiplication applies one weight to every element of the
  // summed mask.
  auto constant = infer::Tensor::from_f32({1, 1, 1, 1}, {weight});
  if (!constant) return failed(constant.error());
  auto ch = model.add_const("ch", std::move(*constant));
  if (!ch) return failed(ch.error());
  auto product = model.add_mul("reduce_mask_div_ch", *sum, *ch);
  if (!product) return failed(product.error());
  if (auto selected = select("reduce_mask_div_ch"); !selected) {
    return std::unexpected(selected.error());
  }
  // The weight is handed back so the enhancer can report it through mask_channel_weight.
  return std::optional<float>(weight);
}

Result<infer::TypedModel> build_erb_decoder(std::vector<std::byte> bytes, const IniSection& df,
                                            const IniSection& deepfilternet,
                                            const InferenceOptions& options,
                                            std::optional<float>& channel_weight) {
  // Same order as the five facts built below.
  static constexpr std::array<std::string_view, 5> kInputs = {"emb", "e3", "e2", "e1", "e0"};
  auto model = build_streaming(
      std::move(bytes), "ERB decoder", kInputs, {}, [&](infer::Symbol s) -> Result<Facts> {
        const auto nb_erb = read_unsigned(df, "nb_erb");
        if (!nb_erb) return std::unexpected(nb_erb.error());
        const auto conv_ch = read_unsigned(deepfilternet, "conv_ch");
        if (!conv_ch) return std::unexpected(conv_ch.error());
        const auto c = dim(options.channels);
        const auto ch = dim(*conv_ch);
        const auto erb = dim(*nb_erb);
        // emb has width conv_ch * nb_erb / 4; e3 and e2 have a quarter of the bands, e1 half and
        // e0 all of them. With conv_ch 64 and nb_erb 32 the widths are 512, 8, 8, 16 and 32, and
        // the integer division truncates.
        return Facts{infer::Fact::f32({c, s, dim(*conv_ch * *nb_erb / 4)}),
                     infer::Fact::f32({c, ch, s, erb / 4}), infer::Fact::f32({c, ch, s, erb / 4}),
                     infer::Fact::f32({c, ch, s, erb / 2}), infer::Fact::f32({c, ch, s, erb})};
      });
  // No outputs were passed, so the graph keeps its own; reduce_mask then narrows them to the mask.
  if (!model) return model;
  // Any raw value above 1 behaves as Mean, so a cast value of 7 averages the mask.
  const auto reduction = static_cast<std::uint8_t>(options.mask_reduction) <= 1
                             ? options.mask_reduction
                             : MaskReduction::Mean;
  auto weight = reduce_mask(*model, reduction, options.channels);
  if (!weight) return std::unexpected(std::move(weight.error()));
  // Written only after a successful reduction, so on failure the caller's value stays as it was.
  channel_weight = *weight;
  // The decoders follow the configured precision, unlike the encoder.
  if (auto optimised = model->optimize(options.weight_precision); !optimised)
    return failed(optimised.error());
  return model;
}

Result<infer::TypedModel> build_df_decoder(std::vector<std::byte> bytes, const IniSection& df,
                                           const IniSection& deepfilternet, std::uint64_t channels,
                                           WeightPrecision precision) {
  static constexpr std::array<std::string_view, 2> kInputs = {"emb", "c0"};
  static constexpr std::array<std::string_view, 1> kOutputs = {"coefs"};
  auto model = build_streaming(std::move(bytes), "DF decoder", kInputs, kOutputs,
                               [&](infer::Symbol s) -> Result<Facts> {
                                 const auto nb_erb = read_unsigned(df, "nb_erb");
                                 if (!nb_erb) return std::unexpected(nb_erb.error());
                                 const auto nb_df = read_unsigned(df, "nb_df");
                                 if (!nb_df) return std::unexpected(nb_df.error());
                                 const auto conv_ch = read_unsigned(deepfilternet, "conv_ch");
                                 if (!conv_ch) return std::unexpected(conv_ch.error());
                                 const auto c = dim(channels);
                                 // The emb width is the same nb_erb * conv_ch / 4 as the ERB
                                 // decoder's, and c0 is [channels, conv_ch, S, nb_df].
                                 return Facts{infer::Fact::f32({c, s, dim(*nb_erb * *conv_ch / 4)}),
                                              infer::Fact::f32({c, dim(*conv_ch), s, dim(*nb_df)})};
                               });
  if (!model) return model;
  if (auto optimised = model->optimize(precision); !optimised) return failed(optimised.error());
  return model;
}

// Stores the plan together with a state created from it.
Result<StreamingNetwork> into_network(infer::TypedModel model) {
  auto plan = std::move(model).into_plan();
  if (!plan) return failed(plan.error());
  auto state = infer::State::create(*plan);
  if (!state) return failed(state.error());
  return StreamingNetwork{std::move(*plan), std::move(*state)};
}

// Product of the dimensions; an empty shape gives 1.
std::size_t element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t length : shape) count *= static_cast<std::size_t>(length);
  return count;
}

// The step interfaces that the per-hop code relies on, checked once so that a hop never reads or
// writes past a buffer.
Result<void> check_interfaces(DfEnhancer::Networks& networks, std::uint64_t channels,
                              std::uint64_t nb_erb, std::uint64_t nb_df) {
  // The encoder must take exactly 2 inputs and step into at least kEncoderOutputs outputs.
  const infer::State& encoder = networks.encoder.state;
  if (encoder.input_count() != 2 || encoder.output_count() < kEncoderOutputs) {
    return fail(fmt::format("the encoder steps {} inputs into {} outputs, not 2 into {}",
                            encoder.input_count(), encoder.output_count(),
                            std::size_t{kEncoderOutputs}));
  }
  // Each input must hold exactly one frame, channels * nb_erb and channels * 2 * nb_df values. A
  // wrong band count or channel count fails here rather than during a hop.
  if (element_count(encoder.input_shape(0)) != channels * nb_erb ||
      element_count(encoder.input_shape(1)) != channels * 2 * nb_df) {
    return fail("the encoder's step inputs do not hold one frame of features");
  }
  // The decoders are checked only for their input and output counts.
  if (networks.erb_decoder.state.input_count() != 5 ||
      networks.erb_decoder.state.output_count() < 1) {
    return fail("the ERB decoder does not step 5 inputs into a mask");
  }
  if (networks.df_decoder.state.input_count() != 2 ||
      networks.df_decoder.state.output_count() < 1) {
    return fail("the DF decoder does not step 2 inputs into coefficients");
  }
  return {};
}

}  // namespace

DfEnhancer::DfEnhancer(DfEnhancer&&) noexcept = default;
DfEnhancer& DfEnhancer::operator=(DfEnhancer&&) noexcept = default;
DfEnhancer::~DfEnhancer() = default;

Result<DfEnhancer> DfEnhancer::create(DfParams params, const InferenceOptions& options) {
  // Both sections are required up front because each builder reads keys from them. An absent
  // section is fatal rather than an error.
  const IniSection& deepfilternet = require_section(params.config, "deepfilternet");
  const IniSection& df = require_section(params.config, "df");

  // Set by build_erb_decoder when the mask is averaged.
  std::optional<float> channel_weight;
  // Each builder consumes its network's bytes from `params`. The first failure returns at once,
  // and the later networks are not built.
  auto encoder = build_encoder(std::move(params.encoder_onnx), df, options.channels);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto erb_decoder = build_erb_decoder(std::move(params.erb_decoder_onnx), df, deepfilternet,
                                       options, channel_weight);
  if (!erb_decoder) return std::unexpected(std::move(erb_decoder.error()));
  auto df_decoder = build_df_decoder(std::move(params.df_decoder_onnx), df, deepfilternet,
                                     options.channels, options.weight_precision);
  if (!df_decoder) return std::unexpected(std::move(df_decoder.error()));

  // All three plans and states are made before Networks is allocated, so any failure returns
  // before it exists.
  std::unique_ptr<Networks> networks;
  {
    auto encoder_network = into_network(std::move(*encoder));
    if (!encoder_network) return std::unexpected(std::move(encoder_network.error()));
    auto erb_network = into_network(std::move(*erb_decoder));
    if (!erb_network) return std::unexpected(std::move(erb_network.error()));
    auto df_network = into_network(std::move(*df_decoder));
    if (!df_network) return std::unexpected(std::move(df_network.error()));
    networks = std::make_unique<Networks>(
        Networks{std::move(*encoder_network), std::move(*erb_network), std::move(*df_network)});
  }

  // The builders read nb_erb and nb_df on their own, and check_interfaces below ties those reads
  // to these sizes.
  auto sizes = read_model_sizes(params.config);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  // For example, 100 dB gives no limit, 20 dB gives 0.1 and 0 dB gives 1.0.
  const std::optional<float> attenuation_limit =
      attenuation_limit_from_db(options.attenuation_limit_db);
  if (auto checked = check_model_type(params.config); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Runs after check_model_type has passed, and only feeds the log line.
  const std::string_view model_type = require_key(require_section(params.config, "train"), "model");
  // The larger of the two lookaheads; for example, conv 2 and df 3 give 3.
  const std::uint64_t lookahead = std::max(sizes->conv_lookahead, sizes->df_lookahead);
  log::info(kLogTarget, "Running with model type {} lookahead {}", model_type, lookahead);

  // The channel count comes from the options, and the band counts from the configuration.
  if (auto checked = check_interfaces(*networks, options.channels, sizes->nb_erb, sizes->nb_df);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  DfEnhancer enhancer;
  enhancer.networks_ = std::move(networks);
  enhancer.sr_ = sizes->sr;
  enhancer.fft_size_ = sizes->fft_size;
  enhancer.hop_size_ = sizes->hop_size;
  enhancer.nb_erb_ = sizes->nb_erb;
  enhancer.min_nb_erb_freqs_ = sizes->min_nb_erb_freqs;
  enhancer.nb_df_ = sizes->nb_df;
  enhancer.df_order_ = sizes->df_order;
  enhancer.conv_lookahead_ = sizes->conv_lookahead;
  enhancer.lookahead_ = lookahead;
  // One bin per frequency from 0 to Nyquist; for example, fft_size 960 gives 481.
  enhancer.freq_bins_ = sizes->fft_size / 2 + 1;
  enhancer.channels_ = options.channels;
  enhancer.norm_alpha_ = sizes->norm_alpha;
  enhancer.post_filter_beta_ = options.post_filter_beta;
  enhancer.min_lsnr_db_ = options.min_lsnr_db;
  enhancer.max_lsnr_erb_db_ = options.max_lsnr_erb_db;
  enhancer.max_lsnr_df_db_ = options.max_lsnr_df_db;
  enhancer.post_filter_enabled_ = options.post_filter_enabled;
  enhancer.attenuation_limit_ = attenuation_limit;
  enhancer.mask_channel_weight_ = channel_weight;
  // The rooms equal the counts that init pushes, so after init both queues are full. With df_order
  // 5, conv_lookahead 2 and lookahead 2, the gain queue holds 7 spectra and the noisy queue 5.
  enhancer.gain_queue_ =
      SpectrumQueue(sizes->df_order + sizes->conv_lookahead, options.channels, enhancer.freq_bins_);
  enhancer.noisy_queue_ =
      SpectrumQueue(std::max(sizes->df_order, lookahead), options.channels, enhancer.freq_bins_);
  // Only the first channel's state is made here; init adds the rest.
  DFState& first = enhancer.channel_states_.emplace_back(
      sizes->sr, sizes->fft_size, sizes->hop_size, sizes->nb_erb, sizes->min_nb_erb_freqs);
  first.init_mean_norm_state();
  first.init_unit_norm_state(sizes->nb_df);
  // The queues and buffers exist only after init, so the enhancer is returned only if it succeeds.
  if (auto initialised = enhancer.init(); !initialised) {
    return std::unexpected(std::move(initialised.error()));
  }
  return enhancer;
}

// Depends on the weight precision chosen when the decoders were optimised.
std::size_t DfEnhancer::weight_bytes() const {
  return infer::weight_bytes(*networks_->encoder.plan) +
         infer::weight_bytes(*networks_->erb_decoder.plan) +
         infer::weight_bytes(*networks_->df_decoder.plan);
}

Result<void> DfEnhancer::init() {
  // Cleared first, so a repeated init ends with exactly the room's count of zero spectra instead
  // of pushing past the room.
  gain_queue_.clear();
  for (std::uint64_t i = 0; i < df_order_ + conv_lookahead_; ++i) gain_queue_.push_zeros();
  noisy_queue_.clear();
  for (std::uint64_t i = 0; i < std::max(df_order_, lookahead_); ++i) noisy_queue_.push_zeros();
  // Existing channel states are kept with their running normalisations. Only missing channels get
  // fresh states.
  while (channel_states_.size() < channels_) {
    DFState& state =
        channel_states_.emplace_back(sr_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
    state.init_mean_norm_state();
    state.init_unit_norm_state(nb_df_);
  }
  // assign both resizes the buffers and zeroes them on every init. spec_work_ holds complex bins
  // as float pairs, and zero_gains_ is the all-zero gain set for hops that pass without gains.
  spec_work_.assign(channels_ * freq_bins_ * 2, 0.0f);
  erb_feature_buf_.assign(channels_ * nb_erb_, 0.0f);
  cplx_feature_buf_.assign(channels_ * nb_df_ * 2, 0.0f);
  zero_gains_.assign(channels_ * nb_erb_, 0.0f);
  return {};
}

}  // namespace vornix_enhance
