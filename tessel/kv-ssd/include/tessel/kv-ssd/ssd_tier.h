#pragma once
// The SSD tier's process-wide configuration: budgets and the default namespace, installed once
// by the serve command before any model loads (absent: the tier is off), and the start-up clean
// of the KV cache root, which drops namespace folders left in the pre-release index layout.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessel::kv_ssd {

struct SsdTierConfig {
  uint64_t per_namespace_budget_bytes = 0;
  uint64_t global_budget_bytes = 0;  // 0: no ceiling over all namespaces
  // Every model attaches to this namespace when present; else each uses its model id.
  std::optional<std::string> default_namespace;
  std::map<std::string, uint64_t> per_project_budget_bytes;
};

// GiB to bytes: truncated toward zero, saturating; a value not above 0 (or not a number) is 0.
uint64_t gib_to_bytes(double gib);

// Fills the process-wide slot once; false (with an ERROR event) when it was already filled,
// the first configuration staying in force. Logs whether the tier is on.
bool install_config(std::optional<SsdTierConfig> config);
// The installed configuration; absent when the tier is off or nothing was installed.
std::optional<SsdTierConfig> installed_config();

struct WipeOutcome {
  std::vector<std::string> dropped;  // names of the removed folders ("?" when not UTF-8)
  uint64_t dropped_bytes = 0;        // regular files directly inside them
};

// Removes each namespace folder directly under `kv_root` whose index.db has the pre-release
// kv_blocks table and no schema_version table. Only real folders are considered: a symbolic
// link, to a folder or anywhere else, is never followed nor removed, and removal never leaves
// the folder it started from. Every failure is logged and skipped.
WipeOutcome wipe_pre_release_v1_namespaces(const std::filesystem::path& kv_root);

// At serve start, before any model loads: with a tier installed whose global budget is above
// 0, evicts the least recently used blocks of all namespaces under kv_root until they fit it.
// A failure is logged and start-up goes on. The blocks evicted (0 when nothing ran).
uint64_t trim_pool_at_start(const std::filesystem::path& kv_root);

}  // namespace tessel::kv_ssd
