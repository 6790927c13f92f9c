/*
 * Builds a ready drafter from a checkpoint folder. The configuration is read first, with fallbacks
 * for absent keys, and checked against the verifier's sizes; only then are tensors opened, since
 * their expected shapes derive from those numbers. When the drafter's vocabulary differs in size
 * from the verifier's, a table of hot ids is also built, linking draft ids to rows of the
 * verifier's head. A failure in a required part ends the load with a message naming the drafter,
 * while the per-layer norms are optional.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "draft_tensors.h"
#include "tessel/loader/config.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/speculative/eagle3.h"

namespace tessel::models::speculative {
namespace {

namespace keys = config_keys;

constexpr const char* kTarget = "tessel_models::speculative::eagle3";
constexpr const char* kWord = "Eagle3Drafter";

Error refuse(const std::string& text) { return Error::model(std::string(kWord) + ": " + text); }

// Entries are lowered by one, so 3 becomes 2; 0 stays 0, as the unsigned subtraction would wrap.
// Values that are not counts are skipped. A missing or malformed list comes back empty, which
// validate then refuses.
std::vector<uint32_t> aux_ids_of(const loader::ModelConfig& config) {
  std::vector<uint32_t> out;
  const loader::Json* eagle = config.extra("eagle_config");
  const loader::Json* ids =
      eagle != nullptr ? keys::member(*eagle, "eagle_aux_hidden_state_layer_ids") : nullptr;
  if (ids == nullptr || !ids->is_array()) return out;
  // An entry k names the output of verifier layer k - 1.
  for (const auto& id : *ids)
    if (auto value = keys::count_of(&id)) out.push_back(static_cast<uint32_t>(*value == 0 ? 0 : *value - 1));
  return out;
}

// Only the first proposal method is read. A speculative_tokens of 3 gives a block of 5, for which
// draft_block returns 4 drafts: the seed and three that each cost a forward pass. Without a usable
// value the block is 5.
uint64_t block_size_of(const loader::ModelConfig& config) {
  const loader::Json* speculators = config.extra("speculators_config");
  const loader::Json* methods = speculators != nullptr ? keys::member(*speculators, "proposal_methods") : nullptr;
  if (methods == nullptr || !methods->is_array() || methods->empty()) return 5;
  auto tokens = keys::count_of(keys::member(methods->front(), "speculative_tokens"));
  return tokens ? *tokens + 2 : 5;
}

// Absent keys fall back silently, so a wrong fallback shows up only later, in validate or in a
// tensor shape check.
Result<void> read_keys(const loader::ModelConfig& config, Eagle3Drafter& d) {
  d.hidden_size = keys::optional_count(config, "hidden_size").value_or(2048);
  d.num_attention_heads = keys::optional_count(config, "num_attention_heads").value_or(16);
  d.num_key_value_heads = keys::optional_count(config, "num_key_value_heads").value_or(2);
  d.head_dim = keys::optional_count(config, "head_dim").value_or(256);
  d.rms_norm_eps = keys::number_or(config, "rms_norm_eps", 1e-6f);
  d.draft_vocab_size = keys::optional_count(config, "draft_vocab_size").value_or(32000);
  d.vocab_size = keys::optional_count(config, "vocab_size").value_or(248320);
  const loader::Json* rope = config.extra("rope_parameters");
  const std::optional<float> rope_theta =
      rope != nullptr ? keys::number_of(keys::member(*rope, "rope_theta")) : std::nullopt;
  // The value inside rope_parameters wins over the top-level rope_theta, and the constant applies
  // when neither is present.
  d.rope_theta = rope_theta.value_or(keys::number_or(config, "rope_theta", 10000000.0f));
  d.aux_layer_ids = aux_ids_of(config);
  d.block_size = block_size_of(config);
  return {};
}

// The widths must agree because the drafter takes in the verifier's embeddings and captured rows
// directly. The vocabularies must agree because drafted ids are looked up in the verifier's
// embedding.
Result<void> validate(const Eagle3Drafter& d, uint64_t verifier_hidden, uint64_t verifier_vocab) {
  if (d.hidden_size != verifier_hidden) {
    return common::fail(refuse("drafter hidden_size " + std::to_string(d.hidden_size) +
                               " != verifier hidden_size " + std::to_string(verifier_hidden) +
                               " (wrong draft model?)"));
  }
  if (d.vocab_size != verifier_vocab) {
    return common::fail(refuse("drafter vocab_size " + std::to_string(d.vocab_size) +
                               " != verifier vocab_size " + std::to_string(verifier_vocab) +
                               " (d2t-mapped target ids would be invalid)"));
  }
  if (d.aux_layer_ids.empty())
    return common::fail(refuse("config missing eagle_config.eagle_aux_hidden_state_layer_ids"));
  // These counts set reshape sizes and the attention scale, where a zero head_dim would divide by
  // zero. hidden_size and vocab_size are absent because they were compared with the verifier's
  // above.
  for (auto [name, value] :
       {std::pair{"num_attention_heads", d.num_attention_heads},
        std::pair{"num_key_value_heads", d.num_key_value_heads}, std::pair{"head_dim", d.head_dim},
        std::pair{"draft_vocab_size", d.draft_vocab_size}}) {
    if (value == 0) return common::fail(refuse(std::string(name) + " must be above 0"));
  }
  return {};
}

// The per-auxiliary norms, all or none: a checkpoint missing any of them has none.
std::optional<std::vector<layers::RmsNorm>> load_fcs(const DraftTensors& t, const Eagle3Drafter& d) {
  // Presence alone counts: setting the variable to "0" also turns the norms off.
  if (std::getenv("TESSEL_EAGLE3_NO_FCS") != nullptr) return std::nullopt;
  std::vector<layers::RmsNorm> norms;
  for (size_t i = 0; i < d.aux_layer_ids.size(); ++i) {
    auto norm = t.norm("fcs." + std::to_string(i) + ".weight", d.rms_norm_eps);
    // The error is dropped on purpose, since the norms are optional; forward_tokens_conditioned
    // then passes aux straight to fc. Norm i belongs to entry i of aux_layer_ids, so a partial set
    // could not be lined up.
    if (!norm.ok()) return std::nullopt;
    norms.push_back(std::move(norm).value());
  }
  common::log(common::LogLevel::Info, kTarget,
              "Eagle3Drafter: per-aux fcs norms active (speculators checkpoint)",
              {common::LogField::number("count", norms.size())});
  return norms;
}

// d2t narrowed to 32 bits, the hot ids it gives plus the missing end-of-sequence ids, and the
// hot ids as an array. Every id must name a row of the verifier's head.
Result<void> load_hot_vocabulary(const DraftTensors& t, Eagle3Drafter& d, std::span<const uint32_t> eos_ids) {
  const auto raw = TRY(t.find("d2t"));
  if (!raw) return common::fail(refuse("tensor 'd2t' not found"));
  // Entries are 8-byte integers, so 32000 of them take 256000 bytes. The count must match the
  // draft head, because d2t is indexed by draft id.
  const size_t count = raw->data.size() / 8;
  if (count != d.draft_vocab_size) {
    return common::fail(refuse("d2t length " + std::to_string(count) + " != draft_vocab_size " +
                               std::to_string(d.draft_vocab_size)));
  }
  d.d2t.resize(count);
  d.hot_ids.resize(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t offset = 0;
    // memcpy reads the value without assuming that the shard's bytes are aligned for a 64-bit
    // integer.
    std::memcpy(&offset, raw->data.data() + i * 8, 8);
    d.d2t[i] = static_cast<int32_t>(offset);
    // The unsigned sum lets a negative offset work: id 7 with offset -2 gives 5. A sum below zero
    // wraps to a huge value, as id 3 with offset -5 gives 4294967294, and the range test below
    // refuses it.
    d.hot_ids[i] = static_cast<uint32_t>(i) + static_cast<uint32_t>(d.d2t[i]);
    if (d.hot_ids[i] >= d.vocab_size) {
      return common::fail(refuse("d2t maps draft id " + std::to_string(i) + " to target id " +
                                 std::to_string(static_cast<int64_t>(i) + d.d2t[i]) +
                                 ", outside the verifier vocabulary of " + std::to_string(d.vocab_size)));
    }
  }
  // A sorted copy serves the search, because hot_ids itself must keep draft order: its index i is
  // both the draft id and the row's place in the hot scores.
  std::vector<uint32_t> sorted = d.hot_ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> appended;
  for (uint32_t eos : eos_ids) {
    if (std::binary_search(sorted.begin(), sorted.end(), eos)) continue;
    // Catches repeats within eos_ids, so that [7, 7] adds one row instead of two.
    if (std::find(appended.begin(), appended.end(), eos) != appended.end()) continue;
    if (eos >= d.vocab_size) {
      return common::fail(refuse("end-of-sequence id " + std::to_string(eos) +
                                 " lies outside the verifier vocabulary of " + std::to_string(d.vocab_size)));
    }
    appended.push_back(eos);
  }
  // Added at the end so the existing indexes hold: with 32000 draft ids, two extra ones take
  // places 32000 and 32001. d2t is not extended, so the drafter cannot propose these; only the
  // verifier's scoring can choose them.
  d.hot_ids.insert(d.hot_ids.end(), appended.begin(), appended.end());
  if (!appended.empty()) {
    common::log(
        common::LogLevel::Info, kTarget,
        "Eagle3Drafter: appended EOS ids to hot_ids (restricted-vocab argmax can now select EOS)",
        {common::LogField::number("n_eos_appended", appended.size()), {"eos_token_ids", ids_text(eos_ids)}});
  }
  // Views the ids as raw bytes, four per id. Ids below 2^31 have the same bits as signed and
  // unsigned integers, which is why I32 fits.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(d.hot_ids.data()),
                                       d.hot_ids.size() * 4);
  mlx::Array array =
      TRY(mlx::Array::from_bytes(bytes, {static_cast<int32_t>(d.hot_ids.size())}, mlx::Dtype::I32));
  TRY_VOID(array.eval());
  d.hot_ids_array = std::move(array);
  common::log(common::LogLevel::Info, kTarget,
              "Eagle3Drafter: hot-path active \xE2\x80\x94 restricted vocab " + std::to_string(d.vocab_size) +
                  "\xE2\x86\x92" + std::to_string(d.draft_vocab_size) + " rows",
              {common::LogField::number("draft_vocab_size", d.draft_vocab_size),
               common::LogField::number("vocab_size", d.vocab_size)});
  return {};
}

// Requires exactly two axes, rows first; why is appended to the message as a hint at the likely
// cause.
Result<void> check_shape(const mlx::Array& a, const std::string& name, uint64_t rows, uint64_t cols,
                         const std::string& why) {
  const std::vector<int32_t> shape = a.shape();
  if (shape.size() == 2 && static_cast<uint64_t>(shape[0]) == rows && static_cast<uint64_t>(shape[1]) == cols)
    return {};
  return common::fail(refuse(name + " shape " + shape_text(shape) + " != [" + std::to_string(rows) + ", " +
                             std::to_string(cols) + "]" + why));
}

}  // namespace

Result<Eagle3Drafter> load_eagle3(const std::filesystem::path& dir, uint64_t verifier_hidden,
                                  uint64_t verifier_vocab, std::span<const uint32_t> eos_ids,
                                  mlx::Device device) {
  auto config = loader::load_config(dir);
  if (!config.ok()) return common::fail(refuse("load_config: " + config.error().display()));
  const std::string arch = config->architectures.empty() ? std::string() : config->architectures.front();
  // An unexpected architecture name only warns. The tensor names and shapes checked below decide
  // whether the load succeeds.
  if (arch.find("Eagle3") == std::string::npos) {
    common::log(common::LogLevel::Warn, kTarget,
                "Eagle3Drafter: expected architecture LlamaForCausalLMEagle3; proceeding by tensor names",
                {{"draft", dir.string()}, {"arch", arch}});
  }
  Eagle3Drafter d;
  d.device = device;
  TRY_VOID(read_keys(*config, d));
  TRY_VOID(validate(d, verifier_hidden, verifier_vocab));

  const DraftTensors t = TRY(DraftTensors::open(dir, kWord));
  const uint64_t hidden = d.hidden_size;
  mlx::Array fc = TRY(t.array("fc.weight"));
  // fc squeezes the joined auxiliary rows back to one hidden width: three layers of 2048 need
  // [2048, 6144]. A wrong layer list is therefore caught here instead of in the first forward
  // pass.
  TRY_VOID(check_shape(fc, "fc.weight", hidden, hidden * d.aux_layer_ids.size(),
                       " (hidden_size / aux_layer count mismatch)"));
  d.fc = layers::Linear::dense(std::move(fc));
  // Needs aux_layer_ids and rms_norm_eps, so it must follow read_keys.
  d.fcs = load_fcs(t, d);
  mlx::Array head = TRY(t.array("lm_head.weight"));
  TRY_VOID(check_shape(head, "lm_head.weight", d.draft_vocab_size, hidden, ""));
  d.lm_head = layers::Linear::dense(std::move(head));
  // With equal sizes, d2t and the hot ids stay empty. Draft ids are then target ids already, and
  // verify_round scores the verifier's whole head.
  if (d.draft_vocab_size != d.vocab_size) TRY_VOID(load_hot_vocabulary(t, d, eos_ids));

  const float eps = d.rms_norm_eps;
  d.hidden_norm = TRY(t.norm("layers.0.hidden_norm.weight", eps));
  d.input_layernorm = TRY(t.norm("layers.0.input_layernorm.weight", eps));
  d.post_attention_layernorm = TRY(t.norm("layers.0.post_attention_layernorm.weight", eps));
  d.q_proj = TRY(t.dense("layers.0.self_attn.q_proj.weight"));
  d.k_proj = TRY(t.dense("layers.0.self_attn.k_proj.weight"));
  d.v_proj = TRY(t.dense("layers.0.self_attn.v_proj.weight"));
  d.o_proj = TRY(t.dense("layers.0.self_attn.o_proj.weight"));
  d.mlp =
      layers::Mlp{TRY(t.dense("layers.0.mlp.gate_proj.weight")), TRY(t.dense("layers.0.mlp.up_proj.weight")),
                  TRY(t.dense("layers.0.mlp.down_proj.weight")), layers::MlpActivation::Silu};
  d.norm = TRY(t.norm("norm.weight", eps));
  // Leaves the drafter usable as loaded; eagle3_generate_greedy replaces this cache with one of
  // the run's own length.
  TRY_VOID(d.reset_cache(4096));
  common::log(common::LogLevel::Info, kTarget, "Eagle3Drafter: loaded drafter",
              {{"draft", dir.string()},
               common::LogField::number("hidden_size", d.hidden_size),
               common::LogField::number("draft_vocab_size", d.draft_vocab_size),
               common::LogField::number("vocab_size", d.vocab_size),
               {"aux_layer_ids", ids_text(d.aux_layer_ids)},
               common::LogField::number("block_size", d.block_size)});
  return d;
}

// Installs a new, unquantized cache, so all positions held so far are lost. Call it between
// sequences, not between rounds.
Result<void> Eagle3Drafter::reset_cache(uint32_t max_seq) {
  cache =
      TRY(kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant(kv_quant::KvQuant::Kind::None), max_seq));
  return {};
}

}  // namespace tessel::models::speculative
