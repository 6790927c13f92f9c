#pragma once
// The codec decoder's weights, read from the speech-tokenizer folder: a fixed record tree whose
// counts, strides, paddings and dilations are constants of the checkpoint layout. Convolution
// weights are kept as the runtime's convolutions take them, [out, kernel, in].

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/audio/tts_model.h"

namespace tessel::audio::tts {

struct CodecConv1d {
  Array weight;  // [out, kernel, in / groups]
  std::optional<Array> bias;
  int32_t padding = 0, groups = 1, dilation = 1;  // stride is always 1

  // Padded on both ends, then the last `padding` frames dropped: causal and length-preserving
  // when padding = (kernel - 1) x dilation. A result too short to trim stays untrimmed.
  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct CodecConvT1d {
  Array weight;  // [out, kernel, in]
  std::optional<Array> bias;
  int32_t stride = 1;
  int32_t trim = 0;  // kernel - stride samples the causal output drops

  // Exactly stride times as long as x.
  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct SnakeBeta {
  Array alpha, beta;  // per channel, on a logarithmic scale

  // x + sin(e^alpha x)^2 / (e^beta + 1e-9)
  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct VqCodebook {
  Array embedding;  // [entries, dim]: embedding_sum / max(cluster_usage, 1e-5)
};

// An unquantized linear layer, [out, in].
struct Plain {
  Array weight;
  std::optional<Array> bias;

  TtsResult<Array> forward(const Array& x, Device device) const;  // x W^T (+ bias)
};

struct PreTransAttn {
  Plain q_proj, k_proj, v_proj, o_proj;

  static TtsResult<Array> lin(const Plain& projection, const Array& x, Device device) {
    return projection.forward(x, device);
  }
};

struct PreTransMlp {
  Plain gate_proj, up_proj, down_proj;

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct PreTransShape;

struct PreTransLayer {
  PreTransAttn self_attn;
  PreTransMlp mlp;
  RmsNormLayer input_layernorm, post_attention_layernorm;
  Array self_attn_layer_scale, mlp_layer_scale;

  // Causal attention over the whole of x [1, L, width], positions 0 .. L - 1, no cache.
  TtsResult<Array> forward(const Array& x, const PreTransShape& shape, Device device) const;
};

// The pre-transformer's attention shape, from the folder's config.json when it gives one.
struct PreTransShape {
  int32_t n_heads = 16;
  int32_t head_dim = 0;
  float scale = 0.0f;  // head_dim^-0.5
  float rope_theta = 10000.0f;
};

struct ConvNeXt {
  CodecConv1d dwconv;  // depthwise: groups = channels
  Array norm_weight, norm_bias;
  float norm_eps = 1e-6f;
  Array pwconv1_weight, pwconv1_bias, pwconv2_weight, pwconv2_bias;
  Array gamma;

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct ResBlock {
  SnakeBeta act1;
  CodecConv1d conv1;
  SnakeBeta act2;
  CodecConv1d conv2;
};

struct DecoderGroup {
  SnakeBeta snake;
  CodecConvT1d upsample;
  std::vector<ResBlock> res_blocks;  // dilations 1, 3, 9

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct CodecDecoder {
  CodecConv1d rvq_first_output_proj;
  VqCodebook rvq_first_codebook;
  CodecConv1d rvq_rest_output_proj;
  std::vector<VqCodebook> rvq_rest_codebooks;  // 15
  CodecConv1d pre_conv;
  Plain pre_transformer_input_proj, pre_transformer_output_proj;
  RmsNormLayer pre_transformer_norm;
  std::vector<PreTransLayer> pre_transformer_layers;  // 8
  PreTransShape pre_transformer_shape;
  std::vector<std::pair<CodecConvT1d, ConvNeXt>> upsample;  // 2, stride 2 each
  CodecConv1d decoder_in;
  std::vector<DecoderGroup> groups;  // rates 8, 5, 4, 3
  SnakeBeta final_act;
  CodecConv1d final_conv;

  // The quantizer's latent [1, T, width]: both projected codebook sums added together.
  TtsResult<Array> latent(const Array& codes, Device device) const;
  // codes I32 [1, 16, T] -> T x (product of the upsampling strides) samples in [-1, 1],
  // built lazily and evaluated once.
  TtsResult<std::vector<float>> decode(const Array& codes, Device device) const;
};

// Samples per code frame: 2 x 2 x 8 x 5 x 4 x 3.
inline constexpr int32_t kSamplesPerFrame = 1920;
inline constexpr std::array<int32_t, 4> kDecoderRates = {8, 5, 4, 3};

TtsResult<CodecConv1d> load_codec_conv1d_dil(const Checkpoint& checkpoint, const std::string& prefix, int32_t padding,
                                             int32_t dilation);
TtsResult<CodecConvT1d> load_codec_conv_t1d(const Checkpoint& checkpoint, const std::string& prefix, int32_t stride);
TtsResult<VqCodebook> load_vq_codebook(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<Plain> load_plain_p(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<SnakeBeta> load_snake_beta(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<ConvNeXt> load_conv_next(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<PreTransAttn> load_pre_trans_attn(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<PreTransMlp> load_pre_trans_mlp(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<DecoderGroup> load_decoder_group(const Checkpoint& checkpoint, size_t g);

// The attention shape of the pre-transformer: config.json's "decoder_config" block of the folder
// when it names them, else 16 heads of q_proj rows / 16. q_proj's row count must be heads x width.
TtsResult<PreTransShape> read_pre_trans_shape(const std::filesystem::path& codec_dir, const Array& q_proj_weight);

// The whole decoder, in the order of its fields.
TtsResult<CodecDecoder> load_codec_decoder(const Checkpoint& checkpoint, const std::filesystem::path& codec_dir);

}  // namespace tessel::audio::tts
