// Filling the codec decoder records from the speech-tokenizer checkpoint.

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "tessel/audio/tts_codec.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio::tts {
namespace {

// Builds the decoder's records from named checkpoint tensors, working on the CPU device.
// load_codec_decoder drives the load: each helper appends its field names to a prefix and fills
// one record, and the first failed read ends the whole load, so no partly filled decoder is
// returned. Kernels are turned from the file's axis order into the one the forward passes use, and
// codebooks are computed from two stored tensors. Strides, paddings and dilations are fixed in the
// code, while the attention shape comes from config.json, checked against a loaded weight.
constexpr Device kLoadDevice = Device::Cpu;
// With the first codebook this makes the 16 code groups of a frame; check_codes refuses a decoder
// holding any other number.
constexpr size_t kRestCodebooks = 15;
constexpr size_t kPreTransLayers = 8;
constexpr float kCodecEps = 1e-6f;

// The kernel has to end up on axis 1, because causal() reads shape()[1] as the kernel length when
// it decides whether the fused convolution applies.
TtsResult<Array> conv_weight(const Array& file_weight) {
  // [out, in, kernel] -> [out, kernel, in]
  return TRY(file_weight.transpose({0, 2, 1}, kLoadDevice));
}

// Both convolutions must keep the frame count, since the block's input is added to the result.
// That needs a padding of (kernel - 1) x dilation: 6 x dilation fits a kernel of 7, so dilation 9
// gives 54, and 0 fits a kernel of 1.
TtsResult<ResBlock> load_res_block(const Checkpoint& checkpoint, const std::string& prefix, int32_t dilation) {
  ResBlock block;
  block.act1 = TRY(load_snake_beta(checkpoint, prefix + ".act1"));
  block.conv1 = TRY(load_codec_conv1d_dil(checkpoint, prefix + ".conv1.conv", 6 * dilation, dilation));
  block.act2 = TRY(load_snake_beta(checkpoint, prefix + ".act2"));
  block.conv2 = TRY(load_codec_conv1d_dil(checkpoint, prefix + ".conv2.conv", 0, 1));
  return block;
}

TtsResult<PreTransLayer> load_pre_trans_layer(const Checkpoint& checkpoint, const std::string& prefix) {
  PreTransLayer layer;
  layer.input_layernorm = RmsNormLayer{TRY(checkpoint.load_tensor(prefix + ".input_layernorm.weight")), kCodecEps};
  layer.post_attention_layernorm =
      RmsNormLayer{TRY(checkpoint.load_tensor(prefix + ".post_attention_layernorm.weight")), kCodecEps};
  layer.self_attn = TRY(load_pre_trans_attn(checkpoint, prefix + ".self_attn"));
  layer.mlp = TRY(load_pre_trans_mlp(checkpoint, prefix + ".mlp"));
  layer.self_attn_layer_scale = TRY(checkpoint.load_tensor(prefix + ".self_attn_layer_scale.scale"));
  layer.mlp_layer_scale = TRY(checkpoint.load_tensor(prefix + ".mlp_layer_scale.scale"));
  return layer;
}

// A positive integer member of `block`, or nothing when absent; present but not one is an error.
TtsResult<std::optional<int64_t>> positive_member(const nlohmann::json& block, const char* key) {
  if (!block.contains(key)) return std::optional<int64_t>();
  const nlohmann::json& v = block[key];
  // The type test comes first because reading a string or object as a number would throw. A float
  // such as 16.0 is refused too, and the INT32_MAX bound lets the caller narrow the value to
  // int32_t without loss.
  if (!v.is_number_integer() || v.get<int64_t>() <= 0 || v.get<int64_t>() > INT32_MAX)
    return common::fail(TtsError::model_load("config.json decoder_config." + std::string(key) +
                                             " must be a positive integer"));
  return std::optional<int64_t>(v.get<int64_t>());
}

}  // namespace

// A missing bias is not an error and leaves conv.bias empty. The padding is only recorded here:
// when the fused path does not apply, forward pads both ends by it and then cuts that many frames
// off the end.
TtsResult<CodecConv1d> load_codec_conv1d_dil(const Checkpoint& checkpoint, const std::string& prefix, int32_t padding,
                                             int32_t dilation) {
  Array weight = TRY(checkpoint.load_tensor(prefix + ".weight"));
  CodecConv1d conv;
  conv.bias = TRY(checkpoint.load_optional(prefix + ".bias"));
  conv.weight = TRY(conv_weight(weight));
  conv.padding = padding;
  conv.dilation = dilation;
  return conv;
}

TtsResult<CodecConvT1d> load_codec_conv_t1d(const Checkpoint& checkpoint, const std::string& prefix, int32_t stride) {
  Array weight = TRY(checkpoint.load_tensor(prefix + ".weight"));
  CodecConvT1d conv;
  conv.bias = TRY(checkpoint.load_optional(prefix + ".bias"));
  // [in, out, kernel] -> [out, kernel, in]
  conv.weight = TRY(weight.transpose({1, 2, 0}, kLoadDevice));
  conv.stride = stride;
  // A transposed convolution gives (T - 1) x stride + kernel frames, so dropping kernel - stride
  // leaves exactly T x stride. With T = 10, stride 2 and kernel 4, 22 frames are cut to 20. The
  // kernel is read after the transpose, when it is on axis 1.
  conv.trim = TRY(conv.weight.dim(1)) - stride;
  return conv;
}

TtsResult<VqCodebook> load_vq_codebook(const Checkpoint& checkpoint, const std::string& prefix) {
  namespace ops = mlx::ops;
  Array sum = TRY(checkpoint.load_tensor(prefix + "._codebook.embedding_sum"));
  Array usage = TRY(checkpoint.load_tensor(prefix + "._codebook.cluster_usage"));
  const float floor = 1e-5f;  // an entry never used is divided by this, not by zero
  Array floor_array =
      TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(&floor), sizeof floor}, {1}, mlx::Dtype::F32));
  usage = TRY(ops::shape::maximum(usage, floor_array, kLoadDevice));
  // As a column, each count divides its own row of the sums: a row [6, 3] with usage 3 becomes the
  // entry [2, 1]. Left flat, the counts would line up with the embedding width instead.
  usage = TRY(usage.reshape({TRY(usage.dim(0)), 1}, kLoadDevice));
  return VqCodebook{TRY(ops::arith::divide(sum, usage, kLoadDevice))};
}

TtsResult<Plain> load_plain_p(const Checkpoint& checkpoint, const std::string& prefix) {
  Plain plain;
  plain.weight = TRY(checkpoint.load_tensor(prefix + ".weight"));
  plain.bias = TRY(checkpoint.load_optional(prefix + ".bias"));
  return plain;
}

// Both tensors are kept as stored; snake_factors takes their exponentials on use, so applying exp
// here would do it twice.
TtsResult<SnakeBeta> load_snake_beta(const Checkpoint& checkpoint, const std::string& prefix) {
  SnakeBeta snake;
  snake.alpha = TRY(checkpoint.load_tensor(prefix + ".alpha"));
  snake.beta = TRY(checkpoint.load_tensor(prefix + ".beta"));
  return snake;
}

TtsResult<ConvNeXt> load_conv_next(const Checkpoint& checkpoint, const std::string& prefix) {
  ConvNeXt block;
  Array weight = TRY(checkpoint.load_tensor(prefix + ".dwconv.conv.weight"));
  block.dwconv.weight = TRY(conv_weight(weight));
  block.dwconv.bias = TRY(checkpoint.load_optional(prefix + ".dwconv.conv.bias"));
  // One group per output channel makes the convolution depthwise. With more than one channel,
  // causal() is then false and forward takes the general path with its trim.
  block.dwconv.groups = TRY(block.dwconv.weight.dim(0));
  // For a kernel of 7, padding both ends gives T + 6 frames and the trim removes 6, so the result
  // can be added to the block's input.
  block.dwconv.padding = 6;
  block.dwconv.dilation = 1;
  block.norm_weight = TRY(checkpoint.load_tensor(prefix + ".norm.weight"));
  block.norm_bias = TRY(checkpoint.load_tensor(prefix + ".norm.bias"));
  block.pwconv1_weight = TRY(checkpoint.load_tensor(prefix + ".pwconv1.weight"));
  block.pwconv1_bias = TRY(checkpoint.load_tensor(prefix + ".pwconv1.bias"));
  block.pwconv2_weight = TRY(checkpoint.load_tensor(prefix + ".pwconv2.weight"));
  block.pwconv2_bias = TRY(checkpoint.load_tensor(prefix + ".pwconv2.bias"));
  block.gamma = TRY(checkpoint.load_tensor(prefix + ".gamma"));
  block.norm_eps = kCodecEps;
  return block;
}

TtsResult<PreTransAttn> load_pre_trans_attn(const Checkpoint& checkpoint, const std::string& prefix) {
  PreTransAttn attn;
  attn.q_proj = TRY(load_plain_p(checkpoint, prefix + ".q_proj"));
  attn.k_proj = TRY(load_plain_p(checkpoint, prefix + ".k_proj"));
  attn.v_proj = TRY(load_plain_p(checkpoint, prefix + ".v_proj"));
  attn.o_proj = TRY(load_plain_p(checkpoint, prefix + ".o_proj"));
  return attn;
}

TtsResult<PreTransMlp> load_pre_trans_mlp(const Checkpoint& checkpoint, const std::string& prefix) {
  PreTransMlp mlp;
  mlp.gate_proj = TRY(load_plain_p(checkpoint, prefix + ".gate_proj"));
  mlp.up_proj = TRY(load_plain_p(checkpoint, prefix + ".up_proj"));
  mlp.down_proj = TRY(load_plain_p(checkpoint, prefix + ".down_proj"));
  return mlp;
}

TtsResult<DecoderGroup> load_decoder_group(const Checkpoint& checkpoint, size_t g) {
  if (g >= kDecoderRates.size())
    return common::fail(TtsError::model_load("decoder group " + std::to_string(g) + " of " +
                                             std::to_string(kDecoderRates.size())));
  // Name index 0 belongs to the input convolution, so group 0 is read from decoder.decoder.1.
  const std::string d = "decoder.decoder." + std::to_string(g + 1);
  DecoderGroup group;
  group.snake = TRY(load_snake_beta(checkpoint, d + ".block.0"));
  group.upsample = TRY(load_codec_conv_t1d(checkpoint, d + ".block.1.conv", kDecoderRates[g]));
  // Pairs of block index and dilation; indices 0 and 1 are the activation and the upsampling. The
  // units run in this order, and with kernels of 7 they look back 6 + 18 + 54 = 78 frames in
  // total.
  const std::pair<int, int32_t> units[] = {{2, 1}, {3, 3}, {4, 9}};
  for (const auto& [block, dilation] : units)
    group.res_blocks.push_back(TRY(load_res_block(checkpoint, d + ".block." + std::to_string(block), dilation)));
  return group;
}

TtsResult<PreTransShape> read_pre_trans_shape(const std::filesystem::path& codec_dir, const Array& q_proj_weight) {
  const std::string q_name = "decoder.pre_transformer.layers.0.self_attn.q_proj.weight";
  PreTransShape shape;
  const int32_t rows = TRY(q_proj_weight.dim(0));
  std::optional<int64_t> heads, head_dim;
  // An unreadable file, invalid JSON or a missing decoder_config falls through to the defaults
  // below. A head count or width that is present but unusable still fails the load.
  auto text = common::read_whole_file(codec_dir / "config.json");
  if (text.ok()) {
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("decoder_config") && doc["decoder_config"].is_object()) {
      const nlohmann::json& block = doc["decoder_config"];
      heads = TRY(positive_member(block, "num_attention_heads"));
      head_dim = TRY(positive_member(block, "head_dim"));
      if (block.contains("rope_theta") && block["rope_theta"].is_number())
        shape.rope_theta = block["rope_theta"].get<float>();
    }
  }
  shape.n_heads = int32_t(heads.value_or(16));
  // Without a configured width the rows are shared among the heads: 1024 rows and 16 heads give
  // 64. The divisor cannot be zero, since positive_member lets only positive counts through.
  shape.head_dim = int32_t(head_dim.value_or(rows / shape.n_heads));
  // This also catches a division with a remainder: 1000 rows over 16 heads give 62, and 16 x 62 =
  // 992 is refused. The forward pass reshapes by these two numbers, and the 64-bit product cannot
  // overflow.
  if (shape.head_dim <= 0 || int64_t(shape.n_heads) * shape.head_dim != rows)
    return common::fail(TtsError::model_load(q_name + ": " + std::to_string(rows) + " rows are not " +
                                             std::to_string(shape.n_heads) + " heads of width " +
                                             std::to_string(shape.head_dim)));
  shape.scale = std::pow(float(shape.head_dim), -0.5f);
  return shape;
}

TtsResult<CodecDecoder> load_codec_decoder(const Checkpoint& checkpoint, const std::filesystem::path& codec_dir) {
  CodecDecoder codec;
  const std::string q = "decoder.quantizer.";
  codec.rvq_first_output_proj = TRY(load_codec_conv1d_dil(checkpoint, q + "rvq_first.output_proj", 0, 1));
  codec.rvq_first_codebook = TRY(load_vq_codebook(checkpoint, q + "rvq_first.vq.layers.0"));
  codec.rvq_rest_output_proj = TRY(load_codec_conv1d_dil(checkpoint, q + "rvq_rest.output_proj", 0, 1));
  for (size_t i = 0; i < kRestCodebooks; ++i)
    codec.rvq_rest_codebooks.push_back(
        TRY(load_vq_codebook(checkpoint, q + "rvq_rest.vq.layers." + std::to_string(i))));
  codec.pre_conv = TRY(load_codec_conv1d_dil(checkpoint, "decoder.pre_conv.conv", 2, 1));
  codec.pre_transformer_input_proj = TRY(load_plain_p(checkpoint, "decoder.pre_transformer.input_proj"));
  codec.pre_transformer_output_proj = TRY(load_plain_p(checkpoint, "decoder.pre_transformer.output_proj"));
  codec.pre_transformer_norm =
      RmsNormLayer{TRY(checkpoint.load_tensor("decoder.pre_transformer.norm.weight")), kCodecEps};
  for (size_t i = 0; i < kPreTransLayers; ++i)
    codec.pre_transformer_layers.push_back(
        TRY(load_pre_trans_layer(checkpoint, "decoder.pre_transformer.layers." + std::to_string(i))));
  // Has to follow the loop above, as it measures layer 0's query weight. The one shape then serves
  // every layer.
  codec.pre_transformer_shape =
      TRY(read_pre_trans_shape(codec_dir, codec.pre_transformer_layers[0].self_attn.q_proj.weight));
  // Each stage doubles the frames before its ConvNeXt block, so 10 code frames leave the pair as
  // 40.
  for (int i = 0; i < 2; ++i) {
    const std::string u = "decoder.upsample." + std::to_string(i);
    CodecConvT1d up = TRY(load_codec_conv_t1d(checkpoint, u + ".0.conv", 2));
    ConvNeXt block = TRY(load_conv_next(checkpoint, u + ".1"));
    codec.upsample.emplace_back(std::move(up), std::move(block));
  }
  codec.decoder_in = TRY(load_codec_conv1d_dil(checkpoint, "decoder.decoder.0.conv", 6, 1));
  // Groups are stored in running order. decode takes each group's opening activation inside the
  // convolution before it, so reordering them would also change those activations.
  for (size_t g = 0; g < kDecoderRates.size(); ++g) codec.groups.push_back(TRY(load_decoder_group(checkpoint, g)));
  codec.final_act = TRY(load_snake_beta(checkpoint, "decoder.decoder.5"));
  codec.final_conv = TRY(load_codec_conv1d_dil(checkpoint, "decoder.decoder.6.conv", 6, 1));
  return codec;
}

}  // namespace tessel::audio::tts
