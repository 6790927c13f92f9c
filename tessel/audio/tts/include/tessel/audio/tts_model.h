#pragma once
// The Qwen3-TTS talker and code predictor held in runtime arrays: the records filled from the
// quantized talker checkpoint, loading of both weight sets into a TtsModel, and the forward
// passes. Everything stays lazy until argmax_last reads a code back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/audio/tts_config.h"
#include "tessel/audio/tts_error.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/array.h"

namespace tessel::audio::tts {

using mlx::Array;
using mlx::Device;

struct CodecDecoder;  // tts_codec.h

// An 8-bit affine linear layer, groups of 64, applied as x * weight^T (+ bias).
struct Linear {
  Array weight, scales, biases;
  std::optional<Array> bias;
  int32_t group_size = 64;
  int32_t bits = 8;

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct RmsNormLayer {
  Array weight;
  float eps = 1e-6f;

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct Embedding {
  Array table;  // [entries, width]

  // I32 ids of any shape -> ids shape followed by width.
  TtsResult<Array> forward(const Array& ids, Device device) const;
};

// One id as [1, 1, width]; an id outside the table is refused before any lookup.
TtsResult<Array> lookup_embed(const Embedding& embedding, int32_t id, Device device);

// The keys and values one attention layer has seen, [B, kv_heads, positions, head_dim] each, in
// buffers with spare room: an append writes its rows in place instead of copying the history.
class KvSlot {
 public:
  // Appends keys and values [B, kv_heads, L, D]; returns every position's keys and values.
  TtsResult<std::pair<Array, Array>> update_and_fetch(const Array& keys, const Array& values, Device device);
  // Room for `positions` rows of [B, kv_heads, *, D] buffers; existing rows kept.
  TtsResult<void> reserve(int32_t batch, int32_t kv_heads, int32_t head_dim, mlx::Dtype dtype, int32_t positions,
                          Device device);
  int32_t length() const { return length_; }
  // Forgets every position; the buffers stay for the next appends.
  void clear() { length_ = 0; }

  // For the fused projection path that writes its rows straight into the buffers: the caller
  // reserves, writes rows [length, length + n) and then calls advance(n).
  Array& key_buffer() { return keys_; }
  Array& value_buffer() { return values_; }
  void advance(int32_t n) { length_ += n; }

 private:
  // The buffers and length move together: rows below length_ are the history, rows above are
  // spare and hold nothing meaningful.
  Array keys_, values_;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
};

struct TalkerMlp {
  Linear gate_proj, up_proj, down_proj;

  TtsResult<Array> forward(const Array& x, Device device) const;
};

struct TalkerAttn {
  Linear q_proj, k_proj, v_proj, o_proj;
  RmsNormLayer q_norm, k_norm;  // over one head's width
  uint32_t n_heads = 0, n_kv_heads = 0, head_dim = 0;
  float scale = 0.0f;  // head_dim^-0.5
  float rope_theta = 10000.0f;
};

struct TalkerLayer {
  TalkerAttn self_attn;
  TalkerMlp mlp;
  RmsNormLayer input_layernorm, post_attention_layernorm;

  // x [B, L, width] at positions offset .. offset + L - 1, which must follow the slot's history.
  TtsResult<Array> forward(const Array& x, KvSlot& slot, int32_t offset, Device device) const;
};

struct CodePredictor {
  std::vector<Embedding> codec_embeddings;  // 15: table i embeds code group i + 1
  Linear small_to_mtp_projection;          // talker width -> predictor width
  std::vector<TalkerLayer> layers;
  RmsNormLayer norm;
  std::vector<Linear> lm_heads;  // 15: head i predicts code group i + 1

  // The logits [1, L, head vocabulary] of output head `head`; x is already projected.
  TtsResult<Array> forward(const Array& x, std::vector<KvSlot>& slots, int32_t offset, size_t head,
                           Device device) const;
};

struct TalkerModel {
  Embedding text_embedding, codec_embedding;
  Linear text_projection_fc1, text_projection_fc2;
  std::vector<TalkerLayer> layers;
  RmsNormLayer norm;
  Linear codec_head;
  CodePredictor code_predictor;

  // ids I32 [1, n] -> [1, n, hidden].
  TtsResult<Array> embed_text(const Array& ids, Device device) const;
  struct Output {
    Array logits;  // [1, L, codec vocabulary]
    Array hidden;  // [1, L, hidden], after the final norm
  };
  TtsResult<Output> forward(const Array& x, std::vector<KvSlot>& slots, int32_t offset, Device device) const;
};

// Rotary tables (cos, sin) [1, L, head_dim] F32 for positions offset .. offset + L - 1 in the
// rotate-half layout.
TtsResult<std::pair<Array, Array>> build_rope(int32_t offset, int32_t length, int32_t head_dim, float base,
                                              Device device);
// x [B, H, L, D] rotated by the tables of build_rope.
TtsResult<Array> apply_rope(const Array& x, const Array& cos, const Array& sin, Device device);

// The window that keeps codec ids [start, V) out of the choice except `keep`.
struct SuppressWindow {
  int32_t start = 0;
  int32_t keep = 0;
};
// The id of the largest logit at the last position of logits [1, L, V]; evaluates.
TtsResult<uint32_t> argmax_last(const Array& logits, std::optional<SuppressWindow> window, Device device);

// The talker's window: the top 1024 codec ids except end of speech.
TtsResult<SuppressWindow> talker_window(const TalkerConfig& config);

class TtsModel {
 public:
  TtsModel(TtsConfig config, std::filesystem::path talker_path, std::filesystem::path codec_path);
  ~TtsModel();
  TtsModel(TtsModel&&) noexcept;
  TtsModel& operator=(TtsModel&&) noexcept;

  // Reads both checkpoints again. Both weight sets are installed together or not at all: a
  // failure in either phase leaves the model as it was, so the next call simply tries again.
  TtsResult<void> load();

  const TtsConfig& config() const { return config_; }
  const std::filesystem::path& talker_path() const { return talker_path_; }
  const std::filesystem::path& codec_path() const { return codec_path_; }
  const TalkerModel* talker() const { return talker_.get(); }
  const CodecDecoder* codec() const { return codec_.get(); }

 private:
  TtsConfig config_;
  std::filesystem::path talker_path_;
  std::filesystem::path codec_path_;
  std::unique_ptr<TalkerModel> talker_;
  std::unique_ptr<CodecDecoder> codec_;
};

// One checkpoint folder, open for the length of a loading phase.
struct Checkpoint {
  loader::ShardIndex index;
  loader::ShardSet shards;

  static TtsResult<Checkpoint> open(const std::filesystem::path& dir);
  // A tensor by name: "{name}: {error}" as ModelLoad when it cannot be read.
  TtsResult<Array> load_tensor(const std::string& name) const;
  // The tensor only when the index lists it.
  TtsResult<std::optional<Array>> load_optional(const std::string& name) const;
};

// The shapes of one attention: the talker's from its configuration, the code predictor's fixed.
struct LayerShape {
  uint32_t n_heads = 0, n_kv_heads = 0, head_dim = 0;
  float rope_theta = 10000.0f;
  float rms_norm_eps = 1e-6f;
};
TtsResult<LayerShape> talker_layer_shape(const TalkerConfig& config);
LayerShape predictor_layer_shape(const TalkerConfig& config);

TtsResult<Linear> load_quant_linear(const Checkpoint& checkpoint, const std::string& prefix);
TtsResult<TalkerLayer> load_talker_layer(const Checkpoint& checkpoint, const std::string& prefix,
                                         const LayerShape& shape);
TtsResult<TalkerModel> load_talker(const Checkpoint& checkpoint, const TalkerConfig& config);

}  // namespace tessel::audio::tts
