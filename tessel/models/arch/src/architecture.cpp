#include "tessel/models/arch/architecture.h"

#include "common/log.h"
#include "tessel/mlx/runtime.h"

namespace tessel::models::arch {
namespace {

constexpr const char* kTarget = "tessel_models::arch";

Error refuse(std::string text) { return Error::model(std::move(text)); }

}  // namespace

std::string_view display_name(Architecture::Kind kind) {
  static constexpr std::string_view names[] = {"Gemma4", "Gemma3",     "Qwen2",      "Qwen3",
                                               "Laguna", "Qwen3_5Moe", "Qwen3VlMoe", "BitNet"};
  return names[static_cast<size_t>(kind)];
}

std::string_view arch_string(Architecture::Kind kind) {
  static constexpr std::string_view names[] = {
      "Gemma4ForConditionalGeneration", "Gemma3ForConditionalGeneration",     "Qwen2ForCausalLM",
      "Qwen3ForCausalLM",               "LagunaForCausalLM",                  "Qwen3_5MoeForConditionalGeneration",
      "Qwen3VLMoeForConditionalGeneration", "BitNetForCausalLM"};
  return names[static_cast<size_t>(kind)];
}

Architecture::Architecture(qwen2::Qwen2Text model)
    : kind_(Kind::Qwen2), model_(std::make_unique<qwen2::Qwen2Text>(std::move(model))) {}
Architecture::Architecture(qwen3::Qwen3Text model)
    : kind_(Kind::Qwen3), model_(std::make_unique<qwen3::Qwen3Text>(std::move(model))) {}

const qwen2::Qwen2Text* Architecture::qwen2() const {
  auto* p = std::get_if<std::unique_ptr<qwen2::Qwen2Text>>(&model_);
  return p ? p->get() : nullptr;
}
const qwen3::Qwen3Text* Architecture::qwen3() const {
  auto* p = std::get_if<std::unique_ptr<qwen3::Qwen3Text>>(&model_);
  return p ? p->get() : nullptr;
}

uint64_t Architecture::hidden_size() const {
  return qwen3() ? qwen3()->config.hidden_size : qwen2()->config.hidden_size;
}
uint64_t Architecture::num_hidden_layers() const {
  return qwen3() ? qwen3()->config.num_hidden_layers : qwen2()->config.num_hidden_layers;
}
std::optional<PromptCacheStats> Architecture::cache_stats() const {
  return kind_ == Kind::Qwen3 ? qwen3::prompt_cache().stats() : qwen2::prompt_cache().stats();
}

uint64_t Architecture::kv_cache_bytes() const {
  return kind_ == Kind::Qwen3 ? qwen3::last_kv_cache_bytes() : qwen2::last_kv_cache_bytes();
}

std::string Architecture::config_summary() const {
  const uint64_t vocab = qwen3() ? qwen3()->config.vocab_size : qwen2()->config.vocab_size;
  return std::string(arch_string(kind_)) + " layers=" + std::to_string(num_hidden_layers()) +
         " hidden=" + std::to_string(hidden_size()) + " vocab=" + std::to_string(vocab);
}

Result<std::vector<ProbeStep>> Architecture::generate_greedy(GenerateArgs& args,
                                                             std::optional<kv_quant::KvQuant> kv_override) const {
  common::log(common::LogLevel::Info, kTarget, "generate_greedy", {{"prompt_len", std::to_string(args.prompt.size())}});
  args.kv_quant = kv_override.value_or(kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8));
  mlx::ensure_cpu_default_stream();
  if (args.device == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
  common::log(common::LogLevel::Info, kTarget, "arch::generate_greedy: resolved KV cache quant (auto or override)",
              {{"arch", std::string(arch_string(kind_))},
               {"kv_quant", args.kv_quant.debug()},
               {"max_ctx_override",
                args.max_ctx_override ? "Some(" + std::to_string(*args.max_ctx_override) + ")" : "None"},
               {"n_eos", std::to_string(args.eos_ids.size())}});
  if (const auto* m = qwen3()) return qwen3::generate_greedy(*m, args);
  return qwen2::generate_greedy(*qwen2(), args);
}

Result<mlx::Array> Architecture::forward_arr_with_cache(std::span<const uint32_t>, std::vector<kv_quant::KvCache>&,
                                                        mlx::Device) const {
  return common::fail(refuse("forward_arr_with_cache not yet wired for " + std::string(display_name(kind_))));
}

Result<mlx::Array> Architecture::forward_seq_last_k_with_cache(std::span<const uint32_t> ids, size_t k,
                                                               std::vector<kv_quant::KvCache>&, mlx::Device) const {
  if (k == 0 || k > ids.size()) {
    return common::fail(refuse("forward_seq_last_k_with_cache: k=" + std::to_string(k) + " out of range for seq=" +
                               std::to_string(ids.size())));
  }
  return common::fail(refuse("forward_seq_last_k_with_cache not yet wired for " + std::string(display_name(kind_))));
}

Result<mlx::Array> Architecture::logits_from_hidden(const mlx::Array&, mlx::Device) const {
  return common::fail(
      refuse("logits_from_hidden not yet wired for " + std::string(display_name(kind_)) + " (Gemma4 only)"));
}

Result<mlx::Array> Architecture::apply_final_norm(const mlx::Array&, mlx::Device) const {
  return common::fail(refuse("apply_final_norm: Gemma4 only (assistant MTP)"));
}

Result<mlx::Array> Architecture::forward_hidden_states_shared_kv() const {
  return common::fail(refuse("forward_hidden_states_shared_kv: Gemma4 only (assistant MTP)"));
}

Result<std::vector<mlx::Array>> Architecture::forward_verify_capture(std::span<const uint32_t>, size_t,
                                                                     std::span<const uint32_t>,
                                                                     std::vector<kv_quant::KvCache>&,
                                                                     mlx::Device) const {
  return common::fail(refuse("forward_verify_capture: Qwen3.5MoE only (DFlash)"));
}

Result<std::vector<mlx::Array>> Architecture::forward_verify_capture_hot(std::span<const uint32_t>, size_t,
                                                                         std::span<const uint32_t>,
                                                                         std::vector<kv_quant::KvCache>&,
                                                                         mlx::Device) const {
  return common::fail(refuse("forward_verify_capture_hot: Qwen3.5MoE only"));
}

Result<mlx::Array> Architecture::hot_logits_from_final_hidden(const mlx::Array&, const mlx::Array&,
                                                              mlx::Device) const {
  return common::fail(refuse("hot_logits_from_final_hidden: Qwen3.5MoE only"));
}

}  // namespace tessel::models::arch
