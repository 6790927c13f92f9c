/*
 * Builds a small BERT model folder with seeded random weights: a config, a WordPiece tokenizer and
 * a safetensors file. The folder writer makes the vocabulary first, because its size sets the rows
 * of the word embeddings and the config's vocab_size, and its order sets the token ids. The
 * tensors are drawn already rounded to the stored type, encoded into the file and also returned,
 * so a test can compute expected results from the same numbers a loader reads.
 */
#include "testkit/bert_folder.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/half.h"

namespace testkit::bert {

namespace {

// Passes a value through the stored type and back, so the float kept in memory is exactly what the
// file will hold. Without this a test would compute with digits that F16 or BF16 drops, and its
// expected results would drift from the model's. Other type names leave the value as it is.
float round_to(const std::string& dtype, float value) {
  if (dtype == "F16") return common::f16_to_f32(common::f32_to_f16(value));
  if (dtype == "BF16") return common::bf16_to_f32(common::f32_to_bf16(value));
  return value;
}

}  // namespace

std::vector<std::string> test_vocab() {
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "quick", "brown", "fox",
                                    "un", "##want", "##ed", "runn", "##ing", ",", ".", "!", ":", "hello", "world",
                                    "cafe", "中", "国", "represent", "this", "sentence", "for", "searching",
                                    "relevant", "passages"};
  // A token's position is its id: the 30 entries above take 0 to 29, then "a" is 30, "##a" 31, and
  // so on up to "##z" at 81. With each letter present in both forms, a lower-case ASCII word
  // splits into pieces instead of becoming [UNK]; "cat" gives c, ##a, ##t.
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab.emplace_back(1, c);
    vocab.push_back(std::string("##") + c);
  }
  return vocab;
}

TensorMap random_bert_tensors(const TinyBert& s, size_t vocab_size) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto H = static_cast<int64_t>(s.hidden), I = static_cast<int64_t>(s.intermediate);
  TensorMap tensors;
  // Values are spread evenly around center, so scale 0.1 and center 1 give layer norm weights from
  // about 0.9 to 1.1. All tensors draw from one generator, so adding, removing or reordering a
  // call changes the values of every tensor after it, even with the same seed.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, float center) {
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d);
    TestTensor t{std::move(shape), std::vector<float>(count)};
    for (float& v : t.values) v = round_to(s.dtype, center + scale * uniform(rng));
    tensors[name] = std::move(t);
  };
  // Weights scaled like a trained model's (about 1/sqrt(fan-in)) keep activations in range.
  float wh = 1.0f / std::sqrt(static_cast<float>(H)), wi = 1.0f / std::sqrt(static_cast<float>(I));
  add("embeddings.word_embeddings.weight", {static_cast<int64_t>(vocab_size), H}, 0.5f, 0);
  add("embeddings.position_embeddings.weight", {static_cast<int64_t>(s.max_positions), H}, 0.2f, 0);
  add("embeddings.token_type_embeddings.weight", {static_cast<int64_t>(s.type_vocab), H}, 0.2f, 0);
  add("embeddings.LayerNorm.weight", {H}, 0.1f, 1.0f);
  add("embeddings.LayerNorm.bias", {H}, 0.1f, 0);
  for (size_t i = 0; i < s.layers; ++i) {
    std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* part : {"query", "key", "value"}) {
      add(p + "attention.self." + part + ".weight", {H, H}, 2.0f * wh, 0);
      add(p + "attention.self." + part + ".bias", {H}, 0.1f, 0);
    }
    add(p + "attention.output.dense.weight", {H, H}, wh, 0);
    add(p + "attention.output.dense.bias", {H}, 0.1f, 0);
    add(p + "attention.output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.1f, 0);
    add(p + "intermediate.dense.weight", {I, H}, wh, 0);
    add(p + "intermediate.dense.bias", {I}, 0.1f, 0);
    add(p + "output.dense.weight", {H, I}, wi, 0);
    add(p + "output.dense.bias", {H}, 0.1f, 0);
    add(p + "output.LayerNorm.weight", {H}, 0.1f, 1.0f);
    add(p + "output.LayerNorm.bias", {H}, 0.1f, 0);
  }
  // Published checkpoints carry these too; the encoder does not use them.
  add("pooler.dense.weight", {H, H}, wh, 0);
  add("pooler.dense.bias", {H}, 0.1f, 0);
  return tensors;
}

std::string safetensors_bytes(const TensorMap& tensors, const std::string& dtype, const std::string& prefix) {
  size_t element = dtype == "F32" ? 4 : 2;
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, t] : tensors) {
    // Offsets count from the start of the data section, not of the file, so the header's length
    // does not affect them. An F16 tensor of shape {2, 3} placed first takes [0, 12], and the next
    // begins at 12.
    size_t begin = data.size();
    for (float v : t.values) {
      if (element == 4) {
        data.append(reinterpret_cast<const char*>(&v), 4);
      } else {
        uint16_t h = dtype == "F16" ? common::f32_to_f16(v) : common::f32_to_bf16(v);
        data.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    header[prefix + name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::string out(8, '\0');
  uint64_t size = text.size();
  // The length covers the padding too and goes out lowest byte first: 296 is 0x128, so the file
  // starts with 28 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + text + data;
}

std::string config_json(const TinyBert& s, size_t vocab_size) {
  nlohmann::json config = {{"architectures", {"BertModel"}},
                           {"hidden_act", "gelu"},
                           {"hidden_size", s.hidden},
                           {"intermediate_size", s.intermediate},
                           {"layer_norm_eps", 1e-12},
                           {"max_position_embeddings", s.max_positions},
                           {"model_type", "bert"},
                           {"num_attention_heads", s.heads},
                           {"num_hidden_layers", s.layers},
                           {"position_embedding_type", "absolute"},
                           {"type_vocab_size", s.type_vocab},
                           {"vocab_size", vocab_size}};
  return config.dump(2);
}

std::string tokenizer_json(const std::vector<std::string>& vocab, const std::string& normalizer_json) {
  nlohmann::json ids = nlohmann::json::object();
  for (size_t i = 0; i < vocab.size(); ++i) ids[vocab[i]] = i;
  // In the post-processor below, the extra braces make each step an object of its own inside an
  // array. With one pair fewer, nlohmann would read the steps as the keys of a single object, and
  // the two SpecialToken steps would collide. The result wraps a text as [CLS] text [SEP].
  nlohmann::json tok = {
      {"version", "1.0"},
      {"truncation", {{"direction", "Right"}, {"max_length", 512}, {"strategy", "LongestFirst"}, {"stride", 0}}},
      {"padding", nullptr},
      {"normalizer", nlohmann::json::parse(normalizer_json)},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", ids}}}};
  return tok.dump();
}

TensorMap write_model_folder(const std::filesystem::path& folder, const TinyBert& shape) {
  std::filesystem::create_directories(folder);
  auto vocab = test_vocab();
  TensorMap tensors = random_bert_tensors(shape, vocab.size());
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open also ends up here, since writing to it leaves it in a failed
    // state.
    if (!out) throw std::runtime_error(std::string("cannot write ") + name);
  };
  write("config.json", config_json(shape, vocab.size()));
  write("tokenizer.json", tokenizer_json(vocab));
  write("model.safetensors", safetensors_bytes(tensors, shape.dtype, shape.bert_prefix ? "bert." : ""));
  // The returned names never carry the "bert." prefix, even when the file's names do, so callers
  // look tensors up the same way in both cases.
  return tensors;
}

}  // namespace testkit::bert
