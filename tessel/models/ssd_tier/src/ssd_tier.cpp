/*
 * Connects a loaded model's prompt cache to the disk tier and writes the caches out at shutdown.
 * attach_at_load asks prepare_attach whether there is a tier to attach, resolves the architecture
 * name to a family, and hands that family's cache a backend with the shape that blocks must fit.
 * The caches are process-wide, so persist_prompt_caches needs nothing kept from the load and
 * reaches them through the family table. spilling_family decides which names qualify for both
 * attach_at_load and ssd_family_of, so the two agree.
 */
#include "tessel/models/ssd_tier/ssd_tier.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/models/family/family.h"
#include "tessel/models/ssd_tier/ssd_backend.h"
#include "tessel/models/text_generation/family_prompt_cache.h"

namespace tessel::models {
namespace {

// The tier's spill thread and hydrator for a family's process-wide prompt cache.
void attach_family(TextPromptCache& cache, const kv_ssd::SsdAttach& a, uint64_t model_key,
                   const kv_ssd::ModelShape& model) {
  AttachParams<KvQuantKey> params{a.ns, KvQuantKey{a.kv_quant}, a.layout_key, a.device == mlx::Device::Gpu};
  cache.attach(std::move(params), std::make_shared<KvSsdBackend<TextCacheEntry>>(a.budget_bytes, model_key, model));
}

// Clamps before narrowing, so 4096 stays 4096 while 2^32 becomes INT32_MAX rather than wrapping to
// 0.
int32_t as_i32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

// The family of a name whose prompt cache the tier spills; nothing for any other name.
const family::FamilyRow* spilling_family(std::string_view arch) {
  // A known name still gives null when its ssd_spill points at a zero.
  const auto named = family::find(arch);
  if (!named || !*named->name->ssd_spill) return nullptr;
  return named->family;
}

}  // namespace

bool persist_prompt_caches(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Fixed before anything is offered, so offering counts against the limit and all families share
  // what remains.
  const Clock::time_point deadline = start + limit;
  size_t offered = 0;
  for (const family::FamilyRow& row : family::kFamilies)
    prompt_cache(row.family).with_inner_mut([&](auto& cache) { offered += cache.spill_resident(); });
  if (offered == 0) return true;
  // The spill threads write while this one waits under each cache's mutex: no request runs any more.
  bool written = true;
  // The wait stands left of && so that each cache is still waited for after an earlier one has
  // missed the deadline.
  for (const family::FamilyRow& row : family::kFamilies)
    prompt_cache(row.family).with_inner_mut([&](auto& cache) { written = cache.wait_spilled(deadline) && written; });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  common::log(written ? common::LogLevel::Info : common::LogLevel::Warn, "tessel_models::ssd_tier",
              written ? "prompt cache written to the SSD tier for the next start"
                      : "stop: prompt cache not fully written to the SSD tier in time; the rest is lost",
              {common::LogField::number("snapshots", offered), common::LogField::number("took_ms", took.count()),
               common::LogField::number("limit_ms", limit.count())});
  return written;
}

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
  // Without uniform layers no single head count or size describes the model, so both are passed as
  // 0.
  model.kv_heads = row->uniform_layers ? as_i32(n_kv_heads) : 0;
  model.head_dim = row->uniform_layers ? as_i32(head_dim) : 0;
  model.max_context = as_i32(loaded.max_context);
  // Zero means no identity was given, and the key then comes from the model id.
  const uint64_t model_key = loaded.identity_key != 0 ? loaded.identity_key : model_identity_key(model_id);
  attach_family(prompt_cache(row->family), *attach, model_key, model);
}

}  // namespace tessel::models
