#include "tessel/models/ssd_tier/ssd_tier.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "common/enum_rows.h"
#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/models/bitnet/generate.h"
#include "tessel/models/gemma3/generate.h"
#include "tessel/models/family/family.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/dense/generate.h"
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

using family::Family;

// The spill and hydrate of each family's process-wide prompt cache, one row per family.
struct AttachRow {
  Family family;
  AttachFn attach;
};

constexpr AttachRow kAttach[] = {
    {Family::Gemma4, attach_to<gemma4::prompt_cache>},
    {Family::Gemma3, attach_to<gemma3::prompt_cache>},
    {Family::Qwen2, attach_to<dense::prompt_cache>},
    {Family::Qwen3, attach_to<qwen3::prompt_cache>},
    {Family::Laguna, attach_to<laguna::prompt_cache>},
    {Family::Qwen3_5Moe, attach_to<qwen3_5_moe::prompt_cache>},
    {Family::Qwen3VlMoe, attach_to<qwen3_vl_moe::prompt_cache>},
    {Family::BitNet, attach_to<bitnet::prompt_cache>},
};
static_assert(common::rows_cover_enum(kAttach, &AttachRow::family),
              "kAttach holds one row per Family, in declaration order");

int32_t as_i32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

// The family of a name whose prompt cache the tier spills; nothing for any other name.
const family::FamilyRow* spilling_family(std::string_view arch) {
  const auto named = family::find(arch);
  if (!named || !*named->name->ssd_spill) return nullptr;
  return named->family;
}

}  // namespace

std::optional<std::string_view> ssd_family_of(std::string_view arch) {
  const family::FamilyRow* row = spilling_family(arch);
  if (row == nullptr) return std::nullopt;
  return row->name();
}

void attach_at_load(std::string_view arch, std::string_view model_id, const std::optional<kv_quant::KvQuant>& quant,
                    uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device,
                    const LoadedModel& loaded) {
  const std::optional<kv_ssd::SsdAttach> attach =
      kv_ssd::prepare_attach(arch, model_id, quant, n_layers, n_kv_heads, head_dim, device);
  if (!attach) return;
  const family::FamilyRow* row = spilling_family(arch);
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
  const uint64_t model_key = loaded.identity_key != 0 ? loaded.identity_key : model_identity_key(model_id);
  common::row_of(kAttach, *row->family).attach(*attach, model_key, model);
}

}  // namespace tessel::models
