/*
 * Turns a model's JSON config and its safetensors weights into a checked BertConfig and flat float
 * arrays. The config comes first, because its sizes dictate the exact shape that load demands of
 * each tensor. Every tensor passes through TensorReader, which finds it, checks it and appends it
 * as f32. The results are copies, so the mapped file can go away once load returns. Failures come
 * back as Results, with the file's path added on the way out.
 */
#include "quarry/bert/model.h"

#include <nlohmann/json.hpp>
#include <limits>
#include <string>

#include "common/read_file.h"
#include "quarry/bert/safetensors.h"

namespace quarry::bert {

namespace {

// Accepts whole numbers from 1 to 2^24 (16777216). A negative number or one written as 12.0 is not
// stored as unsigned, so it is refused before get runs. The cap keeps the product of two sizes, at
// most 2^48, well inside int64_t.
Result<size_t> positive_field(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) return common::fail(Error(std::string("missing \"") + key + "\""));
  if (!it->is_number_unsigned() || it->get<uint64_t>() == 0 || it->get<uint64_t>() > (1u << 24))
    return common::fail(Error(std::string("\"") + key + "\" is not a positive size"));
  return static_cast<size_t>(it->get<uint64_t>());
}

// For example {512, 384} gives "[512, 384]", and an empty shape gives "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Holds a reference to the file, so the file must outlive the reader. One tensor name starting
// with "bert." is enough to make that prefix the first choice for every lookup.
class TensorReader {
 public:
  explicit TensorReader(const SafetensorsFile& file) : file_(file) {
    for (const auto& t : file.tensors())
      if (t.name.starts_with("bert.")) prefix_ = "bert.";
  }

  // Appends the named tensor, which must have exactly this shape, to `out` as f32.
  Result<void> read(const std::string& name, std::vector<int64_t> shape, std::vector<float>& out) const {
    const TensorInfo* tensor = file_.find(prefix_ + name);
    // The bare name is the fallback, so a file that mixes prefixed and bare names still loads.
    if (tensor == nullptr) tensor = file_.find(name);
    if (tensor == nullptr) return common::fail(Error("missing tensor " + prefix_ + name));
    // Shape and dtype are both checked before `out` grows, so a refused tensor leaves `out` as it
    // was.
    if (tensor->shape != shape)
      return common::fail(Error("tensor " + tensor->name + " has shape " + shape_text(tensor->shape) + ", expected " +
                                shape_text(shape)));
    if (!tensor->is_float())
      return common::fail(Error("tensor " + tensor->name + " has dtype " + tensor->dtype + ", expected F32, F16 or BF16"));
    size_t at = out.size();
    out.resize(at + tensor->element_count());
    // The address is taken after the resize, since growing the vector can move its buffer.
    file_.read_f32(*tensor, out.data() + at);
    return {};
  }

 private:
  const SafetensorsFile& file_;
  std::string prefix_;
};

}  // namespace

// The size fields are required except type_vocab_size, which defaults to 2. An absent
// layer_norm_eps keeps the default of BertConfig, and an absent activation or position type is
// accepted as the supported one.
Result<BertConfig> BertConfig::parse(std::string_view json_text) {
  // With these arguments malformed text yields a discarded value instead of an exception.
  nlohmann::json json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return common::fail(Error("not a JSON object"));
  BertConfig config;
  config.vocab_size = TRY(positive_field(json, "vocab_size"));
  config.hidden_size = TRY(positive_field(json, "hidden_size"));
  config.num_layers = TRY(positive_field(json, "num_hidden_layers"));
  config.num_heads = TRY(positive_field(json, "num_attention_heads"));
  config.intermediate_size = TRY(positive_field(json, "intermediate_size"));
  config.max_positions = TRY(positive_field(json, "max_position_embeddings"));
  config.type_vocab_size = json.contains("type_vocab_size") ? TRY(positive_field(json, "type_vocab_size")) : 2;
  // Each head gets an equal share of the hidden vector: 384 over 12 heads gives 32 each. The
  // division cannot be by zero, as positive_field refuses 0.
  if (config.hidden_size % config.num_heads != 0)
    return common::fail(Error("hidden_size " + std::to_string(config.hidden_size) +
                              " is not a multiple of num_attention_heads " + std::to_string(config.num_heads)));
  if (auto it = json.find("layer_norm_eps"); it != json.end()) {
    // The range is tested as a double, because converting a value beyond the float range to float
    // is undefined.
    if (!it->is_number() || it->get<double>() <= 0 || it->get<double>() > std::numeric_limits<float>::max())
      return common::fail(Error("\"layer_norm_eps\" is not a positive number within the float range"));
    config.layer_norm_eps = static_cast<float>(it->get<double>());
  }
  if (auto it = json.find("hidden_act"); it != json.end() && *it != "gelu")
    return common::fail(Error("hidden_act " + it->dump() + " is not supported (expected \"gelu\")"));
  if (auto it = json.find("position_embedding_type"); it != json.end() && *it != "absolute")
    return common::fail(Error("position_embedding_type " + it->dump() + " is not supported (expected \"absolute\")"));
  return config;
}

Result<BertConfig> BertConfig::read(const std::filesystem::path& path) {
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error("could not open " + path.string()));
  return with_context(parse(*text), "invalid model config " + path.string());
}

Result<BertWeights> BertWeights::load(const std::filesystem::path& safetensors_path, const BertConfig& config) {
  SafetensorsFile file = TRY(SafetensorsFile::open(safetensors_path));
  TensorReader reader(file);
  // Added to failures of single tensors only; errors from SafetensorsFile::open already carry the
  // path.
  const std::string context = "invalid model weights " + safetensors_path.string();
  auto read = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float>& out) {
    return with_context(reader.read(name, std::move(shape), out), context);
  };
  auto H = static_cast<int64_t>(config.hidden_size);
  auto I = static_cast<int64_t>(config.intermediate_size);

  BertWeights w;
  w.config = config;
  TRY_VOID(read("embeddings.word_embeddings.weight", {static_cast<int64_t>(config.vocab_size), H},
                            w.word_embeddings));
  TRY_VOID(read("embeddings.position_embeddings.weight", {static_cast<int64_t>(config.max_positions), H},
                            w.position_embeddings));
  std::vector<float> token_types;
  TRY_VOID(read("embeddings.token_type_embeddings.weight",
                            {static_cast<int64_t>(config.type_vocab_size), H}, token_types));
  // Only row 0, the embedding of token type 0, is kept. With two types and H = 384, 768 floats are
  // read and the first 384 stay. The row exists because type_vocab_size is at least 1.
  w.token_type_embedding.assign(token_types.begin(), token_types.begin() + H);
  TRY_VOID(read("embeddings.LayerNorm.weight", {H}, w.embed_norm_weight));
  TRY_VOID(read("embeddings.LayerNorm.bias", {H}, w.embed_norm_bias));

  w.layers.resize(config.num_layers);
  for (size_t i = 0; i < config.num_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    BertLayerWeights& l = w.layers[i];
    // The three reads append to the same vectors, so this order is the memory layout: query in
    // rows 0 to H-1, key from H, value from 2H. Code that uses qkv_weight and qkv_bias depends on
    // it.
    for (const char* part : {"query", "key", "value"}) {
      TRY_VOID(read(p + "attention.self." + part + ".weight", {H, H}, l.qkv_weight));
      TRY_VOID(read(p + "attention.self." + part + ".bias", {H}, l.qkv_bias));
    }
    TRY_VOID(read(p + "attention.output.dense.weight", {H, H}, l.attn_out_weight));
    TRY_VOID(read(p + "attention.output.dense.bias", {H}, l.attn_out_bias));
    TRY_VOID(read(p + "attention.output.LayerNorm.weight", {H}, l.attn_norm_weight));
    TRY_VOID(read(p + "attention.output.LayerNorm.bias", {H}, l.attn_norm_bias));
    TRY_VOID(read(p + "intermediate.dense.weight", {I, H}, l.inter_weight));
    TRY_VOID(read(p + "intermediate.dense.bias", {I}, l.inter_bias));
    TRY_VOID(read(p + "output.dense.weight", {H, I}, l.out_weight));
    TRY_VOID(read(p + "output.dense.bias", {H}, l.out_bias));
    TRY_VOID(read(p + "output.LayerNorm.weight", {H}, l.out_norm_weight));
    TRY_VOID(read(p + "output.LayerNorm.bias", {H}, l.out_norm_bias));
  }
  return w;
}

}  // namespace quarry::bert
