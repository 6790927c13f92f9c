// Loading the embedding model: the text tower and projector in their stored element type, the
// vision tower in f32, every task's adapters, and the retrieval task attached.

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/load_util/shard_tensors.h"
#include "support.h"

namespace tessel::models::jina_v4 {
namespace {

// Builds a ready JinaV4 in load_from_path. The configuration is read first because its layer
// count, head sizes and norm epsilon shape the later steps. The base weights load without
// adapters, and the adapters are read as a separate set covering every task. switch_task then
// joins the two, first in the text layers and then in the projector. Each step runs under TRY, so
// the first error ends the load and no partial model is returned.
constexpr const char* kWhat = "jina-v4";

// Leaves the adapter and the fused weight empty and the scale neutral, so a Linear gives only its
// dense product and bias until a task is attached.
Result<Linear> load_linear(ShardTensors& st, const std::string& prefix) {
  WeightAndBias parts = TRY(load_weight_and_bias(st, prefix, kWhat, false));
  return Linear{std::move(parts.weight), std::move(parts.bias), std::nullopt, 1.0f, std::nullopt};
}

}  // namespace

Result<JinaV4Text> load_text_tower(const std::filesystem::path& model_dir, const JinaV4Config& config) {
  const JinaV4TextConfig& t = config.text;
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: loading text tower (bf16, no LoRA)",
              {common::LogField::number("num_hidden_layers", t.num_hidden_layers),
               common::LogField::number("hidden_size", t.hidden_size),
               common::LogField::number("vocab_size", t.vocab_size)});
  ShardTensors st = TRY(ShardTensors::open(model_dir));
  JinaV4Text text;
  // embed reshapes the rows it takes from embed_tokens to [1, L, hidden_size], so this must equal
  // the table's width.
  text.hidden_size = t.hidden_size;
  text.embed_tokens = TRY(st.load_raw("model.embed_tokens.weight", kWhat));
  text.norm = RmsWeight{TRY(st.load_raw("model.norm.weight", kWhat)), t.rms_norm_eps};
  // The factor 1/sqrt(head_dim) for attention scores, the same in every layer: a head_dim of 64
  // gives 0.125.
  const float scale = std::pow(static_cast<float>(t.head_dim), -0.5f);
  text.layers.reserve(t.num_hidden_layers);
  for (uint64_t i = 0; i < t.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i);
    DecoderLayer layer;
    layer.self_attn.q_proj = TRY(load_linear(st, l + ".self_attn.q_proj"));
    layer.self_attn.k_proj = TRY(load_linear(st, l + ".self_attn.k_proj"));
    layer.self_attn.v_proj = TRY(load_linear(st, l + ".self_attn.v_proj"));
    layer.self_attn.o_proj = TRY(load_linear(st, l + ".self_attn.o_proj"));
    layer.mlp.gate_proj = TRY(load_linear(st, l + ".mlp.gate_proj"));
    layer.mlp.up_proj = TRY(load_linear(st, l + ".mlp.up_proj"));
    layer.mlp.down_proj = TRY(load_linear(st, l + ".mlp.down_proj"));
    layer.input_layernorm = RmsWeight{TRY(st.load_raw(l + ".input_layernorm.weight", kWhat)), t.rms_norm_eps};
    layer.post_attention_layernorm =
        RmsWeight{TRY(st.load_raw(l + ".post_attention_layernorm.weight", kWhat)), t.rms_norm_eps};
    // The forward pass uses these as int32 array dimensions. It also divides num_heads by
    // num_kv_heads to find how often each key/value head is repeated: 16 over 2 gives 8.
    layer.self_attn.num_heads = static_cast<int32_t>(t.num_attention_heads);
    layer.self_attn.num_kv_heads = static_cast<int32_t>(t.num_key_value_heads);
    layer.self_attn.head_dim = static_cast<int32_t>(t.head_dim);
    layer.self_attn.scale = scale;
    layer.self_attn.rope_theta = t.rope_theta;
    text.layers.push_back(std::move(layer));
    COMMON_LOG(common::LogLevel::Debug, kLogTarget, "jina-v4: loaded layer", {common::LogField::number("layer", i)});
  }
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: text tower loaded",
              {common::LogField::number("total_layers", text.layers.size())});
  return text;
}

Result<Linear> load_multi_vector_projector(const std::filesystem::path& model_dir, const JinaV4Config&) {
  ShardTensors st = TRY(ShardTensors::open(model_dir));
  Linear projector{TRY(st.load_raw("multi_vector_projector.weight", kWhat)), std::nullopt, std::nullopt, 1.0f, std::nullopt};
  projector.bias = TRY(st.load_raw("multi_vector_projector.bias", kWhat));
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: loaded multi_vector_projector base (bf16, bias=true)",
              {{"weight_shape", bracketed(std::span<const int32_t>(projector.weight.shape()))}});
  return projector;
}

// Text layers go first, then the projector; active_task is written last, once both calls have
// succeeded.
Result<void> JinaV4::switch_task(JinaV4Task task) {
  TRY_VOID(adapters.apply_task(text.layers, text.layers.size(), task));
  TRY_VOID(adapters.apply_projector(projector, task));
  active_task = task;
  return {};
}

Result<JinaV4> load_from_path(const std::filesystem::path& model_dir) {
  JinaV4Config config = TRY(read_config(model_dir));
  JinaV4Text text = TRY(load_text_tower(model_dir, config));
  JinaV4Vision vision = TRY(load_vision_tower(model_dir, config));
  Linear projector = TRY(load_multi_vector_projector(model_dir, config));
  // Takes the layer count from config, so it has to run before config is moved into the model
  // below.
  JinaV4Adapters adapters = TRY(JinaV4Adapters::load(model_dir, config.text.num_hidden_layers));
  JinaV4 model{std::move(config), std::move(text), std::move(vision), std::move(projector), std::move(adapters),
               JinaV4Task::Retrieval};
  // The Retrieval value given to the constructor is only a label. This call attaches the factors;
  // without it the model would report that task while running the base weights.
  TRY_VOID(model.switch_task(JinaV4Task::Retrieval));
  return model;
}

}  // namespace tessel::models::jina_v4
