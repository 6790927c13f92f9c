/*
 * Answers questions about a loaded model and runs its forwards while the caller stays unaware of
 * which family it holds. A method hands a generic lambda to visit_family, which finds the
 * alternative held in model_ and passes the model together with an empty FamilyRow value; the
 * lambda then reads the config or calls a static function of the row. Operations that some rows
 * lack are probed with requires expressions at compile time, so a family without one yields an
 * error Result at run time, not a build failure. generate_greedy is the one path that prepares
 * state first: it settles the KV quantization and the default streams, then gives control to the
 * family.
 */
#include "tessel/models/arch/architecture.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/enum_rows.h"
#include "common/log.h"
#include "tessel/mlx/runtime.h"
#include "tessel/models/text_generation/family_prompt_cache.h"
#include "family_rows.h"

namespace tessel::models::arch {
namespace {

constexpr const char* kTarget = "tessel_models::arch";

// The forwards below wrap this in common::fail to turn down an operation the loaded family lacks,
// or a k out of range.
Error refuse(std::string text) { return Error::model(std::move(text)); }

using Kind = Architecture::Kind;

}  // namespace

// Needs only a Kind, so it can name a family before anything is loaded; word() is the counterpart
// for a loaded model and may name a variant instead.
std::string_view display_name(Architecture::Kind kind) { return family::row(kind).word; }

std::string_view arch_string(Architecture::Kind kind) { return family::row(kind).name(); }

Architecture::Kind Architecture::kind() const {
  // The row argument carries no data: only its type is used, and kind is a constant of that type.
  // The static_assert in family_rows.h keeps this constant equal to the index of the alternative
  // in the variant.
  return visit_family(model_, [](const auto&, auto row) { return decltype(row)::kind; });
}

uint64_t Architecture::hidden_size() const {
  // The explicit uint64_t return type is needed because std::visit requires the same result type
  // from each alternative, whatever integer type a family's config uses for the field.
  return visit_family(model_, [](const auto& m, auto) -> uint64_t { return m.config.hidden_size; });
}
uint64_t Architecture::num_hidden_layers() const {
  return visit_family(model_, [](const auto& m, auto) -> uint64_t { return m.config.num_hidden_layers; });
}
uint64_t Architecture::vocab_size() const {
  return visit_family(model_, [](const auto& m, auto) -> uint64_t { return m.config.vocab_size; });
}
// Gives nullopt when the family's row sets keeps_context_ceiling to false, as Gemma3 does, so a
// caller must treat a missing ceiling as a normal answer.
std::optional<int32_t> Architecture::context_ceiling() const {
  return visit_family(model_, [](const auto& m, auto row) -> std::optional<int32_t> {
    // This is a plain if, not if constexpr, so the line after it is compiled for each family. A
    // config therefore needs max_position_embeddings even when its row never reports it.
    if (!decltype(row)::keeps_context_ceiling) return std::nullopt;
    // The clamp comes before the narrowing cast: 40960 stays 40960, while 3000000000 becomes
    // 2147483647 and does not wrap to a negative number.
    return static_cast<int32_t>(std::min<uint64_t>(m.config.max_position_embeddings, INT32_MAX));
  });
}
uint64_t Architecture::num_kv_heads() const {
  return visit_family(model_, [](const auto& m, auto) -> uint64_t { return m.config.num_key_value_heads; });
}
uint64_t Architecture::head_dim() const {
  return visit_family(model_, [](const auto& m, auto) -> uint64_t { return m.config.head_dim; });
}
std::optional<PromptCacheStats> Architecture::cache_stats() const {
  // Nothing of this object but its kind enters the lookup, so two loaded models of one family ask
  // for the same entry.
  return prompt_cache(kind()).stats();
}

uint64_t Architecture::kv_cache_bytes() const {
  // Looked up by kind alone, like cache_stats, so the answer is not tied to this instance.
  return last_kv_cache_bytes(kind());
}

namespace {

// The config.json name the model runs as and its word: the family row's where the family runs
// several names as variants of one decoder, else the family's own.
std::pair<std::string_view, std::string_view> run_names(const Architecture::Model& model) {
  // The dense row is the one that defines run_names. A Llama folder loaded through it reports its
  // variant's names here, while kind() still says Qwen2.
  return visit_family(model, [](const auto& m, auto row) -> std::pair<std::string_view, std::string_view> {
    using Row = decltype(row);
    if constexpr (requires { Row::run_names(m); }) {
      return Row::run_names(m);
    } else {
      return {arch_string(Row::kind), display_name(Row::kind)};
    }
  });
}

}  // namespace

// Can differ from arch_string(kind()) when the family runs several variants, so use this one for
// text about the loaded model.
std::string_view Architecture::architecture() const { return run_names(model_).first; }

std::string_view Architecture::word() const { return run_names(model_).second; }

// Builds one line such as "<architecture> layers=32 hidden=4096 vocab=32000", which load_model
// logs after a successful load.
std::string Architecture::config_summary() const {
  const uint64_t vocab = vocab_size();
  std::string summary = std::string(architecture()) + " layers=" + std::to_string(num_hidden_layers()) +
                        " hidden=" + std::to_string(hidden_size()) + " vocab=" + std::to_string(vocab);
  const std::optional<uint64_t> experts = visit_family(model_, [](const auto& m, auto row) -> std::optional<uint64_t> {
    // The probe asks whether the row has an experts function taking this model; the Qwen3.5 and
    // Qwen3 VL rows do, and the rest leave the optional empty.
    if constexpr (requires { decltype(row)::experts(m); }) {
      return decltype(row)::experts(m);
    } else {
      return std::nullopt;
    }
  });
  // Tests presence, not value: a family that reports 0 experts still gets " experts=0" in the
  // line.
  if (experts) summary += " experts=" + std::to_string(*experts);
  return summary;
}

Result<std::vector<ProbeStep>> Architecture::generate_greedy(GenerateArgs& args,
                                                             std::optional<kv_quant::KvQuant> kv_override) const {
  common::log(common::LogLevel::Info, kTarget, "generate_greedy", {{"prompt_len", std::to_string(args.prompt.size())}});
  // Overwrites whatever args.kv_quant held, and the caller sees the change because args is a
  // reference. A request for another scheme must come in through kv_override; without one the run
  // uses K8V8.
  args.kv_quant = kv_override.value_or(kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8));
  // The CPU stream is set up on each call and the GPU stream only when the device asks for it,
  // both before the family builds any arrays.
  mlx::ensure_cpu_default_stream();
  if (args.device == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
  // Logged after the quantization is resolved, so the record shows the value the run uses. An
  // override of 4096 prints as "Some(4096)", a missing one as "None".
  common::log(common::LogLevel::Info, kTarget, "arch::generate_greedy: resolved KV cache quant (auto or override)",
              {{"arch", std::string(architecture())},
               {"kv_quant", args.kv_quant.debug()},
               {"max_ctx_override",
                args.max_ctx_override ? "Some(" + std::to_string(*args.max_ctx_override) + ")" : "None"},
               {"n_eos", std::to_string(args.eos_ids.size())}});
  return visit_family(model_, [&](const auto& m, auto row) { return decltype(row)::generate(m, args); });
}

// The forwards over caller-owned caches exist only for the families whose row provides them.
Result<mlx::Array> Architecture::forward_arr_with_cache(std::span<const uint32_t> ids,
                                                        std::vector<kv_quant::KvCache>& caches,
                                                        std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                        mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    // Taking the address tests that the name exists without checking arguments. A second overload
    // of that name in a row would make the address ambiguous and the test false, which would
    // silently switch the operation off for that family.
    if constexpr (requires { &Row::forward_arr_with_cache; }) {
      return Row::forward_arr_with_cache(m, ids, caches, lin_caches, device);
    } else {
      return common::fail(refuse("forward_arr_with_cache not yet wired for " + std::string(display_name(Row::kind))));
    }
  });
}

Result<mlx::Array> Architecture::forward_seq_last_k_with_cache(std::span<const uint32_t> ids, size_t k,
                                                               std::vector<kv_quant::KvCache>& caches,
                                                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                               mlx::Device device) const {
  // Checked before the dispatch, so the range rule holds for each family that has the pass, and a
  // bad k is reported even for one that lacks it. With 5 ids, k from 1 to 5 goes on and 6 is
  // refused; with no ids every k is refused.
  if (k == 0 || k > ids.size()) {
    return common::fail(refuse("forward_seq_last_k_with_cache: k=" + std::to_string(k) + " out of range for seq=" +
                               std::to_string(ids.size())));
  }
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    // The row's member has a shorter name than this method, and the same name is probed by
    // has_verify_pass and by family_verifies_drafts in the loader.
    if constexpr (requires { &Row::forward_seq_last_k; }) {
      return Row::forward_seq_last_k(m, ids, k, caches, lin_caches, device);
    } else {
      return common::fail(
          refuse("forward_seq_last_k_with_cache not yet wired for " + std::string(display_name(Row::kind))));
    }
  });
}

// Uses the same probe as forward_arr_with_cache, so true means that call reaches the family and
// false means it returns the refusal. Keep the two probes alike.
bool Architecture::forwards_over_caller_caches() const {
  return visit_family(model_, [](const auto&, auto row) {
    using Row = decltype(row);
    return requires { &Row::forward_arr_with_cache; };
  });
}

// Lets a caller find out before building caches whether forward_seq_last_k_with_cache has a row to
// go to.
bool Architecture::has_verify_pass() const {
  return visit_family(model_, [](const auto&, auto row) {
    using Row = decltype(row);
    return requires { &Row::forward_seq_last_k; };
  });
}

namespace {

// The fold over the comma operator calls add once per variant index, from low to high, so the
// names come out in Kind order. Two matching families would give "A, B", since the separator is
// put before each name but the first.
template <size_t... I>
std::string verify_pass_names(std::index_sequence<I...>) {
  std::string names;
  auto add = [&names](bool has, Kind kind) {
    if (!has) return;
    if (!names.empty()) names += ", ";
    names += display_name(kind);
  };
  (add(requires { &FamilyRow<FamilyText<I>>::forward_seq_last_k; }, FamilyRow<FamilyText<I>>::kind), ...);
  return names;
}

}  // namespace

std::string verify_pass_families() {
  // Expands over the variant's size, so a family added to Architecture::Model with a
  // forward_seq_last_k in its row joins the list with no edit here.
  return verify_pass_names(std::make_index_sequence<std::variant_size_v<Architecture::Model>>{});
}

// For Qwen3.5 the states must already have passed through apply_final_norm, because its row runs
// the output head alone.
Result<mlx::Array> Architecture::logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    if constexpr (requires { &Row::logits_from_hidden; }) {
      return Row::logits_from_hidden(m, hidden, device);
    } else {
      return common::fail(
          refuse("logits_from_hidden not yet wired for " + std::string(display_name(Row::kind)) + " (Gemma4 only)"));
    }
  });
}

Result<mlx::Array> Architecture::apply_final_norm(const mlx::Array& hidden, mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    if constexpr (requires { &Row::apply_final_norm; }) {
      return Row::apply_final_norm(m, hidden, device);
    } else {
      return common::fail(refuse("apply_final_norm: Gemma4 only (assistant MTP)"));
    }
  });
}

Result<mlx::Array> Architecture::embed_tokens_raw(std::span<const uint32_t> ids, mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    if constexpr (requires { &Row::embed_tokens_raw; }) {
      return Row::embed_tokens_raw(m, ids, device);
    } else {
      return common::fail(refuse("embed_tokens_raw: Qwen3.5MoE only (DFlash)"));
    }
  });
}

// k reaches the family model as given, without the range test that forward_seq_last_k_with_cache
// makes. There is no linear-attention parameter because the row that serves this keeps no such
// state.
Result<gemma4::SharedKvCapture> Architecture::forward_hidden_states_shared_kv(std::span<const uint32_t> ids, size_t k,
                                                                              std::vector<kv_quant::KvCache>& caches,
                                                                              mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<gemma4::SharedKvCapture> {
    using Row = decltype(row);
    if constexpr (requires { &Row::forward_hidden_states_shared_kv; }) {
      return Row::forward_hidden_states_shared_kv(m, ids, k, caches, device);
    } else {
      return common::fail(refuse("forward_hidden_states_shared_kv: Gemma4 only (assistant MTP)"));
    }
  });
}

// The capture forwards and the hot head exist only for the families whose row provides them.
Result<qwen3_5_moe::VerifyCapture> Architecture::forward_verify_capture(
    std::span<const uint32_t> ids, size_t k, std::span<const uint32_t> capture_layer_ids,
    std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
    mlx::Device device) const {
  // capture_layer_ids is a borrowed span and both cache lists belong to the caller, so they must
  // stay alive for the whole call.
  return visit_family(model_, [&](const auto& m, auto row) -> Result<qwen3_5_moe::VerifyCapture> {
    using Row = decltype(row);
    if constexpr (requires { &Row::forward_verify_capture; }) {
      return Row::forward_verify_capture(m, ids, k, capture_layer_ids, caches, lin_caches, device);
    } else {
      return common::fail(refuse("forward_verify_capture: Qwen3.5MoE only (DFlash)"));
    }
  });
}

Result<qwen3_5_moe::HotVerifyCapture> Architecture::forward_verify_capture_hot(
    std::span<const uint32_t> ids, size_t k, std::span<const uint32_t> capture_layer_ids,
    std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
    mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<qwen3_5_moe::HotVerifyCapture> {
    using Row = decltype(row);
    if constexpr (requires { &Row::forward_verify_capture_hot; }) {
      return Row::forward_verify_capture_hot(m, ids, k, capture_layer_ids, caches, lin_caches, device);
    } else {
      return common::fail(refuse("forward_verify_capture_hot: Qwen3.5MoE only"));
    }
  });
}

// Takes no k, unlike the two captures above, and has a result type of its own.
Result<qwen3_5_moe::ChunkedCapture> Architecture::forward_verify_capture_chunked(
    std::span<const uint32_t> ids, std::span<const uint32_t> capture_layer_ids,
    std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
    mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<qwen3_5_moe::ChunkedCapture> {
    using Row = decltype(row);
    if constexpr (requires { &Row::forward_verify_capture_chunked; }) {
      return Row::forward_verify_capture_chunked(m, ids, capture_layer_ids, caches, lin_caches, device);
    } else {
      return common::fail(refuse("forward_verify_capture_chunked: Qwen3.5MoE only (EAGLE-3)"));
    }
  });
}

// Works from hidden states and a list of ids, and touches no caches, so it leaves the caller's
// decoding state as it was.
Result<mlx::Array> Architecture::hot_logits_from_final_hidden(const mlx::Array& hidden, const mlx::Array& hot_ids,
                                                              mlx::Device device) const {
  return visit_family(model_, [&](const auto& m, auto row) -> Result<mlx::Array> {
    using Row = decltype(row);
    if constexpr (requires { &Row::hot_logits_from_final_hidden; }) {
      return Row::hot_logits_from_final_hidden(m, hidden, hot_ids, device);
    } else {
      return common::fail(refuse("hot_logits_from_final_hidden: Qwen3.5MoE only"));
    }
  });
}

}  // namespace tessel::models::arch
