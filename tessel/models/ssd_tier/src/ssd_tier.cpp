#include "tessel/models/ssd_tier/ssd_tier.h"

#include <algorithm>
#include <climits>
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

using AttachFn = void (*)(const kv_ssd::SsdAttach&, uint64_t model_key, const kv_ssd::ModelShape&);

template <class E>
void attach_family(ArchPromptCache<E>& cache, const kv_ssd::SsdAttach& a, uint64_t model_key,
                   const kv_ssd::ModelShape& model) {
  AttachParams<KvQuantKey> params{a.ns, KvQuantKey{a.kv_quant}, a.layout_key, a.device == mlx::Device::Gpu};
  cache.attach(std::move(params), std::make_shared<KvSsdBackend<E>>(a.budget_bytes, model_key, model));
}

// The attach of the family whose process-wide prompt cache `cache_of` gives.
template <auto cache_of>
void attach_to(const kv_ssd::SsdAttach& a, uint64_t model_key, const kv_ssd::ModelShape& model) {
  attach_family(cache_of(), a, model_key, model);
}

struct FamilyRow {
  const char* arch;       // as a configuration names it
  const char* canonical;  // the family's own name
  AttachFn attach;
  // Every attention layer has the configuration's KV heads and head size (Gemma 4's full layers
  // and Laguna's per-layer heads differ), so a block's layers are checked against them.
  bool uniform_layers = true;
};

constexpr FamilyRow kFamilies[] = {
    {"Gemma4ForConditionalGeneration", "Gemma4ForConditionalGeneration", attach_to<gemma4::prompt_cache>, false},
    {"Gemma4UnifiedForConditionalGeneration", "Gemma4ForConditionalGeneration", attach_to<gemma4::prompt_cache>,
     false},
    {"Gemma3ForConditionalGeneration", "Gemma3ForConditionalGeneration", attach_to<gemma3::prompt_cache>},
    {"Qwen3ForCausalLM", "Qwen3ForCausalLM", attach_to<qwen3::prompt_cache>},
    {"Qwen2ForCausalLM", "Qwen2ForCausalLM", attach_to<qwen2::prompt_cache>},
    {"LlamaForCausalLM", "Qwen2ForCausalLM", attach_to<qwen2::prompt_cache>},
    {"BitNetForCausalLM", "BitNetForCausalLM", attach_to<bitnet::prompt_cache>},
    {"LagunaForCausalLM", "LagunaForCausalLM", attach_to<laguna::prompt_cache>, false},
    {"Qwen3_5MoeForConditionalGeneration", "Qwen3_5MoeForConditionalGeneration", attach_to<qwen3_5_moe::prompt_cache>},
    {"Qwen3VLMoeForConditionalGeneration", "Qwen3VLMoeForConditionalGeneration", attach_to<qwen3_vl_moe::prompt_cache>},
};

int32_t as_i32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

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
                    uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device,
                    const LoadedModel& loaded) {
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
  kv_ssd::ModelShape model;
  model.layers = static_cast<size_t>(n_layers);
  model.kv_heads = row->uniform_layers ? as_i32(n_kv_heads) : 0;
  model.head_dim = row->uniform_layers ? as_i32(head_dim) : 0;
  model.max_context = as_i32(loaded.max_context);
  row->attach(*attach, loaded.identity_key != 0 ? loaded.identity_key : model_identity_key(model_id), model);
}

}  // namespace tessel::models
