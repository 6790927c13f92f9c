#pragma once
// The Whisper encoder-decoder held in runtime arrays: its records, loading from a model folder
// (config.json and weights.npz), and the forward passes. Weights keep the element type and
// layout of the archive; the loaded model is read-only and shared by any number of callers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/audio/npz.h"
#include "tessel/audio/whisper_config.h"
#include "tessel/audio/whisper_error.h"
#include "tessel/mlx/array.h"

namespace tessel::audio {

using mlx::Array;
using mlx::Device;

// A tensor by name: a new handle on the archive's array.
WhisperResult<Array> get_weight(const WeightMap& weights, const std::string& name);

struct Linear {
  Array weight;  // [out, in], applied as x * weight^T
  std::optional<Array> bias;

  static WhisperResult<Linear> load(const WeightMap& weights, std::string_view prefix, bool bias_allowed);
  WhisperResult<Array> forward(const Array& x, Device device) const;
};

// Normalisation over the last axis, written out in separate operations.
struct LayerNorm {
  Array weight, bias;
  float eps = 1e-5f;

  static WhisperResult<LayerNorm> load(const WeightMap& weights, std::string_view prefix);
  WhisperResult<Array> forward(const Array& x, Device device) const;
};

// The self-attention positions of one decoder block over a window, in buffers with room for
// the whole text context: a step writes its own position in place instead of copying every
// earlier one. The caches of successive steps share one store; a cache that is no longer the
// newest one on it (another step has written past it) gets a store of its own, so no cache a
// caller holds ever sees its positions change.
struct SelfAttentionRows {
  std::mutex mu;
  Array key_heads;    // [B, H, capacity, D], scaled as attention uses them
  Array value_heads;  // [B, H, capacity, D]
  int32_t written = 0;  // positions that hold values; rows below it are never written again
};

// What one attention of a decoder block keeps between steps.
struct KvPair {
  // Cross-attention: the keys and values [B, Tk, S] as they leave their projections, the keys
  // split into heads [B, H, D, Tk] and scaled as attention uses them, and the values split into
  // heads [B, H, Tk, D] and laid out contiguously once per window; a step then streams each
  // head's rows instead of gathering them.
  Array keys, values;
  Array scaled_key_heads;
  Array value_heads;
  // Self-attention: the first `positions` rows of a shared store.
  std::shared_ptr<SelfAttentionRows> rows;
  int32_t positions = 0;

  WhisperResult<KvPair> clone() const;
};

struct MultiHeadAttention {
  Linear query, key, value, out;  // the key projection never has a bias
  int32_t n_head = 0;

  struct Output {
    Array out;
    KvPair kv;  // the keys and values this call attended over
  };

  static WhisperResult<MultiHeadAttention> load(const WeightMap& weights, std::string_view prefix, int32_t n_head);
  // Self-attention when `cross` is null (a cache grows by x's positions), cross-attention over
  // `cross` otherwise (a cache is reused as it is). The mask's top-left T x T block is added to
  // the scores. `capacity` > 0 keeps self-attention positions in a store with room for that
  // many (a decoder's text context); 0 keeps none (the encoder, whose keys are dropped at once).
  WhisperResult<Output> forward(const Array& x, const Array* cross, const KvPair* cache, const Array* mask,
                                Device device, int32_t capacity = 0) const;
};

struct EncoderBlock {
  MultiHeadAttention attn;
  LayerNorm attn_ln;
  Linear mlp1, mlp2;
  LayerNorm mlp_ln;

  WhisperResult<Array> forward(const Array& x, Device device) const;
};

struct DecoderBlock {
  MultiHeadAttention attn;
  LayerNorm attn_ln;
  MultiHeadAttention cross_attn;
  LayerNorm cross_attn_ln;
  Linear mlp1, mlp2;
  LayerNorm mlp_ln;
};

struct AudioEncoder {
  Array conv1_weight, conv1_bias;  // [n_audio_state, k, n_mels]
  Array conv2_weight, conv2_bias;  // [n_audio_state, k, n_audio_state]
  std::vector<EncoderBlock> blocks;
  LayerNorm ln_post;
  Array positional_embedding;  // F32 [n_audio_ctx, n_audio_state], computed

  static WhisperResult<AudioEncoder> load(const WeightMap& weights, const WhisperConfig& config);
  // mel F32 [1, frames, n_mels] (3000 frames for a window) -> [1, n_audio_ctx, n_audio_state].
  WhisperResult<Array> forward(const Array& mel, Device device) const;
};

struct TextDecoder {
  Array token_embedding;       // [n_vocab, n_text_state], also the output projection
  Array positional_embedding;  // [n_text_ctx, n_text_state], learned
  std::vector<DecoderBlock> blocks;
  LayerNorm ln;
  Array mask;  // F32 [n_text_ctx, n_text_ctx], computed
  int32_t n_state = 0;

  struct Output {
    Array logits;  // [1, T, n_vocab]
    std::vector<KvPair> self_kv, cross_kv;
    Array row_logits;  // [1, 1, n_vocab] of the position forward_last_and_row names
  };

  static WhisperResult<TextDecoder> load(const WeightMap& weights, const WhisperConfig& config);
  // tokens I32 [1, T] at positions offset..offset+T-1 (which must stay within n_text_ctx). The
  // caches are read, never changed; the caller replaces them with the returned ones. Calls with
  // a self cache take one token at a time.
  WhisperResult<Output> forward(const Array& tokens, const Array& audio_features, int32_t offset,
                                const std::vector<KvPair>& self_kv, const std::vector<KvPair>& cross_kv,
                                Device device) const;
  // The same, with the logits of the last position only ([1, 1, n_vocab]): a prompt's earlier
  // positions need no projection onto the vocabulary.
  WhisperResult<Output> forward_last(const Array& tokens, const Array& audio_features, int32_t offset,
                                     const std::vector<KvPair>& self_kv, const std::vector<KvPair>& cross_kv,
                                     Device device) const;
  // forward_last, with the logits of one more position (0 <= row < T) in row_logits; the last
  // position's logits are forward_last's, bit for bit.
  WhisperResult<Output> forward_last_and_row(const Array& tokens, const Array& audio_features, int32_t offset,
                                             const std::vector<KvPair>& self_kv, const std::vector<KvPair>& cross_kv,
                                             int32_t row, Device device) const;

 private:
  WhisperResult<Output> run(const Array& tokens, const Array& audio_features, int32_t offset,
                            const std::vector<KvPair>& self_kv, const std::vector<KvPair>& cross_kv, bool last_only,
                            std::optional<int32_t> row, Device device) const;
};

struct DecodeFilters;

// One window's greedy decode, with what the reference decoders judge silence by.
struct DecodedWindow {
  std::vector<uint32_t> tokens;  // after the prompt, without a trailing end of text
  // The no-speech token's probability at the start of transcript, from the unmasked logits: how
  // sure the model is, before any text, that the window holds no speech.
  float no_speech_prob = 0;
  // The chosen tokens' mean log-probability under the filters, the end of text among them,
  // over one more than the tokens kept.
  float avg_logprob = 0;
};

struct WhisperModel {
  WhisperConfig config;
  AudioEncoder encoder;
  TextDecoder decoder;

  static WhisperResult<WhisperModel> load(const std::filesystem::path& dir);

  // The tokens of one window: the prompt in one decoder pass, then one token at a time, each
  // row of logits masked by the filters and the highest id taken, until end of text or the
  // budget min(n_text_ctx - prompt, n_text_ctx / 2). Without the prompt and without a trailing
  // end of text. A stop request ends it between steps with Cancelled. The no-speech probability
  // is read at the prompt's last start of transcript (0 when it has none).
  WhisperResult<DecodedWindow> greedy_decode(const Array& audio_features, std::span<const uint32_t> prompt,
                                                     const DecodeFilters& filters, Device device,
                                                     std::stop_token stop = {}) const;
};

// Sinusoidal positions [length, channels]: sines in the first half of each row, cosines in the
// second.
WhisperResult<Array> build_sinusoids(int32_t length, int32_t channels);
// [n, n]: 0 on and below the diagonal, -1e9 above it.
WhisperResult<Array> build_causal_mask(int32_t n);

// The first n values of the flattened logits as f32, padded with negative infinity.
WhisperResult<std::vector<float>> logits_to_f32(const Array& logits, size_t n, Device device);

}  // namespace tessel::audio
