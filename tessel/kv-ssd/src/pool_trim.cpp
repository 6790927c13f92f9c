/*
 * Brings the whole cache pool under kv_root back within the configured global budget and reports
 * how many blocks went; no config, a zero budget or a failed eviction all give 0.
 */
#include "common/log.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/kv-ssd/ssd_tier.h"

namespace tessel::kv_ssd {

uint64_t trim_pool_at_start(const std::filesystem::path& kv_root) {
  const std::optional<SsdTierConfig> config = installed_config();
  if (!config || config->global_budget_bytes == 0) return 0;
  auto outcome = SsdKvIndex::evict_pool_lru_until(kv_root, config->global_budget_bytes);
  if (!outcome.ok()) {
    common::log(common::LogLevel::Warn, "tessel_kv_ssd::ssd_tier", "cross-namespace LRU eviction failed at startup",
                {{"error", outcome.error().text()}});
    return 0;
  }
  return outcome.value().blocks_evicted;
}

}  // namespace tessel::kv_ssd
