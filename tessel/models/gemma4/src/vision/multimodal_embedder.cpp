/*
 * Normalizes image features, projects them for the text model, and loads that projection from a
 * checkpoint folder in dense or quantized form. load_multimodal_embedder picks the form by looking
 * for a scales tensor, and for a quantized one it gets the mode, group size and bits from
 * read_quant_params. projection_input_dim lets a caller compare the loaded projection with its
 * config. ClippableLinear is a separate dense layer with optional bounds on its input and output,
 * filled by load_clippable_linear.
 */
#include "tessel/models/gemma4/vision/multimodal_embedder.h"

#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::gemma4::vision {

namespace ops = mlx::ops;

// The weight is laid out as [out, in], so it is transposed before rows of x multiply it. When
// bounds are present, the input is clipped before the product and the result after it.
Result<mlx::Array> ClippableLinear::forward(const mlx::Array& x, mlx::Device device) const {
  const mlx::Array w = TRY(weight.transpose({1, 0}, device));
  if (!clip) return ops::matmul::matmul(x, w, device);
  const mlx::Array clipped = TRY(ops::arith::clip(x, (*clip)[0], (*clip)[1], device));
  const mlx::Array y = TRY(ops::matmul::matmul(clipped, w, device));
  return ops::arith::clip(y, (*clip)[2], (*clip)[3], device);
}

Result<mlx::Array> MultimodalEmbedder::forward(const mlx::Array& x, mlx::Device device) const {
  // The null weight means the norm has no learned scale, so eps is its only parameter.
  const mlx::Array normed = TRY(mlx::fast_ops::rms_norm(x, nullptr, eps, device));
  return embedding_projection.forward(normed, device);
}

// Returns nullopt when the projection is of another kind or its tensor has fewer than two axes, so
// callers must treat the width as possibly unknown.
std::optional<int64_t> MultimodalEmbedder::projection_input_dim() const {
  if (const auto* dense = std::get_if<layers::Linear::Dense>(&embedding_projection.kind)) {
    const auto shape = dense->weight.shape();
    if (shape.size() < 2) return std::nullopt;
    return shape[1];
  }
  if (const auto* q = std::get_if<layers::Linear::Quantized>(&embedding_projection.kind)) {
    const auto shape = q->scales.shape();
    if (shape.size() < 2) return std::nullopt;
    // Packed weights do not show the unpacked width, but the scales hold one entry per group in a
    // row: 24 scales with groups of 32 mean 768 inputs.
    return int64_t{shape[1]} * q->group_size;
  }
  return std::nullopt;
}

Result<QuantSettings> read_quant_params(const std::filesystem::path& model_dir) {
  const loader::Json config = TRY(read_raw_config(model_dir));
  QuantSettings out;
  // A config without a quantization object means mxfp8, and group size and bits then keep the
  // defaults of QuantSettings.
  std::string mode = "mxfp8";
  if (const loader::Json* q = config_keys::member(config, "quantization"); q != nullptr && q->is_object()) {
    if (auto g = config_keys::count_of(config_keys::member(*q, "group_size"))) out.group_size = static_cast<int32_t>(*g);
    if (auto b = config_keys::count_of(config_keys::member(*q, "bits"))) out.bits = static_cast<int32_t>(*b);
    if (const loader::Json* m = config_keys::member(*q, "mode"); m != nullptr && m->is_string()) mode = m->get<std::string>();
  }
  out.mode = layers::quant_mode_from(mode);
  return out;
}

Result<ClippableLinear> load_clippable_linear(ShardTensors& tensors, const std::string& prefix, bool allow_clip,
                                             std::string_view what) {
  ClippableLinear out;
  out.weight = TRY(tensors.load_f32(prefix + ".linear.weight", what));
  // input_min alone decides whether the layer has bounds. Once it is found, the other three are
  // loaded as well, and a failure on one of them fails the whole load.
  if (allow_clip && tensors.has(prefix + ".input_min")) {
    mlx::Array input_min = TRY(tensors.load_f32(prefix + ".input_min", what));
    mlx::Array input_max = TRY(tensors.load_f32(prefix + ".input_max", what));
    mlx::Array output_min = TRY(tensors.load_f32(prefix + ".output_min", what));
    mlx::Array output_max = TRY(tensors.load_f32(prefix + ".output_max", what));
    // ClippableLinear::forward reads these by index, so the order must stay input min, input max,
    // output min, output max.
    out.clip = std::array<mlx::Array, 4>{std::move(input_min), std::move(input_max), std::move(output_min),
                                         std::move(output_max)};
  }
  return out;
}

Result<MultimodalEmbedder> load_multimodal_embedder(const std::filesystem::path& model_dir, std::string_view prefix,
                                                    float eps) {
  ShardTensors tensors = TRY(ShardTensors::open(model_dir));
  const std::string n = std::string(prefix) + ".embedding_projection";
  MultimodalEmbedder out;
  out.eps = eps;
  // Quantized tensors are loaded raw to keep their packed form, while the dense branch asks for
  // F32.
  if (tensors.has(n + ".scales")) {
    layers::QuantizedMatrix m;
    m.weight = TRY(tensors.load_raw(n + ".weight", "gemma4 vision"));
    m.scales = TRY(tensors.load_raw(n + ".scales", "gemma4 vision"));
    if (tensors.has(n + ".biases")) m.biases = TRY(tensors.load_raw(n + ".biases", "gemma4 vision"));
    const QuantSettings q = TRY(read_quant_params(model_dir));
    m.mode = q.mode;
    m.group_size = q.group_size;
    m.bits = q.bits;
    out.embedding_projection = layers::Linear::quantized(std::move(m));
  } else {
    out.embedding_projection = layers::Linear::dense(TRY(tensors.load_f32(n + ".weight", "gemma4 embedder")));
  }
  return out;
}

}  // namespace tessel::models::gemma4::vision
