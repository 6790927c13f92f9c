#include "peer_model.h"

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/half.h"
#include "folder_tensors.h"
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
  // The decoder is the `llama` architecture itself (Llama, or Qwen2 whose biases then go along),
  // so the file must give the same outputs: the rows of q and k are reordered from the
  // rotate-half layout to llama.cpp's adjacent pairs, and the tokenizer goes into the file.
  bool same_outputs;
};

constexpr FamilyRow kFamilies[] = {
    {"qwen3", "model.", false, "post_attention_layernorm", false},
    {"gemma3", "language_model.model.", true, "pre_feedforward_layernorm", false},
    {"qwen2", "model.", false, "post_attention_layernorm", true},
    {"llama", "model.", false, "post_attention_layernorm", true},
};

// Row r of a q or k projection in llama.cpp's layout reads this row of the rotate-half layout:
// within each head, pair i's two halves (rows i and i + head_dim / 2) become rows 2i and 2i + 1.
uint64_t rotate_half_row(uint64_t r, uint64_t head_dim) {
  const uint64_t head = r / head_dim, within = r % head_dim;
  return head * head_dim + (within % 2) * (head_dim / 2) + within / 2;
}

// tokenizer.json's byte-level BPE vocabulary as the `gpt2` tokenizer keys; ids the file leaves
// unnamed up to vocab_size are padding tokens.
void add_tokenizer(gguf::Writer& w, const std::filesystem::path& folder, uint32_t vocab_size) {
  Json tok, tok_config;
  try {
    tok = Json::parse(std::ifstream(folder / "tokenizer.json"));
    tok_config = Json::parse(std::ifstream(folder / "tokenizer_config.json"));
  } catch (const std::exception& e) {
    fail(folder, std::string("tokenizer files do not read: ") + e.what());
  }
  const Json& model = tok["model"];
  if (model.value("type", "") != "BPE") fail(folder, "tokenizer.json is not a BPE tokenizer");
  std::vector<std::string> tokens(vocab_size);
  std::vector<int32_t> types(vocab_size, 1);  // normal
  std::vector<bool> named(vocab_size, false);
  auto place = [&](const std::string& text, uint64_t id, int32_t type) {
    if (id >= vocab_size) fail(folder, "token id " + std::to_string(id) + " is beyond vocab_size");
    tokens[id] = text;
    types[id] = type;
    named[id] = true;
  };
  for (const auto& [text, id] : model["vocab"].items()) place(text, id.get<uint64_t>(), 1);
  if (tok.contains("added_tokens"))
    for (const auto& added : tok["added_tokens"])
      place(added["content"].get<std::string>(), added["id"].get<uint64_t>(), added.value("special", false) ? 3 : 4);
  for (uint32_t id = 0; id < vocab_size; ++id)
    if (!named[id]) {
      tokens[id] = "[PAD" + std::to_string(id) + "]";
      types[id] = 5;  // unused
    }
  std::vector<std::string> merges;
  for (const auto& m : model["merges"])
    merges.push_back(m.is_string() ? m.get<std::string>() : m[0].get<std::string>() + " " + m[1].get<std::string>());
  // llama.cpp names its pre-tokenizers by model: digits split one by one is SmolLM's, a single
  // split expression with \p{N} runs of one Qwen2's, else plain GPT-2.
  const std::string pre_text = tok.contains("pre_tokenizer") ? tok["pre_tokenizer"].dump() : "";
  const std::string pre = pre_text.find("\"Digits\"") != std::string::npos       ? "smollm"
                          : pre_text.find("\\p{N}") != std::string::npos ? "qwen2"
                                                                                : "gpt2";
  auto id_of = [&](const char* key) -> std::optional<int32_t> {
    if (!tok_config.contains(key)) return std::nullopt;
    const Json& v = tok_config[key];
    const std::string text = v.is_string() ? v.get<std::string>() : v.is_object() ? v.value("content", "") : "";
    for (uint32_t id = 0; id < vocab_size; ++id)
      if (named[id] && tokens[id] == text) return int32_t(id);
    return std::nullopt;
  };
  const auto bos = id_of("bos_token"), eos = id_of("eos_token"), pad = id_of("pad_token");
  w.set("tokenizer.ggml.model", std::string("gpt2"));
  w.set("tokenizer.ggml.pre", pre);
  w.set("tokenizer.ggml.tokens", std::move(tokens));
  w.set("tokenizer.ggml.token_type", std::move(types));
  w.set("tokenizer.ggml.merges", std::move(merges));
  if (bos) w.set("tokenizer.ggml.bos_token_id", uint32_t(*bos));
  if (eos) w.set("tokenizer.ggml.eos_token_id", uint32_t(*eos));
  if (pad) w.set("tokenizer.ggml.padding_token_id", uint32_t(*pad));
  // As the published tokenizer does: no beginning-of-sequence token is put before a text.
  w.set("tokenizer.ggml.add_bos_token", tok_config.value("add_bos_token", false));
  w.set("tokenizer.ggml.add_eos_token", false);
}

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
  if (!family) fail(folder, "model_type \"" + type + "\" is not one of qwen3, gemma3, qwen2, llama");
  const Json& config = root.contains("text_config") ? root["text_config"] : root;

  const uint32_t hidden = key_u32(folder, config, "hidden_size");
  const uint32_t layers = key_u32(folder, config, "num_hidden_layers");
  const uint32_t heads = key_u32(folder, config, "num_attention_heads");
  const uint32_t head_dim = config.contains("head_dim") ? key_u32(folder, config, "head_dim") : hidden / heads;
  gguf::Writer w;
  w.set("general.architecture", std::string("llama"));
  w.set("general.name", folder.filename().string());
  // llama.cpp's file type numbers: mostly F16 1, Q4_0 2, Q4_1 3, Q8_0 7.
  const uint32_t file_type = matrices == gguf::Type::Q4_0   ? 2
                             : matrices == gguf::Type::Q4_1 ? 3
                             : matrices == gguf::Type::Q8_0 ? 7
                                                            : 1;
  w.set("general.file_type", file_type);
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
  if (family->same_outputs) {
    add_tokenizer(w, folder, key_u32(folder, config, "vocab_size"));
  } else {
    w.set("tokenizer.ggml.model", std::string("none"));
  }

  const FolderTensors tensors(folder);
  const std::string p = family->prefix;
  // rotary_rows: the head size of a q or k projection whose rows are reordered, else 0.
  auto matrix = [&](const std::string& gguf_name, const std::string& name, uint64_t rotary_rows = 0) {
    const st::TensorView& t = tensors.get(name);
    if (t.shape.size() != 2) fail(folder, name + " is not a matrix");
    const uint64_t cols = t.shape[1];
    w.add_tensor(gguf_name, {cols, t.shape[0]}, matrices, [&t, cols, rotary_rows](uint64_t row, float* out) {
      const uint64_t from = rotary_rows ? rotate_half_row(row, rotary_rows) : row;
      for (uint64_t c = 0; c < cols; ++c) out[c] = value_at(t, from * cols + c);
    });
  };
  // A projection's bias, when the folder has one; the q and k biases reordered like their rows.
  auto bias = [&](const std::string& gguf_name, const std::string& name, uint64_t rotary_rows = 0) {
    if (!tensors.has(name)) return;
    const st::TensorView& t = tensors.get(name);
    w.add_tensor(gguf_name, {t.shape[0]}, gguf::Type::F32, [&t, rotary_rows](uint64_t, float* out) {
      for (uint64_t i = 0; i < t.shape[0]; ++i) out[i] = value_at(t, rotary_rows ? rotate_half_row(i, rotary_rows) : i);
    });
  };
  const uint64_t rotary = family->same_outputs ? head_dim : 0;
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
    matrix(blk + "attn_q.weight", layer + "self_attn.q_proj.weight", rotary);
    matrix(blk + "attn_k.weight", layer + "self_attn.k_proj.weight", rotary);
    matrix(blk + "attn_v.weight", layer + "self_attn.v_proj.weight");
    if (family->same_outputs) {
      bias(blk + "attn_q.bias", layer + "self_attn.q_proj.bias", rotary);
      bias(blk + "attn_k.bias", layer + "self_attn.k_proj.bias", rotary);
      bias(blk + "attn_v.bias", layer + "self_attn.v_proj.bias");
    }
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
