/*
 * Settles the cache limits for a serve run from command-line flags and projects.toml, then
 * installs them as process-wide settings. apply_serve_cache_settings drives the rest: it loads the
 * file, has resolve_cache_budgets merge both sources into one set of gigabyte figures, logs the
 * outcome, and hands the figures to the installers. ssd_tier_config_for turns the same figures
 * into byte budgets, or into nothing when the SSD tier is off. A projects.toml that cannot be
 * loaded ends the command before anything is installed.
 */
#include "tessel/cli/commands/serve_cache_settings.h"

#include <cmath>
#include <system_error>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/models/prefix_index/prefix_index.h"
#include "tessel/models/prompt_cache/prompt_cache.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::commands::serve";

// Renders an optional in the form Some(x) or None. The number is formatted by LogField::number
// under an empty name, so it reads the same as the plain numeric fields beside it.
LogField optional_number(std::string name, const std::optional<double>& value) {
  return {std::move(name), value ? "Some(" + common::LogField::number("", *value).value + ")" : "None"};
}

// Absent and blank files give the defaults; whether the file was there, for the log.
struct LoadedProjects {
  ProjectsConfig config;
  bool file_exists = false;
};

CommandResult<LoadedProjects> load_projects(const fs::path& path) {
  LoadedProjects loaded;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent and
  // gives the defaults. Only a file that exists and then fails to load is an error.
  loaded.file_exists = fs::exists(path, ec);
  if (!loaded.file_exists) return loaded;
  auto parsed = ProjectsConfig::load_from(path);
  if (!parsed.ok()) return common::fail(CommandError("projects.toml: " + parsed.error().message));
  loaded.config = std::move(parsed).value();
  return loaded;
}

void install_paged_kv(const cli::Serve& options) {
  constexpr const char* kPagedTarget = "tessel_kv_quant::paged::config";
  // A page size that is unset or below 1 falls back to the default. check_options refuses such a
  // value only when --paged-kv is on, so with the flag off a 0 can still arrive here.
  const uint32_t page_tokens = options.paged_kv_page_tokens && *options.paged_kv_page_tokens >= 1
                                   ? static_cast<uint32_t>(*options.paged_kv_page_tokens)
                                   : kernel_switches::kDefaultPagedKvPageTokens;
  namespace ks = kernel_switches;
  // install_once reports whether this call stored the value. When it did not, the earlier value
  // stays, and the warning appears only if that value differs from the requested one; repeating
  // the same setting is silent.
  const bool paged_stored =
      ks::install_once(ks::Switch::PagedKv, [&](ks::KernelSwitches& s) { s.paged_kv = options.paged_kv; });
  if (!paged_stored && ks::current().paged_kv != options.paged_kv)
    common::log(LogLevel::Warn, kPagedTarget,
                "install_paged_kv called more than once; keeping the first value",
                {LogField::boolean("existing", ks::current().paged_kv),
                 LogField::boolean("requested", options.paged_kv)});
  const bool tokens_stored = ks::install_once(
      ks::Switch::PagedKvPageTokens, [&](ks::KernelSwitches& s) { s.paged_kv_page_tokens = page_tokens; });
  if (!tokens_stored && ks::current().paged_kv_page_tokens != page_tokens)
    common::log(LogLevel::Warn, kPagedTarget,
                "install_paged_kv page_tokens disagreement; keeping the first value",
                {LogField::number("existing", ks::current().paged_kv_page_tokens),
                 LogField::number("requested", page_tokens)});
  if (options.paged_kv) {
    common::log(LogLevel::Info, kPagedTarget, "paged-KV ENABLED via CLI flag (--paged-kv)",
                {LogField::number("page_tokens", page_tokens)});
  } else {
    COMMON_LOG(LogLevel::Debug, kPagedTarget, "paged-KV disabled (default / CLI off)");
  }
}

}  // namespace

// Flags win over projects.toml. The pool size and the RAM cap come from the global section, the
// per-namespace cap from the section of the chosen project. A project name with no section leaves
// project null, and the defaults of ResolvedCacheBudgets then stand for whatever no flag sets.
ResolvedCacheBudgets resolve_cache_budgets(const cli::Serve& options, const ProjectsConfig& projects) {
  ResolvedCacheBudgets r;
  const ProjectConfig* project = options.project ? projects.find_project(*options.project) : nullptr;
  // Tells that the file holds a global value, not that the value won: it stays true when a flag
  // overrides the figure.
  r.global_applied =
      projects.global.ssd_pool_gb.has_value() || projects.global.ram_prompt_cache_gb.has_value();
  r.project_applied = project != nullptr;

  // Zero means the flag was not given, so the file is consulted: flag 0 with 50 in the file gives
  // 50, flag 30 gives 30.
  if (options.kv_ssd_global_gb > 0) {
    r.ssd_pool_gb = options.kv_ssd_global_gb;
  } else if (projects.global.ssd_pool_gb) {
    r.ssd_pool_gb = *projects.global.ssd_pool_gb;
  }
  if (options.kv_ssd_cache_gb > 0) {
    r.ssd_cap_gb = options.kv_ssd_cache_gb;
  } else if (project && project->ssd_cap_gb) {
    r.ssd_cap_gb = *project->ssd_cap_gb;
  }
  // This flag is optional, so an explicit 0 counts as given and beats the file, unlike the two SSD
  // flags above.
  r.ram_prompt_cache_gb =
      options.prompt_cache_ram_gb ? options.prompt_cache_ram_gb : projects.global.ram_prompt_cache_gb;
  return r;
}

std::optional<kv_ssd::SsdTierConfig> ssd_tier_config_for(const cli::Serve& options,
                                                         const ProjectsConfig& projects,
                                                         const ResolvedCacheBudgets& budgets) {
  kv_ssd::SsdTierConfig config;
  config.per_namespace_budget_bytes = kv_ssd::gib_to_bytes(budgets.ssd_cap_gb);
  config.global_budget_bytes = kv_ssd::gib_to_bytes(budgets.ssd_pool_gb);
  // The tier stays off only when both budgets are zero; a pool size alone is enough to get a
  // configuration.
  if (config.per_namespace_budget_bytes == 0 && config.global_budget_bytes == 0) return std::nullopt;
  config.default_namespace = options.project;
  for (const auto& [name, project] : projects.project)
    if (project.ssd_cap_gb) config.per_project_budget_bytes[name] = kv_ssd::gib_to_bytes(*project.ssd_cap_gb);
  // Must follow the loop, because it replaces the file's cap for the chosen project with the
  // resolved one. With 20 in the file and a flag of 5, the loop writes 20 GiB and this line leaves
  // 5 GiB.
  if (options.project) config.per_project_budget_bytes[*options.project] = config.per_namespace_budget_bytes;
  return config;
}

CommandResult<void> apply_serve_cache_settings(const cli::Serve& options, const fs::path& projects_toml,
                                               const fs::path& kv_root) {
  const LoadedProjects loaded = TRY(load_projects(projects_toml));
  const ResolvedCacheBudgets budgets = resolve_cache_budgets(options, loaded.config);
  // Looks only at what the file contributed, so a run configured purely by flags also takes this
  // quiet branch; the logged figures still include those flags.
  if (!budgets.global_applied && !budgets.project_applied) {
    COMMON_LOG(LogLevel::Debug, kTarget, "projects.toml: using defaults",
               {{"config_path", projects_toml.string()},
                {"project", options.project ? "Some(\"" + *options.project + "\")" : "None"},
                LogField::number("ssd_pool_gb", budgets.ssd_pool_gb),
                LogField::number("ssd_cap_gb", budgets.ssd_cap_gb),
                optional_number("ram_prompt_cache_gb", budgets.ram_prompt_cache_gb),
                {"reason", loaded.file_exists ? "no matching project section" : "no projects.toml"}});
  } else {
    common::log(LogLevel::Info, kTarget, "projects.toml applied",
                {{"path", projects_toml.string()},
                 LogField::boolean("global_applied", budgets.global_applied),
                 LogField::boolean("project_applied", budgets.project_applied),
                 {"project_name", options.project.value_or("(none)")},
                 LogField::number("resolved_ssd_pool_gb", budgets.ssd_pool_gb),
                 LogField::number("resolved_ssd_cap_gb", budgets.ssd_cap_gb),
                 optional_number("resolved_ram_prompt_cache_gb", budgets.ram_prompt_cache_gb)});
  }

  models::install_ram_cap(budgets.ram_prompt_cache_gb);
  models::install_prefix_index_kind(options.prefix_index == cli::PrefixIndexKindArg::Radix
                                        ? models::PrefixIndexKind::Radix
                                        : models::PrefixIndexKind::Linear);
  install_paged_kv(options);
  // Disk work under kv_root happens only when install_config returns true. The old namespaces are
  // wiped first, so the trim runs on what is left.
  if (kv_ssd::install_config(ssd_tier_config_for(options, loaded.config, budgets))) {
    kv_ssd::wipe_pre_release_v1_namespaces(kv_root);
    kv_ssd::trim_pool_at_start(kv_root);
  }
  return {};
}

}  // namespace tessel::commands
