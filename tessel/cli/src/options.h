#pragma once
// The option tables of tessel's subcommands, one builder per subcommand, and the option
// groups that several subcommands share.

#include <string>
#include <vector>

#include "common/cli/definition.h"
#include "tessel/cli/value_types.h"

namespace tessel::cli::options {

// Typed defaults as the help shows them, rendered once per process.
struct RenderedDefaults {
  std::string log_cap_mb;
  std::string ssd_budget_gb;
  std::string step_target_ms;
  std::string itl_target_ms;
  std::string mm_cache_bytes;
  std::string session_cache_max_sessions;
  std::string min_disk_gb;
  std::string baseline_max_tokens;
  std::string ppl_ctx_window;
  std::string ppl_stride;
  std::string ppl_max_tokens;
  std::string target_mass_budget_floor;
};
const RenderedDefaults& rendered_defaults();

// Where `--kv-quant` gets a parser default ("auto") and where it stays absent.
enum class KvQuantDefault : bool { None, Auto };

// --kv-quant, --kv-preset, --cache-type-k/--ctk, --cache-type-v/--ctv, --kv-bits and
// --kv-group-size, with the conflicts and the requirement between them.
std::vector<common::cli::ArgDef> kv_cache_options(KvQuantDefault kv_quant_default);
// --max-ctx; values above 2^31 - 1 are refused.
common::cli::ArgDef max_ctx_option(std::string help);
// --yarn-factor and --yarn-original-max with their environment fallbacks.
common::cli::ArgDef yarn_factor_option(std::string help, std::string long_help = {});
common::cli::ArgDef yarn_original_max_option(std::string help, std::string long_help = {});
// An option taking one value of the value type E, with `default_value` as its default.
template <class E>
common::cli::ArgDef enum_option(std::string id, std::string long_name, std::string placeholder,
                                 E default_value, std::string help, std::string long_help = {}) {
  return common::cli::choice(std::move(id), std::move(long_name), std::move(placeholder),
                             possible_values<E>(), std::move(help))
      .with_long_help(std::move(long_help))
      .with_default(std::string(value_name(default_value)));
}

// --device with the default "gpu".
common::cli::ArgDef device_option(std::string help);

common::cli::CommandDef serve_command();
common::cli::CommandDef chat_command();
common::cli::CommandDef transcribe_command();
common::cli::CommandDef info_command();
common::cli::CommandDef metrics_command();
common::cli::CommandDef healthcheck_command();
common::cli::CommandDef baseline_command();
common::cli::CommandDef profile_command();
common::cli::CommandDef eval_command();
common::cli::CommandDef kv_calibrate_command();

}  // namespace tessel::cli::options
