#include "tessel/models/qwen2/model.h"

namespace tessel::models::qwen2 {
namespace {
std::atomic<uint64_t> g_kv_bytes{0};
}

uint64_t last_kv_cache_bytes() { return g_kv_bytes.load(std::memory_order_relaxed); }

Result<std::vector<ProbeStep>> generate_greedy(const Qwen2Text& model, GenerateArgs& args) {
  TextFamily family;
  family.arch = "Qwen2ForCausalLM";
  family.word = "qwen2";
  family.target = "tessel_models::qwen2::generate";
  family.num_layers = model.layers.size();
  family.vocab_size = static_cast<int32_t>(model.config.vocab_size);
  family.max_position_embeddings = model.config.max_position_embeddings;
  // Qwen2 masks its first token whenever a constraint is present and records no
  // log-probabilities.
  family.first_mask_asks_engine = false;
  family.first_logprobs = false;
  family.empty_prompt_error = [] {
    return Error::other("qwen2 generate_greedy: prefill produced no logits (empty prompt)");
  };
  const mlx::Device device = args.device;
  family.forward_chunk = [&model, device](std::span<const uint32_t> ids, std::vector<kv_quant::KvCache>& caches) {
    return model.forward_seq_with_cache(ids, &caches, device);
  };
  family.forward_token = [&model, device](const mlx::Array& token, std::vector<kv_quant::KvCache>& caches) {
    return model.forward_arr(token, 1, &caches, device);
  };
  family.kv_bytes = &g_kv_bytes;
  return run_text_generation(family, args);
}

}  // namespace tessel::models::qwen2
