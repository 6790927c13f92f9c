/*
 * Builds a drafter from a directory's config and weight tensors. The config keys are read first,
 * because the checks on hidden size and fc.weight, the number of layers and the rotary setup all
 * depend on them. Tensors are then fetched by fixed names, layer by layer, and the rotary
 * frequencies are worked out last. A failed step returns an error, so a caller gets either a fully
 * loaded drafter, const from then on, or none.
 */
#include "common/log.h"
#include "draft_tensors.h"
#include "tessel/loader/config.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/rope/rope.h"
#include "tessel/models/speculative/dflash.h"

namespace tessel::models::speculative {
namespace {

namespace keys = config_keys;

constexpr const char* kTarget = "tessel_models::speculative::dflash";
constexpr const char* kWord = "DFlashDrafter";

Error refuse(const std::string& text) { return Error::model(std::string(kWord) + ": " + text); }

// Fills the drafter's plain settings, with a default for each missing size or rate. load_dflash
// relies on hidden_size and target_layer_ids from here, and read_rotary on head_dim and
// rope_theta.
Result<void> read_keys(const loader::ModelConfig& config, DFlashDrafter& d) {
  if (const loader::Json* dflash = config.extra("dflash_config")) {
    // A mask id that gives no count becomes 0, and draft_block then fills the undrafted positions
    // with token 0.
    d.mask_token_id =
        static_cast<uint32_t>(keys::count_of(keys::member(*dflash, "mask_token_id")).value_or(0));
    const loader::Json* ids = keys::member(*dflash, "target_layer_ids");
    if (ids != nullptr && ids->is_array()) {
      // Entries that are not counts are dropped and the order of the rest is kept. The length of
      // the resulting list sets the width load_dflash expects of fc.weight.
      for (const auto& id : *ids)
        if (auto value = keys::count_of(&id)) d.target_layer_ids.push_back(static_cast<uint32_t>(*value));
    }
  }
  d.hidden_size = keys::optional_count(config, "hidden_size").value_or(2048);
  d.num_hidden_layers = keys::optional_count(config, "num_hidden_layers").value_or(8);
  d.num_attention_heads = keys::optional_count(config, "num_attention_heads").value_or(32);
  d.num_key_value_heads = keys::optional_count(config, "num_key_value_heads").value_or(4);
  d.head_dim = keys::optional_count(config, "head_dim").value_or(128);
  d.block_size = keys::optional_count(config, "block_size").value_or(16);
  d.rms_norm_eps = keys::number_or(config, "rms_norm_eps", 1e-6f);
  d.rope_theta = keys::number_or(config, "rope_theta", 10000000.0f);
  // Stays empty when the key gives no number, and draft_block then leaves the logits uncapped.
  d.final_logit_softcapping = keys::number_of(config.extra("final_logit_softcapping"));
  // The defaults replace only missing values, so a 0 written in the config gets this far. Head
  // counts and head_dim become reshape dimensions, and head_dim is also a divisor in the attention
  // scale.
  for (auto [name, value] : {std::pair{"num_attention_heads", d.num_attention_heads},
                             std::pair{"num_key_value_heads", d.num_key_value_heads},
                             std::pair{"head_dim", d.head_dim}, std::pair{"block_size", d.block_size}}) {
    if (value == 0) return common::fail(refuse(std::string(name) + " must be above 0"));
  }
  return {};
}

// YaRN when rope_scaling names it, with the defaults of a bare YaRN object.
Result<void> read_rotary(const loader::ModelConfig& config, DFlashDrafter& d) {
  // Each early return leaves yarn_freqs unset, which makes apply_rope use the plain rotation with
  // rope_theta.
  const loader::Json* scaling = config.extra("rope_scaling");
  if (scaling == nullptr || !scaling->is_object()) return {};
  const loader::Json* type = keys::member(*scaling, "rope_type");
  // The older key is looked at only when rope_type is absent; a rope_type of another kind or value
  // is not overridden by it.
  if (type == nullptr) type = keys::member(*scaling, "type");
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "yarn") return {};
  rope::YarnConfig yarn;
  yarn.factor = keys::number_or(*scaling, "factor", 1.0f);
  yarn.original_max_position_embeddings =
      keys::number_or(*scaling, "original_max_position_embeddings", 4096.0f);
  yarn.beta_fast = keys::number_or(*scaling, "beta_fast", 32.0f);
  yarn.beta_slow = keys::number_or(*scaling, "beta_slow", 1.0f);
  // The rotation works within one head, so the frequencies are made for head_dim, not hidden_size.
  rope::YarnFreqs freqs = TRY(rope::compute_yarn_freqs(d.head_dim, yarn, d.rope_theta));
  d.yarn_freqs = std::move(freqs.freqs);
  // Set together with the frequencies, since apply_rope looks at mscale only when yarn_freqs is
  // present.
  d.mscale = freqs.mscale;
  common::log(
      common::LogLevel::Info, kTarget, "DFlashDrafter: YARN RoPE active",
      {common::LogField::number("factor", yarn.factor),
       common::LogField::number("original", yarn.original_max_position_embeddings),
       common::LogField::number("beta_fast", yarn.beta_fast),
       common::LogField::number("beta_slow", yarn.beta_slow), common::LogField::number("mscale", d.mscale)});
  return {};
}

// The prefix p carries no trailing dot: "layers.3" leads to "layers.3.self_attn.q_proj.weight".
// The first tensor that fails to load ends the whole load.
Result<DFlashLayer> load_layer(const DraftTensors& t, const std::string& p, float eps) {
  DFlashLayer layer;
  layer.input_layernorm = TRY(t.norm(p + ".input_layernorm.weight", eps));
  layer.post_attention_layernorm = TRY(t.norm(p + ".post_attention_layernorm.weight", eps));
  layer.q_proj = TRY(t.dense(p + ".self_attn.q_proj.weight"));
  layer.k_proj = TRY(t.dense(p + ".self_attn.k_proj.weight"));
  layer.v_proj = TRY(t.dense(p + ".self_attn.v_proj.weight"));
  layer.o_proj = TRY(t.dense(p + ".self_attn.o_proj.weight"));
  layer.q_norm = TRY(t.norm(p + ".self_attn.q_norm.weight", eps));
  layer.k_norm = TRY(t.norm(p + ".self_attn.k_norm.weight", eps));
  // The three projections are matched to the fields of Mlp by position, in the order gate, up,
  // down. Gate and up normally have the same shape, so swapping them would raise no error and only
  // spoil the drafts.
  layer.mlp = layers::Mlp{TRY(t.dense(p + ".mlp.gate_proj.weight")), TRY(t.dense(p + ".mlp.up_proj.weight")),
                          TRY(t.dense(p + ".mlp.down_proj.weight")), layers::MlpActivation::Silu};
  return layer;
}

}  // namespace

Result<std::shared_ptr<const DFlashDrafter>> load_dflash(const std::filesystem::path& dir,
                                                         uint64_t verifier_hidden, mlx::Device device) {
  auto config = loader::load_config(dir);
  if (!config.ok()) return common::fail(refuse("load_config: " + config.error().display()));
  const std::string arch = config->architectures.empty() ? std::string() : config->architectures.front();
  // An unexpected or empty architecture only warns; the tensor names and the size checks below
  // decide whether the load succeeds.
  if (arch.find("DFlash") == std::string::npos) {
    common::log(common::LogLevel::Warn, kTarget,
                "DFlashDrafter: expected architecture DFlashDraftModel; proceeding by tensor names",
                {{"draft", dir.string()}, {"arch", arch}});
  }
  auto drafter = std::make_shared<DFlashDrafter>();
  DFlashDrafter& d = *drafter;
  d.device = device;
  TRY_VOID(read_keys(*config, d));
  // The drafter has no embedding or head of its own: draft_block feeds it the verifier's
  // embeddings and hands its output to the verifier's head, so the widths must agree.
  if (d.hidden_size != verifier_hidden) {
    return common::fail(refuse("drafter hidden_size " + std::to_string(d.hidden_size) +
                               " != verifier hidden_size " + std::to_string(verifier_hidden) +
                               " (wrong draft model?)"));
  }
  // Without target layers there would be nothing to capture from the verifier, and the expected
  // width of fc.weight would come out as 0.
  if (d.target_layer_ids.empty())
    return common::fail(refuse("config missing dflash_config.target_layer_ids"));

  const DraftTensors t = TRY(DraftTensors::open(dir, kWord));
  mlx::Array fc = TRY(t.array("fc.weight"));
  const std::vector<int32_t> shape = fc.shape();
  // The input of fc is the hidden states of all target layers side by side. With a hidden size of
  // 2048 and 3 target layers, the weight must be [2048, 6144].
  const uint64_t columns = d.hidden_size * d.target_layer_ids.size();
  if (shape.size() != 2 || static_cast<uint64_t>(shape[0]) != d.hidden_size ||
      static_cast<uint64_t>(shape[1]) != columns) {
    return common::fail(refuse("fc.weight shape " + shape_text(shape) + " != [" +
                               std::to_string(d.hidden_size) + ", " + std::to_string(columns) +
                               "] (hidden_size / target_layer_ids mismatch)"));
  }
  d.fc = layers::Linear::dense(std::move(fc));
  d.hidden_norm = TRY(t.norm("hidden_norm.weight", d.rms_norm_eps));
  d.norm = TRY(t.norm("norm.weight", d.rms_norm_eps));
  for (uint64_t i = 0; i < d.num_hidden_layers; ++i)
    d.layers.push_back(TRY(load_layer(t, "layers." + std::to_string(i), d.rms_norm_eps)));
  // Needs head_dim and rope_theta, so it must come after read_keys, which has also refused a
  // head_dim of 0.
  TRY_VOID(read_rotary(*config, d));
  common::log(common::LogLevel::Info, kTarget, "DFlashDrafter: loaded drafter",
              {{"draft", dir.string()},
               common::LogField::number("hidden_size", d.hidden_size),
               common::LogField::number("num_layers", d.layers.size()),
               common::LogField::number("block_size", d.block_size),
               {"target_layer_ids", ids_text(d.target_layer_ids)}});
  return std::shared_ptr<const DFlashDrafter>(std::move(drafter));
}

}  // namespace tessel::models::speculative
