// Loading a Whisper model folder: config.json, then the encoder and decoder records from the
// weights.npz map, in an order that makes the first missing tensor the one reported.

#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokens.h"

namespace tessel::audio {
namespace {

constexpr const char* kTarget = "tessel_audio::whisper";

// Builds the dotted tensor names. Each loader adds one part, so "encoder.blocks.0" grows through
// "attn" and "query" to "encoder.blocks.0.attn.query.weight", which must match a key of the map
// exactly.
std::string join(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + "." + std::string(name);
}

// Reinterprets the floats in place as bytes, four per value. The product of the shape must equal
// values.size(); both callers size their table from the same clamped numbers they pass as the
// shape.
WhisperResult<Array> f32_array(const std::vector<float>& values, std::vector<int32_t> shape) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float));
  return TRY(Array::from_bytes(bytes, shape, mlx::Dtype::F32));
}

// A block's layers in load order: attention and its norm, the cross-attention and its norm
// (decoder blocks), then the feed-forward layers and their norm.
template <class Block>
WhisperResult<Block> load_block(const WeightMap& w, const std::string& prefix, uint32_t n_head) {
  Block block;
  block.attn = TRY(MultiHeadAttention::load(w, join(prefix, "attn"), int32_t(n_head)));
  block.attn_ln = TRY(LayerNorm::load(w, join(prefix, "attn_ln")));
  // A compile-time branch, because it is discarded for EncoderBlock, which then needs no
  // cross-attention members.
  if constexpr (std::is_same_v<Block, DecoderBlock>) {
    block.cross_attn = TRY(MultiHeadAttention::load(w, join(prefix, "cross_attn"), int32_t(n_head)));
    block.cross_attn_ln = TRY(LayerNorm::load(w, join(prefix, "cross_attn_ln")));
  }
  block.mlp1 = TRY(Linear::load(w, join(prefix, "mlp1"), true));
  block.mlp2 = TRY(Linear::load(w, join(prefix, "mlp2"), true));
  block.mlp_ln = TRY(LayerNorm::load(w, join(prefix, "mlp_ln")));
  return block;
}

}  // namespace

// The lookup behind every required tensor. An absent name becomes a missing_weight error carrying
// the full dotted name. The result is made with try_clone, so the map keeps its entry and the same
// name can be fetched again.
WhisperResult<Array> get_weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) return common::fail(WhisperError::missing_weight(name));
  return TRY(it->second.try_clone());
}

// The weight is required, the bias optional: with bias_allowed set, an absent bias is no error and
// linear.bias keeps its default. With it unset the map isn't even searched, so a bias stored there
// is ignored.
WhisperResult<Linear> Linear::load(const WeightMap& weights, std::string_view prefix, bool bias_allowed) {
  Linear linear;
  linear.weight = TRY(get_weight(weights, join(prefix, "weight")));
  if (bias_allowed) {
    auto it = weights.find(join(prefix, "bias"));
    if (it != weights.end()) linear.bias = TRY(it->second.try_clone());
  }
  return linear;
}

// Unlike in Linear, the bias is required here, and a norm without one fails the load.
WhisperResult<LayerNorm> LayerNorm::load(const WeightMap& weights, std::string_view prefix) {
  LayerNorm norm;
  norm.weight = TRY(get_weight(weights, join(prefix, "weight")));
  norm.bias = TRY(get_weight(weights, join(prefix, "bias")));
  return norm;
}

WhisperResult<MultiHeadAttention> MultiHeadAttention::load(const WeightMap& weights, std::string_view prefix,
                                                           int32_t n_head) {
  MultiHeadAttention attn;
  attn.query = TRY(Linear::load(weights, join(prefix, "query"), true));
  // The key projection is the one layer loaded without a bias.
  attn.key = TRY(Linear::load(weights, join(prefix, "key"), false));
  attn.value = TRY(Linear::load(weights, join(prefix, "value"), true));
  attn.out = TRY(Linear::load(weights, join(prefix, "out"), true));
  // The head count comes from the config; the tensors are not consulted for it.
  attn.n_head = n_head;
  return attn;
}

WhisperResult<AudioEncoder> AudioEncoder::load(const WeightMap& weights, const WhisperConfig& config) {
  AudioEncoder enc;
  enc.conv1_weight = TRY(get_weight(weights, "encoder.conv1.weight"));
  enc.conv1_bias = TRY(get_weight(weights, "encoder.conv1.bias"));
  enc.conv2_weight = TRY(get_weight(weights, "encoder.conv2.weight"));
  enc.conv2_bias = TRY(get_weight(weights, "encoder.conv2.bias"));
  // The config decides how many blocks are read: with n_audio_layer 4, blocks 0 to 3 must exist
  // and any higher ones in the map are ignored. Block i lands at index i.
  for (uint32_t i = 0; i < config.n_audio_layer; ++i)
    enc.blocks.push_back(TRY(load_block<EncoderBlock>(weights, "encoder.blocks." + std::to_string(i),
                                                      config.n_audio_head)));
  enc.ln_post = TRY(LayerNorm::load(weights, "encoder.ln_post"));
  // Computed from the config, not read from the map, whereas the decoder's positional embedding is
  // a stored tensor.
  enc.positional_embedding = TRY(build_sinusoids(int32_t(config.n_audio_ctx), int32_t(config.n_audio_state)));
  common::log(common::LogLevel::Info, kTarget, "AudioEncoder loaded",
              {common::LogField::number("n_audio_layer", config.n_audio_layer)});
  return enc;
}

WhisperResult<TextDecoder> TextDecoder::load(const WeightMap& weights, const WhisperConfig& config) {
  TextDecoder dec;
  dec.token_embedding = TRY(get_weight(weights, "decoder.token_embedding.weight"));
  dec.positional_embedding = TRY(get_weight(weights, "decoder.positional_embedding"));
  for (uint32_t i = 0; i < config.n_text_layer; ++i)
    dec.blocks.push_back(TRY(load_block<DecoderBlock>(weights, "decoder.blocks." + std::to_string(i),
                                                      config.n_text_head)));
  dec.ln = TRY(LayerNorm::load(weights, "decoder.ln"));
  // Built once for the full text context, n_text_ctx by n_text_ctx.
  dec.mask = TRY(build_causal_mask(int32_t(config.n_text_ctx)));
  dec.n_state = int32_t(config.n_text_state);
  common::log(common::LogLevel::Info, kTarget, "TextDecoder loaded",
              {common::LogField::number("n_text_layer", config.n_text_layer),
               common::LogField::number("n_vocab", config.n_vocab)});
  return dec;
}

WhisperResult<WhisperModel> WhisperModel::load(const std::filesystem::path& dir) {
  const auto config_path = dir / "config.json";
  auto text = common::read_whole_file(config_path);
  // An unreadable config is reported through the weight_file error, so the "config.json: " prefix
  // is what tells which file failed.
  if (!text.ok()) return common::fail(WhisperError::weight_file("config.json: " + text.error().message()));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "Whisper config loaded",
             {{"stage", "config"}, {"path", config_path.string()}});
  WhisperModel model;
  model.config = TRY(WhisperConfig::from_json(*text));
  // The vocabulary's size places its special tokens; a model of any other size would load and
  // then fail (or read its tokens wrongly) on every request.
  if (!WhisperVocab::of_size(model.config.n_vocab))
    return common::fail(WhisperError::config(unsupported_vocab_message(model.config.n_vocab)));
  common::log(common::LogLevel::Info, kTarget, "loading Whisper",
              {common::LogField::number("n_mels", model.config.n_mels),
               common::LogField::number("n_vocab", model.config.n_vocab)});

  const auto weights_path = dir / "weights.npz";
  // The error_code overload keeps file_size from throwing. The size only feeds the log line, so a
  // failure here is logged as 0 and load_npz decides whether the load fails.
  std::error_code ec;
  uintmax_t bytes = std::filesystem::file_size(weights_path, ec);
  if (ec) bytes = 0;
  COMMON_LOG(common::LogLevel::Debug, kTarget, "loading Whisper weights.npz",
             {{"stage", "weights"}, {"path", weights_path.string()}, common::LogField::number("bytes", bytes)});
  WeightMap weights = TRY(load_npz(weights_path));
  // The encoder goes first, so when both halves lack tensors the error names an encoder one.
  model.encoder = TRY(AudioEncoder::load(weights, model.config));
  model.decoder = TRY(TextDecoder::load(weights, model.config));
  return model;
}

WhisperResult<Array> build_sinusoids(int32_t length, int32_t channels) {
  // Negative sizes become 0 before the casts to size_t, where they would wrap to huge values. A
  // zero size gives an empty table.
  const int32_t rows = std::max(length, 0), cols = std::max(channels, 0);
  // The zero fill shows in the result when cols is odd: with 5 columns half is 2, sines take
  // columns 0 and 1, cosines 2 and 3, and column 4 stays 0.
  std::vector<float> table(size_t(rows) * size_t(cols), 0.0f);
  const int32_t half = cols / 2;
  if (half >= 1) {
    // With one pair the increment is infinite; its only column is the unit frequency.
    const double increment = std::log(10000.0) / double(half - 1);
    for (int32_t j = 0; j < half; ++j) {
      // The frequencies fall geometrically from 1 to 1/10000: with 4 columns, row t holds sin(t),
      // sin(t/10000), cos(t), cos(t/10000). The first is set directly because with a single pair 0
      // times the infinite increment would be NaN.
      const float inv = j == 0 ? 1.0f : float(std::exp(-double(j) * increment));
      for (int32_t t = 0; t < rows; ++t) {
        const float angle = float(t) * inv;
        table[size_t(t) * cols + j] = std::sin(angle);
        table[size_t(t) * cols + half + j] = std::cos(angle);
      }
    }
  }
  return f32_array(table, {rows, cols});
}

// Row r has 0 up to and including column r and -1e9 after it. For n = 3 the rows are (0, -1e9,
// -1e9), (0, 0, -1e9) and (0, 0, 0). Zero or negative n gives an empty 0 by 0 mask.
WhisperResult<Array> build_causal_mask(int32_t n) {
  const int32_t size = std::max(n, 0);
  std::vector<float> mask(size_t(size) * size_t(size), 0.0f);
  for (int32_t r = 0; r < size; ++r)
    for (int32_t c = r + 1; c < size; ++c) mask[size_t(r) * size + c] = -1e9f;
  return f32_array(mask, {size, size});
}

}  // namespace tessel::audio
