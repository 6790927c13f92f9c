#pragma once
// A BERT encoder's shape (config.json) and weights (model.safetensors), as published for
// sentence-embedding models, held as f32 in memory.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::bert {

struct BertConfig {
  size_t vocab_size = 0;
  size_t hidden_size = 0;
  size_t num_layers = 0;
  size_t num_heads = 0;
  size_t intermediate_size = 0;
  size_t max_positions = 0;    // rows of the position embedding table
  size_t type_vocab_size = 0;
  float layer_norm_eps = 1e-12f;

  size_t head_dim() const { return hidden_size / num_heads; }

  // Reads the fields of a BertModel config.json; refuses shapes and activations this encoder
  // does not run.
  static Result<BertConfig> parse(std::string_view json_text);
  static Result<BertConfig> read(const std::filesystem::path& path);
};

struct BertLayerWeights {
  std::vector<float> qkv_weight;        // [3H, H]: query, key and value rows stacked
  std::vector<float> qkv_bias;          // [3H]
  std::vector<float> attn_out_weight;   // [H, H]
  std::vector<float> attn_out_bias;     // [H]
  std::vector<float> attn_norm_weight;  // [H]
  std::vector<float> attn_norm_bias;    // [H]
  std::vector<float> inter_weight;      // [I, H]
  std::vector<float> inter_bias;        // [I]
  std::vector<float> out_weight;        // [H, I]
  std::vector<float> out_bias;          // [H]
  std::vector<float> out_norm_weight;   // [H]
  std::vector<float> out_norm_bias;     // [H]
};

struct BertWeights {
  BertConfig config;
  std::vector<float> word_embeddings;      // [vocab, H]
  std::vector<float> position_embeddings;  // [max_positions, H]
  std::vector<float> token_type_embedding; // [H]: row 0, the only segment a single text uses
  std::vector<float> embed_norm_weight;    // [H]
  std::vector<float> embed_norm_bias;      // [H]
  std::vector<BertLayerWeights> layers;

  // Reads every tensor the config calls for, with or without the "bert." name prefix, from f32,
  // f16 or bf16 data; a missing tensor or a wrong shape is an error naming it.
  static Result<BertWeights> load(const std::filesystem::path& safetensors_path, const BertConfig& config);
};

}  // namespace quarry::bert
