#include "peer_model.h"

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/half.h"
#include "tessel/loader/shards.h"

namespace peer {
namespace {

using Json = nlohmann::json;
namespace st = common::safetensors;

[[noreturn]] void fail(const std::filesystem::path& folder, const std::string& what) {
  throw std::runtime_error(folder.string() + ": " + what);
}

// One row per family the folder can hold: where its text decoder's keys and tensors live.
struct FamilyRow {
  const char* model_type;
  const char* prefix;      // of the decoder's tensor names
  bool shifted_norms;      // a norm weight w scales by 1 + w
  const char* mlp_norm;    // the norm before the MLP
};

constexpr FamilyRow kFamilies[] = {
    {"qwen3", "model.", false, "post_attention_layernorm"},
    {"gemma3", "language_model.model.", true, "pre_feedforward_layernorm"},
};

class Tensors {
 public:
  explicit Tensors(const std::filesystem::path& folder) : folder_(folder) {
    auto set = tessel::loader::ShardSet::open_dir(folder);
    if (!set.ok()) fail(folder, set.error().display());
    set_ = std::move(*set);
    for (const auto& [name, shard] : set_.shards) {
      auto header = shard.safetensors();
      if (!header.ok()) fail(folder, name + ": " + header.error().display());
      // The views borrow their shapes from the header, so it stays.
      const st::Header& kept = headers_.emplace_back(std::move(*header));
      for (auto tensor : kept.names()) views_.emplace(std::string(tensor), *kept.find(tensor));
    }
  }

  const st::TensorView& get(const std::string& name) const {
    auto it = views_.find(name);
    if (it == views_.end()) fail(folder_, "no tensor " + name);
    if (it->second.dtype != st::Dtype::BF16 && it->second.dtype != st::Dtype::F16 &&
        it->second.dtype != st::Dtype::F32)
      fail(folder_, name + " is not a float tensor (a quantized folder cannot be converted)");
    return it->second;
  }
  bool has(const std::string& name) const { return views_.contains(name); }

 private:
  std::filesystem::path folder_;
  tessel::loader::ShardSet set_;
  std::deque<st::Header> headers_;
  std::map<std::string, st::TensorView> views_;
};

float value_at(const st::TensorView& t, uint64_t i) {
  const uint8_t* p = t.data.data();
  switch (t.dtype) {
    case st::Dtype::BF16: return common::bf16_to_f32(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    case st::Dtype::F16: return common::f16_to_f32(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    default: {
      float v;
      std::memcpy(&v, p + 4 * i, 4);
      return v;
    }
  }
}

uint32_t key_u32(const std::filesystem::path& folder, const Json& config, const char* key) {
  if (!config.contains(key) || !config[key].is_number_unsigned()) fail(folder, std::string("config.json has no ") + key);
  return config[key].get<uint32_t>();
}

}  // namespace

void write_llama_gguf(const std::filesystem::path& folder, const std::filesystem::path& file, gguf::Type matrices) {
  Json root;
  try {
    root = Json::parse(std::ifstream(folder / "config.json"));
  } catch (const std::exception& e) {
    fail(folder, std::string("config.json does not read: ") + e.what());
  }
  const std::string type = root.value("model_type", "");
  const FamilyRow* family = nullptr;
  for (const auto& row : kFamilies)
    if (type == row.model_type) family = &row;
  if (!family) fail(folder, "model_type \"" + type + "\" is neither qwen3 nor gemma3");
  const Json& config = root.contains("text_config") ? root["text_config"] : root;

  const uint32_t hidden = key_u32(folder, config, "hidden_size");
  const uint32_t layers = key_u32(folder, config, "num_hidden_layers");
  const uint32_t heads = key_u32(folder, config, "num_attention_heads");
  const uint32_t head_dim = config.contains("head_dim") ? key_u32(folder, config, "head_dim") : hidden / heads;
  gguf::Writer w;
  w.set("general.architecture", std::string("llama"));
  w.set("general.name", folder.filename().string());
  w.set("general.file_type", uint32_t(matrices == gguf::Type::Q4_0 ? 2 : 1));
  w.set("llama.context_length", key_u32(folder, config, "max_position_embeddings"));
  w.set("llama.embedding_length", hidden);
  w.set("llama.block_count", layers);
  w.set("llama.feed_forward_length", key_u32(folder, config, "intermediate_size"));
  w.set("llama.attention.head_count", heads);
  w.set("llama.attention.head_count_kv", key_u32(folder, config, "num_key_value_heads"));
  w.set("llama.attention.key_length", head_dim);
  w.set("llama.attention.value_length", head_dim);
  w.set("llama.rope.dimension_count", head_dim);
  w.set("llama.rope.freq_base", float(config.value("rope_theta", 1e6)));
  w.set("llama.attention.layer_norm_rms_epsilon", float(config.value("rms_norm_eps", 1e-6)));
  w.set("llama.vocab_size", key_u32(folder, config, "vocab_size"));
  w.set("tokenizer.ggml.model", std::string("none"));

  const Tensors tensors(folder);
  const std::string p = family->prefix;
  auto matrix = [&](const std::string& gguf_name, const std::string& name) {
    const st::TensorView& t = tensors.get(name);
    if (t.shape.size() != 2) fail(folder, name + " is not a matrix");
    const uint64_t cols = t.shape[1];
    w.add_tensor(gguf_name, {cols, t.shape[0]}, matrices, [&t, cols](uint64_t row, float* out) {
      for (uint64_t c = 0; c < cols; ++c) out[c] = value_at(t, row * cols + c);
    });
  };
  auto norm = [&](const std::string& gguf_name, const std::string& name) {
    const st::TensorView& t = tensors.get(name);
    const float shift = family->shifted_norms ? 1.0f : 0.0f;
    w.add_tensor(gguf_name, {t.shape[0]}, gguf::Type::F32, [&t, shift](uint64_t, float* out) {
      for (uint64_t i = 0; i < t.shape[0]; ++i) out[i] = shift + value_at(t, i);
    });
  };
  matrix("token_embd.weight", p + "embed_tokens.weight");
  for (uint32_t i = 0; i < layers; ++i) {
    const std::string blk = "blk." + std::to_string(i) + ".", layer = p + "layers." + std::to_string(i) + ".";
    norm(blk + "attn_norm.weight", layer + "input_layernorm.weight");
    matrix(blk + "attn_q.weight", layer + "self_attn.q_proj.weight");
    matrix(blk + "attn_k.weight", layer + "self_attn.k_proj.weight");
    matrix(blk + "attn_v.weight", layer + "self_attn.v_proj.weight");
    matrix(blk + "attn_output.weight", layer + "self_attn.o_proj.weight");
    norm(blk + "ffn_norm.weight", layer + family->mlp_norm + ".weight");
    matrix(blk + "ffn_gate.weight", layer + "mlp.gate_proj.weight");
    matrix(blk + "ffn_up.weight", layer + "mlp.up_proj.weight");
    matrix(blk + "ffn_down.weight", layer + "mlp.down_proj.weight");
  }
  norm("output_norm.weight", p + "norm.weight");
  // A tied head is the embedding itself, which llama.cpp takes when output.weight is absent.
  if (tensors.has("lm_head.weight")) matrix("output.weight", "lm_head.weight");
  w.write(file);
}

}  // namespace peer
