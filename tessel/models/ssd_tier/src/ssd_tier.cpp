#include "tessel/models/ssd_tier/ssd_tier.h"

#include <memory>

#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/gemma3/generate.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/qwen2/generate.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3_5_moe/generate.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/ssd_tier/ssd_backend.h"

namespace tessel::models {
namespace {

using AttachFn = void (*)(const kv_ssd::SsdAttach&, uint64_t model_key);

template <class E>
void attach_family(ArchPromptCache<E>& cache, const kv_ssd::SsdAttach& a, uint64_t model_key) {
  AttachParams<KvQuantKey> params{a.ns, KvQuantKey{a.kv_quant}, a.layout_key, a.device == mlx::Device::Gpu};
  cache.attach(std::move(params), std::make_shared<KvSsdBackend<E>>(a.budget_bytes, model_key));
}

struct FamilyRow {
  const char* arch;       // as a configuration names it
  const char* canonical;  // the family's own name
  AttachFn attach;
};

constexpr FamilyRow kFamilies[] = {
    {"Gemma4ForConditionalGeneration", "Gemma4ForConditionalGeneration",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(gemma4::prompt_cache(), a, k); }},
    {"Gemma4UnifiedForConditionalGeneration", "Gemma4ForConditionalGeneration",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(gemma4::prompt_cache(), a, k); }},
    {"Gemma3ForConditionalGeneration", "Gemma3ForConditionalGeneration",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(gemma3::prompt_cache(), a, k); }},
    {"Qwen3ForCausalLM", "Qwen3ForCausalLM",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(qwen3::prompt_cache(), a, k); }},
    {"Qwen2ForCausalLM", "Qwen2ForCausalLM",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(qwen2::prompt_cache(), a, k); }},
    {"BitNetForCausalLM", "BitNetForCausalLM",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(bitnet::prompt_cache(), a, k); }},
    {"LagunaForCausalLM", "LagunaForCausalLM",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(laguna::prompt_cache(), a, k); }},
    {"Qwen3_5MoeForConditionalGeneration", "Qwen3_5MoeForConditionalGeneration",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(qwen3_5_moe::prompt_cache(), a, k); }},
    {"Qwen3VLMoeForConditionalGeneration", "Qwen3VLMoeForConditionalGeneration",
     [](const kv_ssd::SsdAttach& a, uint64_t k) { attach_family(qwen3_vl_moe::prompt_cache(), a, k); }},
};

const FamilyRow* family_row(std::string_view arch) {
  for (const FamilyRow& row : kFamilies)
    if (arch == row.arch) return &row;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> ssd_family_of(std::string_view arch) {
  const FamilyRow* row = family_row(arch);
  if (row == nullptr) return std::nullopt;
  return std::string_view(row->canonical);
}

void attach_at_load(std::string_view arch, std::string_view model_id, const std::optional<kv_quant::KvQuant>& quant,
                    uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device) {
  const std::optional<kv_ssd::SsdAttach> attach =
      kv_ssd::prepare_attach(arch, model_id, quant, n_layers, n_kv_heads, head_dim, device);
  if (!attach) return;
  const FamilyRow* row = family_row(arch);
  if (row == nullptr) {
    common::log(common::LogLevel::Info, "tessel_models::ssd_tier",
                "SSD tier enabled but this arch has no spill/hydrate impl \xE2\x80\x94 prompt cache stays RAM-only",
                {{"arch", std::string(arch)}, {"namespace", attach->ns}});
    return;
  }
  row->attach(*attach, model_identity_key(model_id));
}

}  // namespace tessel::models
