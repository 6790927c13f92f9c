/*
 * Builds an MtpDrafter from a sidecar directory: its config.json gives the layer settings and
 * block size, its tensors give the projection, the norms and the layers. The config is read twice,
 * once by the shared loader for the architecture name and quantization and once as raw JSON for
 * text_config and block_size. Settings are resolved before any tensor is opened, since the
 * projection and each layer are built from them. Failures come back as errors, and the caches are
 * made last because their number follows the loaded layers.
 */
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/log.h"
#include "draft_tensors.h"
#include "tessel/loader/config.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/qwen3_5_moe/mtp_layer.h"
#include "tessel/models/speculative/mtp.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative::mtp";
constexpr const char* kWord = "MtpDrafter";

using Json = nlohmann::ordered_json;

Error refuse(const std::string& text) { return Error::model(std::string(kWord) + ": " + text); }

// Returns a pointer into `object`, which must outlive it. Null means a missing key or a
// non-object; a key whose value is JSON null still gives a pointer, and the type checks of the
// callers turn that away.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Takes whole numbers from 0 up: 8 passes, while -1, 8.0 and "8" all give nullopt, which callers
// treat like a missing key.
std::optional<uint64_t> count(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A non-negative value can also be stored as a signed integer, so the sign is checked before the
  // cast.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

Result<Json> read_raw_config(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::fail(refuse("read " + file.string() + ": cannot open the file"));
  std::ostringstream text;
  text << in.rdbuf();
  // The parser reports bad JSON by throwing; the exception is turned into an Error here so that
  // callers see only Result.
  try {
    return Json::parse(text.str());
  } catch (const Json::exception& e) {
    return common::fail(refuse(std::string("malformed config.json: ") + e.what()));
  }
}

// The layer settings of the sidecar's text_config; the first missing size is the error, and a
// size that would leave attention without heads is refused too.
Result<qwen3_5_moe::MtpLayerConfig> layer_config(const Json& text, const loader::ModelConfig& config) {
  qwen3_5_moe::MtpLayerConfig c;
  c.rms_norm_eps = static_cast<float>(number(member(text, "rms_norm_eps")).value_or(1e-6));
  uint64_t sizes[5] = {};
  // The order ties each name to its slot in `sizes`: the copies below and the zero check on the
  // first three go by index.
  const char* names[5] = {"num_attention_heads", "num_key_value_heads", "head_dim", "num_experts",
                          "num_experts_per_tok"};
  for (int i = 0; i < 5; ++i) {
    auto value = count(member(text, names[i]));
    if (!value) return common::fail(refuse(std::string("text_config missing `") + names[i] + "`"));
    sizes[i] = *value;
  }
  // Only the two head counts and head_dim must be above 0; zero experts pass this check.
  for (int i = 0; i < 3; ++i) {
    if (sizes[i] == 0)
      return common::fail(refuse(std::string("text_config `") + names[i] + "` must be above 0"));
  }
  c.num_attention_heads = static_cast<uint32_t>(sizes[0]);
  c.num_key_value_heads = static_cast<uint32_t>(sizes[1]);
  c.head_dim = static_cast<uint32_t>(sizes[2]);
  c.num_experts = static_cast<uint32_t>(sizes[3]);
  c.num_experts_per_tok = static_cast<uint32_t>(sizes[4]);
  const Json* norm_topk = member(text, "norm_topk_prob");
  // A missing or non-boolean value counts as true.
  c.norm_topk_prob = norm_topk != nullptr && norm_topk->is_boolean() ? norm_topk->get<bool>() : true;
  // A key of rope_parameters hides the same key of text_config.
  const Json* rope = member(text, "rope_parameters");
  // The lookup goes by presence, not type: a rope_theta of the wrong type in rope_parameters still
  // hides a good one in text_config, and number() then falls to the default.
  auto rope_key = [&](const char* key) {
    const Json* found = rope != nullptr ? member(*rope, key) : nullptr;
    return found != nullptr ? found : member(text, key);
  };
  c.rope_theta = static_cast<float>(number(rope_key("rope_theta")).value_or(10000000.0));
  const double factor = number(rope_key("partial_rotary_factor")).value_or(0.25);
  // Rounded to the nearest whole dimension: a head_dim of 128 with the default factor 0.25 gives
  // 32.
  c.rotary_dim = static_cast<uint32_t>(std::lround(factor * static_cast<double>(c.head_dim)));
  const layers::QuantParams quant = config_keys::model_wide_quant(config);
  c.quant_mode = quant.mode;
  c.group_size = static_cast<uint32_t>(quant.group_size);
  c.bits = static_cast<uint32_t>(quant.bits);
  return c;
}

Result<layers::Linear> load_fc(const DraftTensors& tensors, uint64_t hidden,
                               const qwen3_5_moe::MtpLayerConfig& c) {
  mlx::Array weight = TRY(tensors.array("fc.weight"));
  const std::vector<int32_t> shape = weight.shape();
  // The rows are the projection's output, which has to match the verifier's hidden size because
  // the head's result goes through the verifier's own logits step.
  if (shape.size() != 2 || static_cast<uint64_t>(shape[0]) != hidden) {
    return common::fail(refuse("fc.weight shape " + shape_text(shape) + " row dim != verifier hidden_size " +
                               std::to_string(hidden) + " (wrong draft model?)"));
  }
  // The presence of fc.scales alone decides that the matrix is quantized. The column count is not
  // compared in this branch because packed weights have fewer columns: at 4 bits, 4096 values take
  // 512 words of 32 bits.
  if (tensors.has("fc.scales")) {
    layers::QuantizedMatrix matrix;
    matrix.weight = std::move(weight);
    matrix.scales = TRY(tensors.array("fc.scales"));
    if (tensors.has("fc.biases")) matrix.biases = TRY(tensors.array("fc.biases"));
    matrix.mode = layers::quant_mode_from(c.quant_mode);
    matrix.group_size = static_cast<int32_t>(c.group_size);
    matrix.bits = static_cast<int32_t>(c.bits);
    return layers::Linear::quantized(std::move(matrix));
  }
  // The input is the token embedding joined to the hidden state, hence twice the hidden size.
  if (static_cast<uint64_t>(shape[1]) != 2 * hidden) {
    return common::fail(refuse("plain fc.weight shape " + shape_text(shape) + " != [" +
                               std::to_string(hidden) + ", " + std::to_string(2 * hidden) + "]"));
  }
  return layers::Linear::dense(std::move(weight));
}

}  // namespace

size_t mtp_layer_count(std::span<const std::string> names) {
  std::optional<uint64_t> largest;
  for (const std::string& name : names) {
    if (name.size() <= 6 || name.rfind("layers.", 0) != 0) continue;
    std::string rest = name.substr(7);
    // Keeps the text up to the next dot, so "layers.12.mlp" leaves "12"; without another dot the
    // whole rest stays.
    rest = rest.substr(0, rest.find('.'));
    if (!rest.empty() && rest[0] == '+') rest.erase(0, 1);
    // At most 18 digits get through, which always fit 64 bits, so stoull below can neither
    // overflow nor meet a non-digit.
    if (rest.empty() || rest.size() > 18 || rest.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const uint64_t index = std::stoull(rest);
    largest = std::max(largest.value_or(0), index);
  }
  return largest ? static_cast<size_t>(*largest) + 1 : 1;
}

Result<MtpDrafter> MtpDrafter::load(const std::filesystem::path& dir, uint64_t verifier_hidden,
                                    mlx::Device device) {
  auto config = loader::load_config(dir);
  if (!config.ok())
    return common::fail(refuse("load_config(" + dir.string() + "): " + config.error().display()));
  const std::string arch = config->architectures.empty() ? std::string() : config->architectures.front();
  const loader::Json* type_value = config->extra("model_type");
  const std::string model_type =
      type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  // Either name is enough, and a mismatch only warns: the tensors and settings read below decide
  // whether loading succeeds.
  if (arch != "qwen3_5_mtp" && model_type != "qwen3_5_mtp") {
    common::log(common::LogLevel::Warn, kTarget,
                "MtpDrafter: expected model_type=qwen3_5_mtp; proceeding by tensor names",
                {{"draft", dir.string()}, {"arch", arch}, {"model_type", model_type}});
  }
  const Json raw = TRY(read_raw_config(dir));
  const Json* text = member(raw, "text_config");
  if (text == nullptr || !text->is_object()) {
    return common::fail(refuse("config.json missing `text_config` \xE2\x80\x94 cannot resolve drafter dims"));
  }
  const qwen3_5_moe::MtpLayerConfig layer_settings = TRY(layer_config(*text, *config));
  MtpDrafter d;
  d.hidden_size = verifier_hidden;
  d.device = device;
  // A block counts the token it starts from, so the default of 3 means two drafts a round. A value
  // count() rejects also falls to 3, whereas an explicit 0 is refused.
  d.block_size = static_cast<size_t>(count(member(raw, "block_size")).value_or(3));
  if (d.block_size == 0) return common::fail(refuse("block_size must be above 0"));

  const DraftTensors tensors = TRY(DraftTensors::open(dir, kWord));
  // Loaded ahead of the layers, so a sidecar for a verifier of another width is refused before
  // they are read.
  d.head.fc = TRY(load_fc(tensors, verifier_hidden, layer_settings));
  const float eps = layer_settings.rms_norm_eps;
  d.head.pre_fc_norm_embedding = TRY(tensors.norm("pre_fc_norm_embedding.weight", eps));
  d.head.pre_fc_norm_hidden = TRY(tensors.norm("pre_fc_norm_hidden.weight", eps));
  d.head.norm = TRY(tensors.norm("norm.weight", eps));
  const size_t layer_count = mtp_layer_count(tensors.all_names());
  for (size_t i = 0; i < layer_count; ++i) {
    d.head.layers.push_back(
        TRY(qwen3_5_moe::MtpLayer::load(tensors.shards(), "layers." + std::to_string(i), layer_settings)));
  }
  TRY_VOID(d.reset_caches());
  common::log(common::LogLevel::Info, kTarget, "MtpDrafter: loaded sidecar head",
              {{"draft", dir.string()},
               common::LogField::number("hidden_size", verifier_hidden),
               common::LogField::number("num_mtp_layers", d.head.layers.size()),
               common::LogField::number("block_size", d.block_size)});
  return d;
}

// Makes one empty, unquantized cache per layer. Generation calls it at its start, so nothing from
// an earlier prompt carries over.
Result<void> MtpDrafter::reset_caches() {
  caches.clear();
  for (size_t i = 0; i < head.layers.size(); ++i) {
    caches.push_back(
        TRY(kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant(kv_quant::KvQuant::Kind::None), 4096)));
  }
  return {};
}

}  // namespace tessel::models::speculative
