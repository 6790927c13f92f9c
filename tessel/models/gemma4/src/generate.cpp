/*
 * Wires a Gemma4 model into the shared greedy text-generation driver and warns when a chosen cache
 * codec would cost memory instead of saving it. generate_greedy builds a family description from
 * the model and device, fills in its hooks for layer windows, embedding prompts and the codec
 * check, binds the prompt cache, then hands it all to run_text_generation. The codec check
 * compares size estimates and logs; it does not alter or stop the run.
 */
#include "tessel/models/gemma4/generate.h"

#include <limits>

#include "common/log.h"
#include "tessel/models/family/family.h"
#include "tessel/models/text_generation/prompt_cache_binding.h"

namespace tessel::models::gemma4 {

namespace {

// Warns when the run's cache type would hold more than plain bf16 on the full-attention layers
// at this context (windowed layers keep bf16 rings whatever the type).
void check_kv_codec(const Gemma4Text& model, size_t prompt_len, uint32_t ceiling, const kv_quant::KvQuant& run) {
  // With no codec the comparison would be bf16 against itself, and with no layers there is nothing
  // to sum.
  if (run.kind() == kv_quant::KvQuant::Kind::None || model.layers.empty()) return;
  const kv_quant::KvQuant plain(kv_quant::KvQuant::Kind::None);
  // Sized for whichever is larger, so a prompt of 3000 tokens under a ceiling of 2048 is estimated
  // at 3000.
  const uint64_t eff_seq = std::max<uint64_t>(prompt_len, ceiling);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  int64_t saved = 0;
  size_t n_global = 0;
  for (const auto& layer : model.layers) {
    const Attention& a = layer.self_attn;
    if (a.layer_type != LayerType::FullAttention) continue;
    ++n_global;
    const auto d = static_cast<uint64_t>(a.head_dim), h = static_cast<uint64_t>(a.num_kv_heads);
    // Both estimates are unsigned 64-bit, so each is capped at the int64 maximum before the cast.
    // Two values in that range can be subtracted without overflow.
    const auto bf16 = static_cast<int64_t>(std::min(plain.estimated_resident_bytes_per_layer(eff_seq, d, h), kMax));
    const auto coded = static_cast<int64_t>(std::min(run.estimated_resident_bytes_per_layer(eff_seq, d, h), kMax));
    // The running sum saturates in the direction of the term that overflowed it, since a wrapped
    // total could flip sign and reverse the verdict below.
    if (__builtin_add_overflow(saved, bf16 - coded, &saved)) saved = bf16 > coded ? INT64_MAX : INT64_MIN;
  }
  // Breaking even is silent too. With two full-attention layers at 100 bytes plain and 130 coded,
  // saved is -60 and the warning reports 60 extra bytes. INT64_MIN has no positive counterpart, so
  // that case is reported as the uint64 maximum instead of being negated.
  if (saved >= 0) return;
  common::log(common::LogLevel::Warn, "tessel_models::kv_cache",
              "KV codec increases resident KV vs bf16 on this layer mix \xE2\x80\x94 the per-global-layer warm-TTFT bf16 "
              "seed plus codec scales exceed the bytes saved at this context; windowed layers already run bf16 and "
              "are unaffected. Consider --kv-quant none if memory is the goal.",
              {{"kv_quant", run.fmt()},
               {"eff_seq", std::to_string(eff_seq)},
               {"n_global", std::to_string(n_global)},
               {"n_windowed", std::to_string(model.layers.size() - n_global)},
               {"est_extra_bytes", std::to_string(saved == INT64_MIN ? std::numeric_limits<uint64_t>::max()
                                                                     : static_cast<uint64_t>(-saved))}});
}

}  // namespace

Result<std::vector<ProbeStep>> generate_greedy(const Gemma4Text& model, GenerateArgs& args) {
  TextFamily family =
      text_family_of(model, args.device, family::Family::Gemma4, "gemma4", "tessel_models::gemma4::generate");
  family.layer_windows = layer_windows(model);
  const mlx::Device device = args.device;
  // The model is captured by reference, so it must outlive the family; here both last until
  // run_text_generation returns. The sequence length is read from axis 1 of the embeddings, and
  // token ids are required beside them because forward_h takes both.
  family.forward_embeddings = [&model, device](const PromptEmbeddings& input,
                                               std::vector<kv_quant::KvCache>& caches) -> Result<mlx::Array> {
    const int32_t length = input.embeddings.shape().at(1);
    if (!input.ids) return common::fail(Error::model("gemma4 generate_greedy: an image prompt needs its token ids"));
    return model.forward_h(input.embeddings, *input.ids, length, &caches, true, device);
  };
  family.check_kv_codec = [&model](size_t prompt_len, uint32_t ceiling, const kv_quant::KvQuant& run) {
    check_kv_codec(model, prompt_len, ceiling, run);
  };
  bind_prompt_cache(family, model_identity_key(model.model_id));
  return run_text_generation(family, args);
}

}  // namespace tessel::models::gemma4
