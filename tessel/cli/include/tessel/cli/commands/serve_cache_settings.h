#pragma once
// The serve command's process-wide cache settings, fixed before any model loads: the
// prompt-cache RAM cap, the prefix-index kind, paged KV storage and the SSD tier (budgets,
// default namespace, per-project budgets), with budgets that projects.toml in tessel's home may
// supply. Each setting goes into a once-only cell; a later different value only logs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/records.h"
#include "tessel/core/projects_config.h"
#include "tessel/kv-ssd/ssd_tier.h"

namespace tessel::commands {

// The budgets after the command line and projects.toml are weighed (command line first).
struct ResolvedCacheBudgets {
  double ssd_pool_gb = 0;
  double ssd_cap_gb = 0;
  std::optional<double> ram_prompt_cache_gb;
  bool global_applied = false;   // the file's [global] sets one of its two budgets
  bool project_applied = false;  // --project names a table of the file
};

ResolvedCacheBudgets resolve_cache_budgets(const cli::Serve& options, const ProjectsConfig& projects);

// The SSD tier's settings; absent (tier off) when neither budget is above 0.
std::optional<kv_ssd::SsdTierConfig> ssd_tier_config_for(const cli::Serve& options,
                                                         const ProjectsConfig& projects,
                                                         const ResolvedCacheBudgets& budgets);

// Reads projects.toml at `projects_toml` (absent or blank: defaults; otherwise unreadable or
// malformed: "projects.toml: {}"), installs every cache setting, then cleans pre-release SSD
// namespaces under `kv_root`.
CommandResult<void> apply_serve_cache_settings(const cli::Serve& options,
                                               const std::filesystem::path& projects_toml,
                                               const std::filesystem::path& kv_root);

}  // namespace tessel::commands
