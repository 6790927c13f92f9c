/*
 * Ties each family's model type to a stateless FamilyRow specialization, so generic code reaches
 * the family's functions through templates and needs no virtual calls. visit_family goes from a
 * loaded model to its row, while the loader walks the variant indices with FamilyText to go from a
 * Kind to its row. The kind, keeps_context_ceiling, load and generate members are present in each
 * row; the others are optional, and their mere presence answers capability questions, because
 * Architecture and the loader probe for them with requires expressions. A compile-time check at
 * the end keeps variant order and Kind order the same.
 */
#pragma once
// One row per loadable family: its kind, its loader and the operations Architecture visits (the
// names that load it and its other facts are its row in tessel/models/family). Architecture::Model
// lists the families' model types; a type there without a row here, a row missing an operation,
// or alternatives out of the Kind order fail to compile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/models/arch/architecture.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/gemma3/generate.h"
#include "tessel/models/gemma3/loader.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/ppl/ppl.h"
#include "tessel/models/dense/generate.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/models/qwen3_5_moe/generate.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/qwen3_vl_moe/loader.h"

namespace tessel::models::arch {

// Declared but not defined on purpose: using a model type that has no specialization is then an
// incomplete-type error at build time, not a fallback with missing behaviour.
template <class Text>
struct FamilyRow;

// Gemma 4 also serves the forwards over caller-owned caches that speculative decoding and the
// developer commands drive.
template <>
struct FamilyRow<gemma4::Gemma4Text> {
  // Must match the position of this model type in Architecture::Model, which rows_follow_kinds
  // verifies.
  static constexpr Architecture::Kind kind = Architecture::Kind::Gemma4;
  // With true, Architecture::context_ceiling reports the config's max_position_embeddings, clamped
  // to int32_t; with false it reports nothing.
  static constexpr bool keeps_context_ceiling = true;
  // Defined in loader.cpp, because it has to read the folder's config to choose between two
  // loaders. The unnamed float is the YaRN factor, which this family ignores.
  static Result<gemma4::Gemma4Text> load(const std::filesystem::path& dir, std::optional<float>);
  // By the time Architecture::generate_greedy gets here it has already written args.kv_quant and
  // set up the default streams. args stays non-const because the family's generator takes it so.
  static Result<std::vector<ProbeStep>> generate(const gemma4::Gemma4Text& m, GenerateArgs& args) {
    return gemma4::generate_greedy(m, args);
  }

  // Gemma 4 keeps no linear-attention state: the list is not read.
  static Result<mlx::Array> forward_arr_with_cache(const gemma4::Gemma4Text& m, std::span<const uint32_t> ids,
                                                   std::vector<kv_quant::KvCache>& caches,
                                                   std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    // The model takes a pointer to the cache list; it is never null on this path, since it is the
    // address of a reference.
    return m.forward_seq_with_cache(ids, &caches, device);
  }
  // The member name is part of the contract. has_verify_pass, verify_pass_families and
  // family_verifies_drafts all look for forward_seq_last_k, so renaming it in one row still
  // compiles but makes that family report no verify pass. Calls through Architecture arrive with k
  // between 1 and ids.size().
  static Result<mlx::Array> forward_seq_last_k(const gemma4::Gemma4Text& m, std::span<const uint32_t> ids, size_t k,
                                               std::vector<kv_quant::KvCache>& caches,
                                               std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    return m.forward_last_k(ids, k, caches, device);
  }
  // Found by name from Architecture::logits_from_hidden, so the name and the single overload must
  // stay.
  static Result<mlx::Array> logits_from_hidden(const gemma4::Gemma4Text& m, const mlx::Array& h, mlx::Device device) {
    return m.logits_from_hidden(h, device);
  }
  static Result<mlx::Array> apply_final_norm(const gemma4::Gemma4Text& m, const mlx::Array& h, mlx::Device device) {
    return m.apply_final_norm(h, device);
  }
  // In the rows that have it, ppl_family comes together with forward_seq_logits_all; add or remove
  // them as a pair.
  static constexpr PplFamily ppl_family = PplFamily::Gemma4;
  // Takes the ids as an array and no cache list, so unlike the cached forwards it neither needs
  // nor advances decoding state of the caller.
  static Result<mlx::Array> forward_seq_logits_all(const gemma4::Gemma4Text& m, const mlx::Array& ids,
                                                   mlx::Device device) {
    return m.forward_seq_logits_all(ids, device);
  }
  // Returns a capture structure, not a plain array, which is why Architecture spells out that type
  // in its lambda and in its own signature.
  static Result<gemma4::SharedKvCapture> forward_hidden_states_shared_kv(const gemma4::Gemma4Text& m,
                                                                        std::span<const uint32_t> ids, size_t k,
                                                                        std::vector<kv_quant::KvCache>& caches,
                                                                        mlx::Device device) {
    return m.forward_hidden_states_shared_kv(ids, k, caches, device);
  }
};

// Holds just the four members that each row has. Architecture therefore answers the cached
// forwards with an error for this family, and forwards_over_caller_caches and has_verify_pass give
// false.
template <>
struct FamilyRow<gemma3::Gemma3Text> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Gemma3;
  static constexpr bool keeps_context_ceiling = false;
  // The YaRN factor is dropped without an error, so a caller who passes one gets the same model as
  // with none.
  static Result<gemma3::Gemma3Text> load(const std::filesystem::path& dir, std::optional<float>) {
    return gemma3::load_from_path(dir);
  }
  static Result<std::vector<ProbeStep>> generate(const gemma3::Gemma3Text& m, GenerateArgs& args) {
    return gemma3::generate_greedy(m, args);
  }
};

// One decoder serves several model names, and the loaded config says which one applies. What is
// looked up by Kind, such as the prompt cache statistics, uses Qwen2 for all of them.
template <>
struct FamilyRow<dense::DenseText> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Qwen2;
  static constexpr bool keeps_context_ceiling = false;
  static Result<dense::DenseText> load(const std::filesystem::path& dir, std::optional<float>) {
    return dense::load_from_path(dir);
  }
  static Result<std::vector<ProbeStep>> generate(const dense::DenseText& m, GenerateArgs& args) {
    return dense::generate_greedy(m, args);
  }
  // Events and the summary name the variant the folder runs as (Llama, SmolLM3), not the family.
  static std::pair<std::string_view, std::string_view> run_names(const dense::DenseText& m) {
    // config.variant is dereferenced without a test, so the loader must have set it. The views own
    // no text and are valid only as long as the variant's strings are.
    return {m.config.variant->architecture, m.config.variant->title};
  }
  // Plain attention: no linear-attention state, the list is not read.
  static Result<mlx::Array> forward_arr_with_cache(const dense::DenseText& m, std::span<const uint32_t> ids,
                                                   std::vector<kv_quant::KvCache>& caches,
                                                   std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    // Passes the address of the caller's own list, so the forward works on those caches and not on
    // a copy.
    return m.forward_seq_with_cache(ids, &caches, device);
  }
  // Having this member is what makes the family count as able to verify drafts, for each variant
  // it runs.
  static Result<mlx::Array> forward_seq_last_k(const dense::DenseText& m, std::span<const uint32_t> ids, size_t k,
                                               std::vector<kv_quant::KvCache>& caches,
                                               std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    return m.forward_last_k(ids, k, caches, device);
  }
  // Windows are plain corpus slices, as for Qwen3.
  static constexpr PplFamily ppl_family = PplFamily::Qwen3;
  // Reads the whole sequence from the ids array with no cache involved; ppl_family above tells
  // which windowing goes with it.
  static Result<mlx::Array> forward_seq_logits_all(const dense::DenseText& m, const mlx::Array& ids,
                                                   mlx::Device device) {
    return m.forward_seq_logits_all(ids, device);
  }
};

// The only row whose load makes use of the YaRN factor; the others accept the parameter so that
// load_family can call them all the same way.
template <>
struct FamilyRow<qwen3::Qwen3Text> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Qwen3;
  static constexpr bool keeps_context_ceiling = true;
  // The YaRN factor is the caller's context-extension request, for Qwen3 only.
  static Result<qwen3::Qwen3Text> load(const std::filesystem::path& dir, std::optional<float> yarn_factor) {
    std::optional<qwen3::YarnOverride> yarn;
    // Without a factor yarn stays empty, and the loader can tell "no request" from any number. A
    // factor of 4 gives YarnOverride{4, 0}.
    if (yarn_factor) yarn = qwen3::YarnOverride{*yarn_factor, 0.0f};
    return qwen3::load_from_path(dir, yarn);
  }
  static Result<std::vector<ProbeStep>> generate(const qwen3::Qwen3Text& m, GenerateArgs& args) {
    return qwen3::generate_greedy(m, args);
  }
  // Plain attention: no linear-attention state, the list is not read.
  static Result<mlx::Array> forward_arr_with_cache(const qwen3::Qwen3Text& m, std::span<const uint32_t> ids,
                                                   std::vector<kv_quant::KvCache>& caches,
                                                   std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    return m.forward_seq_with_cache(ids, &caches, device);
  }
  // Same contract as in the other rows: the trailing k positions of ids are asked for, and the
  // linear-attention pointer may be null because it is not read.
  static Result<mlx::Array> forward_seq_last_k(const qwen3::Qwen3Text& m, std::span<const uint32_t> ids, size_t k,
                                               std::vector<kv_quant::KvCache>& caches,
                                               std::vector<kv_quant::LinearAttnCache>*, mlx::Device device) {
    return m.forward_last_k(ids, k, caches, device);
  }
  static constexpr PplFamily ppl_family = PplFamily::Qwen3;
  // Together with ppl_family this makes the row complete for scoring; the ids come in as an array,
  // not as a span.
  static Result<mlx::Array> forward_seq_logits_all(const qwen3::Qwen3Text& m, const mlx::Array& ids,
                                                   mlx::Device device) {
    return m.forward_seq_logits_all(ids, device);
  }
};

// Another row with only the common members, so a caller can generate with this family but cannot
// drive it over caches of its own.
template <>
struct FamilyRow<laguna::LagunaText> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Laguna;
  // The config still needs a max_position_embeddings field, because context_ceiling compiles its
  // read of the field for each family.
  static constexpr bool keeps_context_ceiling = false;
  static Result<laguna::LagunaText> load(const std::filesystem::path& dir, std::optional<float>) {
    return laguna::load_from_path(dir);
  }
  static Result<std::vector<ProbeStep>> generate(const laguna::LagunaText& m, GenerateArgs& args) {
    return laguna::generate_greedy(m, args);
  }
};

// The Qwen3.5 hybrid (dense or mixture-of-experts, plain or rotation-quantized) also serves the
// forwards over caller-owned caches, with one linear-attention state per layer beside the KV
// caches.
template <>
struct FamilyRow<qwen3_5_moe::Qwen3_5MoeText> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Qwen3_5Moe;
  static constexpr bool keeps_context_ceiling = true;
  // Defined in loader.cpp, next to warm_up, since the checkpoint kind has to be read from the
  // config before a loader is chosen.
  static Result<qwen3_5_moe::Qwen3_5MoeText> load(const std::filesystem::path& dir, std::optional<float>);
  // Runs the gated-delta kernel once on zeros of a prefill chunk's size; a failure is logged.
  static void warm_up(const qwen3_5_moe::Qwen3_5MoeText& m);
  static Result<std::vector<ProbeStep>> generate(const qwen3_5_moe::Qwen3_5MoeText& m, GenerateArgs& args) {
    return qwen3_5_moe::generate_greedy(m, args);
  }
  // The presence of this function is what makes config_summary print an experts count, so a model
  // with none shows 0 instead of leaving the field out.
  static uint64_t experts(const qwen3_5_moe::Qwen3_5MoeText& m) { return m.config.num_experts; }

  // lin_caches is handed on as received, null included, while the KV caches come by reference and
  // so always exist. The two lists describe the same position in the text and should be kept in
  // step by the caller.
  static Result<mlx::Array> forward_arr_with_cache(const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids,
                                                   std::vector<kv_quant::KvCache>& caches,
                                                   std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                   mlx::Device device) {
    return m.forward_seq_with_cache(ids, &caches, lin_caches, device);
  }
  // The model's own method is called forward_arr_last_k; the row gives it the common name that the
  // probes look for.
  static Result<mlx::Array> forward_seq_last_k(const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids,
                                               size_t k, std::vector<kv_quant::KvCache>& caches,
                                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                               mlx::Device device) {
    return m.forward_arr_last_k(ids, k, caches, lin_caches, device);
  }
  // The output head only: callers pass states that already went through the final norm.
  static Result<mlx::Array> logits_from_hidden(const qwen3_5_moe::Qwen3_5MoeText& m, const mlx::Array& h,
                                               mlx::Device device) {
    return m.logits_from_hidden(h, device);
  }
  // Apply this before logits_from_hidden when starting from states that have not been normalized
  // yet; the two are separate so that callers can keep the normalized states.
  static Result<mlx::Array> apply_final_norm(const qwen3_5_moe::Qwen3_5MoeText& m, const mlx::Array& h,
                                             mlx::Device device) {
    return m.apply_final_norm(h, device);
  }
  static Result<mlx::Array> embed_tokens_raw(const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids,
                                             mlx::Device device) {
    return m.embed_token_ids(ids, device);
  }
  // The layers span is the capture_layer_ids argument of Architecture, and lin is its lin_caches;
  // only the names are shortened here, the order is unchanged.
  static Result<qwen3_5_moe::VerifyCapture> forward_verify_capture(
      const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids, size_t k, std::span<const uint32_t> layers,
      std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin, mlx::Device device) {
    return m.forward_verify_capture(ids, k, layers, caches, lin, device);
  }
  static Result<qwen3_5_moe::HotVerifyCapture> forward_verify_capture_hot(
      const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids, size_t k, std::span<const uint32_t> layers,
      std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin, mlx::Device device) {
    return m.forward_verify_capture_hot(ids, k, layers, caches, lin, device);
  }
  // Has no k parameter, so adding one here would break the call in Architecture, while the probe
  // by address would still succeed.
  static Result<qwen3_5_moe::ChunkedCapture> forward_verify_capture_chunked(
      const qwen3_5_moe::Qwen3_5MoeText& m, std::span<const uint32_t> ids, std::span<const uint32_t> layers,
      std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin, mlx::Device device) {
    return m.forward_verify_capture_chunked(ids, layers, caches, lin, device);
  }
  // The parameter order is hidden states, then ids; both are mlx::Array, so the compiler would not
  // notice if they were swapped.
  static Result<mlx::Array> hot_logits_from_final_hidden(const qwen3_5_moe::Qwen3_5MoeText& m, const mlx::Array& h,
                                                         const mlx::Array& hot_ids, mlx::Device device) {
    return m.hot_logits_from_final_hidden(h, hot_ids, device);
  }
};

template <>
struct FamilyRow<qwen3_vl_moe::Qwen3VlMoeText> {
  static constexpr Architecture::Kind kind = Architecture::Kind::Qwen3VlMoe;
  static constexpr bool keeps_context_ceiling = true;
  static Result<qwen3_vl_moe::Qwen3VlMoeText> load(const std::filesystem::path& dir, std::optional<float>) {
    // The loader returns a larger object, and only its text part is moved out; the rest is
    // destroyed at the end of the statement. TRY returns early with the error if the load fails.
    return std::move(TRY(qwen3_vl_moe::load_from_path(dir)).text);
  }
  static Result<std::vector<ProbeStep>> generate(const qwen3_vl_moe::Qwen3VlMoeText& m, GenerateArgs& args) {
    return qwen3_vl_moe::generate_greedy(m, args);
  }
  // Makes the summary list the expert count, as for Qwen3.5.
  static uint64_t experts(const qwen3_vl_moe::Qwen3VlMoeText& m) { return m.config.num_experts; }
};

// Common members only: generation works, and the optional forwards are refused by Architecture.
template <>
struct FamilyRow<bitnet::BitNetText> {
  static constexpr Architecture::Kind kind = Architecture::Kind::BitNet;
  static constexpr bool keeps_context_ceiling = false;
  static Result<bitnet::BitNetText> load(const std::filesystem::path& dir, std::optional<float>) {
    return bitnet::load_from_path(dir);
  }
  static Result<std::vector<ProbeStep>> generate(const bitnet::BitNetText& m, GenerateArgs& args) {
    return bitnet::generate_greedy(m, args);
  }
};

// The family model type of alternative I of Architecture::Model.
template <size_t I>
using FamilyText = typename std::variant_alternative_t<I, Architecture::Model>::element_type;

// Relies on each alternative of the variant being a smart pointer, since FamilyText reads its
// element_type.
template <size_t... I>
constexpr bool rows_follow_kinds(std::index_sequence<I...>) {
  // Index 0 must hold the row whose kind is Kind(0), index 1 that of Kind(1), and so on. The count
  // comparison catches what the fold cannot: a family added to the end of kFamilies but not to the
  // variant.
  return ((FamilyRow<FamilyText<I>>::kind == static_cast<Architecture::Kind>(I)) && ...) &&
         sizeof...(I) == std::size(family::kFamilies);
}
// Also rules out two rows with the same kind, in which case load_family, which stops at the first
// match, would never reach the second.
static_assert(rows_follow_kinds(std::make_index_sequence<std::variant_size_v<Architecture::Model>>{}),
              "Architecture::Model holds one family per Kind, in declaration order");

// fn(model, row) with the loaded model and its family row.
template <class Fn>
decltype(auto) visit_family(const Architecture::Model& model, Fn&& fn) {
  // std::visit needs one common result type, so a lambda passed in should name its return type
  // when its branches could differ. decltype(auto) lets a returned reference pass through
  // uncopied.
  return std::visit(
      [&](const auto& owned) -> decltype(auto) {
        using Text = std::remove_cvref_t<decltype(*owned)>;
        // The held pointer is dereferenced without a null test, so an Architecture must hold a
        // model whenever it is visited. The row is a fresh empty object, passed only so that the
        // callee can name its type.
        return fn(*owned, FamilyRow<Text>{});
      },
      model);
}

}  // namespace tessel::models::arch
