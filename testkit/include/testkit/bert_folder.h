#pragma once
// Random-weight BERT model folders with the tensor names, shapes and files published for
// sentence-embedding models, small enough for tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testkit::bert {

struct TinyBert {
  size_t hidden = 384;
  size_t layers = 2;
  size_t heads = 12;
  size_t intermediate = 1536;
  size_t max_positions = 512;
  size_t type_vocab = 2;
  std::string dtype = "F32";   // "F32", "F16" or "BF16"
  bool bert_prefix = false;    // names as "bert.embeddings...." like some checkpoints
  uint32_t seed = 1;
};

struct TestTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;  // as stored: already rounded when the dtype is 16-bit
};

using TensorMap = std::map<std::string, TestTensor>;

// A vocab of special tokens, some words, word pieces and every ASCII letter alone and as "##x".
std::vector<std::string> test_vocab();

// Every tensor of a BertModel of that shape with random values (names without prefix).
TensorMap random_bert_tensors(const TinyBert& shape, size_t vocab_size);

// The bytes of a safetensors file holding the tensors in the given dtype, names optionally prefixed.
std::string safetensors_bytes(const TensorMap& tensors, const std::string& dtype, const std::string& prefix = "");

std::string config_json(const TinyBert& shape, size_t vocab_size);

// tokenizer.json with the Bert normalizer, Bert pre-tokenizer and WordPiece over the vocab.
std::string tokenizer_json(const std::vector<std::string>& vocab, const std::string& normalizer_json =
                                                                     R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})");

// Writes config.json, tokenizer.json and model.safetensors into the folder; returns the
// tensors as written (16-bit rounding applied).
TensorMap write_model_folder(const std::filesystem::path& folder, const TinyBert& shape);

}  // namespace testkit::bert
