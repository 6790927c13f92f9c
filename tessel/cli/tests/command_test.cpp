/*
 * Pins the command line of the tool: how words and environment values become a Cli, or a ParseExit
 * with its status and text. Small helpers supply the environment and the argument list and unwrap
 * the result, so most tests read as a line of input and the field or message expected. Defaults
 * are compared through the debug text of a whole subcommand, which shows a changed default or an
 * added field at once. The last tests skip the parser and call the reader of matches and the
 * preset lookup directly.
 */
#include "tessel/cli/command.h"

#include <gtest/gtest.h>

#include <map>

namespace tessel::cli {
namespace {

using common::cli::EnvLookup;
using common::cli::ParseExit;
using kv_quant::KvQuant;

// Wraps a map as an environment lookup. The map is captured by value, so the returned function
// stays usable after the argument is gone, and the real environment of the test process is not
// consulted.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Puts a program path in front, as a real argument list has one. Messages still have to say
// "tessel", not this path.
std::vector<std::string> argv(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/tessel");
  return words;
}

// Joins the words to label a failure, so that the faulty row of a table can be told from the
// others.
std::string line_of(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

// Parses a line that is expected to succeed. If it does not, the failure is recorded with the
// parser's text and a default Cli comes back, so the test carries on and its later checks may fail
// too; the first message is the one to read.
Cli parsed(std::vector<std::string> words, const EnvLookup& env = common::cli::empty_env()) {
  auto result = parse_cli(argv(words), env);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << line_of(words) << "\n" << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(std::move(result));
}

// Like parsed, then takes out the subcommand record of type R. The type is checked before
// std::get, which would otherwise throw on another subcommand; the fallback needs R to be default
// constructible.
template <class R>
R cmd_of(std::vector<std::string> words, const EnvLookup& env = common::cli::empty_env()) {
  Cli cli = parsed(std::move(words), env);
  if (!std::holds_alternative<R>(cli.cmd)) {
    ADD_FAILURE() << "another subcommand: " << debug_cmd(cli.cmd);
    return R{};
  }
  return std::get<R>(std::move(cli.cmd));
}

// Usage errors: the message, then the usage of the command concerned, status 2, nothing on
// standard output.
TEST(TesselCommandLine, UsageErrorsNameTheFaultAndEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the text after "error: ", up to the usage line
    // Most rows leave this out and so run with no variables set; the rows that set it show that an
    // environment value is judged like one on the line.
    EnvLookup env = common::cli::empty_env();
  };
  // The number rows sit just past a limit: 65536 for a 16-bit port, 4294967296 for 32 bits,
  // 2147483648 for the context size. "--max-ctx -1" reports a missing value because the separate
  // word "-1" is not taken as one, while "--max-ctx=-1" hands it to the number parser. An "auto"
  // typed for --kv-quant conflicts with a preset, although the same word as a default does not.
  const Case cases[] = {
      // value types and value kinds
      {{"--rotor-qjl", "ON", "serve"},
       "invalid value 'ON' for '--rotor-qjl <ROTOR_QJL>'\n  [possible values: on, off]\n\n  tip: a similar "
       "value exists: 'on'"},
      {{"--log", "trace", "serve"},
       "invalid value 'trace' for '--log <LOG>'\n  [possible values: info, debug, verbose]"},
      {{"serve", "--prefix-index", "Radix"},
       "invalid value 'Radix' for '--prefix-index <KIND>'\n  [possible values: linear, radix]\n\n"
       "  tip: a similar value exists: 'radix'"},
      {{"serve", "--draft-kind", "MTP", "--draft-model", "d"},
       "invalid value 'MTP' for '--draft-kind <DRAFT_KIND>'\n  [possible values: mtp, dflash, eagle3]"},
      {{"serve", "--port", "65536"},
       "invalid value '65536' for '--port <PORT>': number too large to fit in target type"},
      {{"serve", "--max-tokens-cap", "4294967296"},
       "invalid value '4294967296' for '--max-tokens-cap <MAX_TOKENS_CAP>': number too large to fit in "
       "target type"},
      {{"serve", "--max-ctx", "2147483648"},
       "invalid value '2147483648' for '--max-ctx <MAX_CTX>': 2147483648 is not in 0..=2147483647"},
      {{"chat", "--model", "m", "--max-ctx", "4294967295"},
       "invalid value '4294967295' for '--max-ctx <MAX_CTX>': 4294967295 is not in 0..=2147483647"},
      {{"serve", "--max-ctx", "-1"}, "a value is required for '--max-ctx <MAX_CTX>' but none was supplied"},
      {{"serve", "--max-ctx=-1"},
       "invalid value '-1' for '--max-ctx <MAX_CTX>': invalid digit found in string"},
      {{"serve", "--max-ctx", "1.5"},
       "invalid value '1.5' for '--max-ctx <MAX_CTX>': invalid digit found in string"},
      {{"serve", "--kv-bits", "four"}, "invalid value 'four' for '--kv-bits <BITS>': invalid float literal"},
      {{"serve", "--enable-thinking", "yes"},
       "invalid value 'yes' for '--enable-thinking <BOOL>'\n  [possible values: true, false]"},
      {{"serve", "--enable-thinking"},
       "a value is required for '--enable-thinking <BOOL>' but none was supplied"},
      {{"serve", "--require-smoke-probe", "true"}, "unexpected argument 'true' found"},
      {{"serve", "--paged-kv=yes"}, "unexpected value 'yes' for '--paged-kv' found; no more were expected"},
      {{"serve", "--kv-preset", "Q8"},
       "invalid value 'Q8' for '--kv-preset <NAME>': unknown kv-preset 'Q8'; available: auto, fp16, q8, "
       "speed, "
       "quality, planar, planar3, k_only_planar"},
      {{"--log-cap-mb=-5", "serve"},
       "invalid value '-5' for '--log-cap-mb <MB>': invalid digit found in string"},
      {{"serve"},
       "invalid value 'lots' for '--log-cap-mb <MB>': invalid digit found in string",
       env_of({{"TESSEL_LOG_CAP_MB", "lots"}})},
      {{"eval", "ppl", "--model", "m", "--text-file", "t", "--ctx-window=-1"},
       "invalid value '-1' for '--ctx-window <CTX_WINDOW>': invalid digit found in string"},
      {{"healthcheck", "--min-disk-gb", "1.5"},
       "invalid value '1.5' for '--min-disk-gb <MIN_DISK_GB>': invalid digit found in string"},
      {{"baseline", "--model", "m", "--max-tokens", "4294967296"},
       "invalid value '4294967296' for '--max-tokens <MAX_TOKENS>': number too large to fit in target type"},
      {{"kv-calibrate", "m", "--recipe", "Turbo3"},
       "invalid value 'Turbo3' for '--recipe <RECIPE>'\n  [possible values: turbo2, turbo2_tcq, turbo3, "
       "turbo3_tcq, "
       "turbo4, head_budget, softmax_mass, k_norm_proxy]\n\n  tip: a similar value exists: 'turbo3'"},
      // conflicts: only values given on the line or by the environment count
      {{"serve", "--kv-preset", "q8", "--kv-quant", "k8v8"},
       "the argument '--kv-quant <KV_QUANT>' cannot be used with '--kv-preset <NAME>'"},
      {{"serve", "--kv-bits", "4", "--cache-type-v", "q4_g64"},
       "the argument '--cache-type-v <TAG>' cannot be used with '--kv-bits <BITS>'"},
      {{"chat", "--model", "m", "--kv-preset", "q8", "--kv-quant", "auto"},
       "the argument '--kv-quant <KV_QUANT>' cannot be used with '--kv-preset <NAME>'"},
      {{"info", "--model", "m", "--kv-bits", "4", "--ctk", "q8_g128"},
       "the argument '--cache-type-k <TAG>' cannot be used with '--kv-bits <BITS>'"},
      {{"baseline", "--model", "m", "--kv-quant", "auto", "--ctk", "q8_g128"},
       "the argument '--cache-type-k <TAG>' cannot be used with '--kv-quant <KV_QUANT>'"},
      {{"baseline", "--model", "m", "--prompt", "p.txt", "--prompt-tokens", "4096"},
       "the argument '--prompt-tokens <N>' cannot be used with '--prompt <PROMPT>'"},
      {{"healthcheck", "--registry", "r.json", "--model", "m"},
       "the argument '--model <MODEL>' cannot be used with '--registry <REGISTRY>'"},
      // requirements
      {{"serve", "--kv-group-size", "64"},
       "the following required arguments were not provided:\n  --kv-bits <BITS>"},
      {{"info", "--model", "m", "--kv-group-size", "32"},
       "the following required arguments were not provided:\n  --kv-bits <BITS>"},
      {{"serve", "--draft-kind", "eagle3"},
       "the following required arguments were not provided:\n  --draft-model <DRAFT_MODEL>"},
      {{"serve"},
       "the following required arguments were not provided:\n  --draft-model <DRAFT_MODEL>",
       env_of({{"MLX_VLM_DRAFT_KIND", "eagle3"}})},
      {{"serve", "--paged-kv-page-tokens", "8"},
       "the following required arguments were not provided:\n  --paged-kv"},
      {{"chat"}, "the following required arguments were not provided:\n  --model <MODEL>"},
      {{"info"}, "the following required arguments were not provided:\n  --model <MODEL>"},
      {{"transcribe", "a.wav"}, "the following required arguments were not provided:\n  --model <PATH>"},
      {{"transcribe", "--model", "w"}, "the following required arguments were not provided:\n  <AUDIO>"},
      {{"eval", "ppl"},
       "the following required arguments were not provided:\n  --model <MODEL>\n  --text-file <PATH>"},
      {{"kv-calibrate"}, "the following required arguments were not provided:\n  <MODEL>"},
      {{"baseline"}, "the following required arguments were not provided:\n  --model <MODEL>"},
      // unknown words and missing subcommands
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"kv-calibrate", "--model", "m"}, "unexpected argument '--model' found"},
      {{"kv-calibrate", "m", "n"}, "unexpected argument 'n' found"},
      {{"healthcheck", "extra"}, "unexpected argument 'extra' found"},
      {{"serve", "--version"}, "unexpected argument '--version' found"},
      {{"--metrics", "off"},
       "'tessel' requires a subcommand but one was not provided\n  [subcommands: serve, chat, transcribe, "
       "info, metrics, "
       "healthcheck, baseline, profile, eval, kv-calibrate]"},
      {{"metrics", "--db", "x.db"},
       "'tessel metrics' requires a subcommand but one was not provided\n  [subcommands: init, doctor, "
       "backup, restore, "
       "record, identity, validate, best, rank, compare, history, timeseries, regress, deltas, describe, "
       "query, open, "
       "export, prompts, champions, migrate]"},
      {{"eval", "--log", "debug"},
       "'tessel eval' requires a subcommand but one was not provided\n  [subcommands: ppl]"},
      {{"metrics", "frob"}, "unrecognized subcommand 'frob'"},
  };
  for (const auto& c : cases) {
    auto result = parse_cli(argv(c.args), c.env);
    // Fatal, since std::get on the next line would throw if the line had parsed.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << line_of(c.args);
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2) << line_of(c.args);
    EXPECT_EQ(exit.out, "") << line_of(c.args);
    // The message has to be followed at once by the usage text, so a tip that is missing or added
    // fails the row. That is how the 'MTP' row shows that no similar value is offered, while 'ON'
    // gets 'on'.
    EXPECT_TRUE(exit.err.starts_with("error: " + c.message + "\n\nUsage: tessel")) << line_of(c.args) << "\n"
                                                                                   << exit.err;
    EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
  }
}

// Help that was asked for goes to standard output with status 0. A parent command without its
// subcommand prints its help to standard error with status 2. The healthcheck rows tell the long
// help, whose summary goes on to further paragraphs, from the short one given by -h.
TEST(TesselCommandLine, HelpVersionAndBareParents) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // empty: nothing on standard output
    std::string err_starts;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {{}, 2, "", "Native MLX inference server"},
      {{"metrics"}, 2, "", "Manage the metrics SQLite database"},
      {{"metrics", "prompts"},
       2,
       "",
       "Prompt registry subcommands\n\nUsage: tessel metrics prompts [OPTIONS] <COMMAND>"},
      {{"profile"},
       2,
       "",
       "Manage named server profiles in `<TESSEL_HOME>/profiles.toml`\n\nUsage: tessel profile"},
      {{"eval"}, 2, "", "— offline evaluation harness (currently only `ppl`)\n\nUsage: tessel eval"},
      {{"--version"}, 0, "tessel 0.3.0\n", ""},
      {{"-V"}, 0, "tessel 0.3.0\n", ""},
      {{"--help"}, 0, "Native MLX inference server", ""},
      {{"serve", "-h"},
       0,
       "Serve OpenAI + Anthropic chat-completion HTTP API\n\nUsage: tessel serve [OPTIONS]\n",
       ""},
      {{"help", "healthcheck"},
       0,
       "Check tessel readiness: claim file, HTTP /health, registry loadability, metrics DB, "
       "disk space, and process memory.\n\nEmits one JSON line per check",
       ""},
      {{"healthcheck", "-h"},
       0,
       "Check tessel readiness: claim file, HTTP /health, registry loadability, metrics DB, "
       "disk space, and process memory\n\nUsage:",
       ""},
      {{"metrics", "best", "--help"}, 0, "Champion row for one (cell, metric)", ""},
  };
  for (const auto& c : cases) {
    auto result = parse_cli(argv(c.args), common::cli::empty_env());
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << line_of(c.args);
    const ParseExit& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, c.status) << line_of(c.args);
    EXPECT_TRUE(exit.out.starts_with(c.out_starts)) << line_of(c.args) << "\n" << exit.out;
    EXPECT_TRUE(exit.err.starts_with(c.err_starts)) << line_of(c.args) << "\n" << exit.err;
    // Any text starts with the empty string, so the check above proves nothing for a stream that
    // should be silent; these two compare it with "" outright.
    if (c.out_starts.empty()) {
      EXPECT_EQ(exit.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(exit.err, "");
    }
  }
  // The hidden alias is accepted but never listed; the visible ones are.
  const std::string serve_help =
      std::get<ParseExit>(parse_cli(argv({"serve", "--help"}), common::cli::empty_env())).out;
  // Searches the whole help text, so a description that mentions the hidden name would fail as
  // well as a listed alias.
  EXPECT_EQ(serve_help.find("ttft"), std::string::npos);
  EXPECT_NE(serve_help.find("[aliases: --ctk]"), std::string::npos);
  EXPECT_NE(serve_help.find("[aliases: --ctv]"), std::string::npos);
}

// "None" marks an option that was not given, as distinct from one with a parser default such as
// 500 for ttft_target_ms. A new serve option or a changed default has to be entered in this text.
// The cache size 536870912 is 512 * 1024 * 1024.
TEST(TesselCommandLine, ServeAloneYieldsItsDefaults) {
  Cli cli = parsed({"serve"});
  EXPECT_EQ(cli.log, LogLevel::Info);
  EXPECT_EQ(cli.metrics_mode, MetricsArg::Full);
  EXPECT_EQ(cli.log_cap_mb, 100u);
  EXPECT_EQ(cli.rotor_qjl, RotorQjlArg::Off);
  EXPECT_EQ(cli.planar_fused_qk, PlanarFusedQkArg::On);
  EXPECT_EQ(cli.fused_qk, FusedQkMode::Auto);
  EXPECT_EQ(cli.sparse_attn, SparseAttnMode::Auto);
  EXPECT_EQ(
      debug_cmd(cli.cmd),
      "Serve { model: None, registry: None, profile: None, port: None, host: None, device: None, kv_quant: "
      "None, "
      "kv_preset: None, cache_type_k: None, cache_type_v: None, kv_bits: None, kv_group_size: None, "
      "max_ctx: None, idle_timeout_secs: None, prompt_cache_slots: None, draft_model: None, draft_kind: "
      "None, "
      "draft_block_size: None, max_tokens_cap: None, max_timeout_secs: None, turbo_flash: auto, "
      "turbo_flash_lock: false, planar_flash_decode: auto, require_smoke_probe: false, "
      "max_loaded_models: None, max_queue_depth: None, default_temperature: None, enable_thinking: None, "
      "image_max_tokens: None, kv_ssd_cache_gb: 0.0, project: None, kv_ssd_global_gb: 0.0, "
      "prompt_cache_ram_gb: None, metal_cache_limit_gb: None, paged_kv: false, paged_kv_page_tokens: None, "
      "prefix_index: linear, adaptive_admission: false, ttft_target_ms: 500, itl_target_ms: 50, "
      "adaptive_prefill_chunk: false, whisper_model_path: None, whisper_tokenizer_path: None, "
      "tts_model_path: None, tts_tokenizer_path: None, mm_cache_bytes: 536870912, "
      "session_cache_max_sessions: 64, yarn_factor: None, yarn_original_max: None }");
}

TEST(TesselCommandLine, ServeOptionsReachTheirFields) {
  // 65535 and 4294967295 are the largest values accepted; the table of usage errors refuses the
  // next number up for both options.
  auto s = cmd_of<Serve>({"serve",
                          "--model",
                          "/m/qwen",
                          "--registry",
                          "r.json",
                          "--port",
                          "65535",
                          "--ctk",
                          "q8_g128",
                          "--ctv",
                          "tq4",
                          "--idle-timeout-secs",
                          "-1",
                          "--ttft-target-ms",
                          "800",
                          "--max-tokens-cap",
                          "4294967295",
                          "--enable-thinking",
                          "false",
                          "--kv-ssd-cache-gb",
                          "1.5",
                          "--paged-kv",
                          "--paged-kv-page-tokens=-4",
                          "--yarn-factor",
                          "1.0",
                          "--prefix-index",
                          "radix",
                          "--turbo-flash",
                          "off",
                          "--draft-model",
                          "/m/draft",
                          "--draft-kind",
                          "eagle3",
                          "--default-temperature",
                          "0.7"});
  EXPECT_EQ(s.model, Path("/m/qwen"));
  EXPECT_EQ(s.registry, Path("r.json"));
  EXPECT_EQ(s.port, 65535);
  EXPECT_EQ(s.cache_type_k, "q8_g128");
  EXPECT_EQ(s.cache_type_v, "tq4");
  // Kept as text, and unlike --max-ctx this option takes "-1" as a separate word.
  EXPECT_EQ(s.idle_timeout_secs, "-1");
  EXPECT_EQ(s.ttft_target_ms, 800u);
  EXPECT_EQ(s.max_tokens_cap, 4294967295u);
  EXPECT_EQ(s.enable_thinking, false);
  EXPECT_EQ(s.kv_ssd_cache_gb, 1.5);
  EXPECT_TRUE(s.paged_kv);
  // Passed with "=" so that the minus sign is not read as the start of another option. The parser
  // accepts a negative count here and leaves the range alone.
  EXPECT_EQ(s.paged_kv_page_tokens, -4);
  EXPECT_EQ(s.yarn_factor, 1.0f);
  EXPECT_EQ(s.prefix_index, PrefixIndexKindArg::Radix);
  EXPECT_EQ(s.turbo_flash, TurboFlashMode::Off);
  EXPECT_EQ(s.draft_kind, DraftKindArg::Eagle3);
  EXPECT_EQ(s.default_temperature, 0.7f);

  // Aliases fill the same field as their option.
  EXPECT_EQ(cmd_of<Serve>({"serve", "--step-target-ms", "300"}).ttft_target_ms,
            cmd_of<Serve>({"serve", "--ttft-target-ms", "300"}).ttft_target_ms);
  EXPECT_EQ(cmd_of<Serve>({"serve", "--cache-type-k", "tq4"}).cache_type_k,
            cmd_of<Serve>({"serve", "--ctk", "tq4"}).cache_type_k);

  // Presets: a named one carries its cache type; case matters.
  EXPECT_EQ(cmd_of<Serve>({"serve", "--kv-preset", "q8"}).kv_preset,
            KvPresetArg::of(KvQuant(KvQuant::Kind::K8V8)));
  EXPECT_EQ(cmd_of<Serve>({"serve", "--kv-preset", "auto"}).kv_preset, KvPresetArg::automatic());
  // The group size is accepted because --kv-bits stands beside it; alone it is a usage error.
  EXPECT_EQ(cmd_of<Serve>({"serve", "--kv-bits", "3.5", "--kv-group-size", "64"}).kv_group_size, 64u);

  // An environment value counts as given: the requirement it creates is met by the line.
  const auto eagle = env_of({{"MLX_VLM_DRAFT_KIND", "eagle3"}});
  // The same environment without --draft-model is refused in the table of usage errors.
  EXPECT_EQ(cmd_of<Serve>({"serve", "--draft-model", "/m/draft"}, eagle).draft_kind, DraftKindArg::Eagle3);
  // Line, then environment, then default.
  const auto zero = env_of({{"TESSEL_MM_CACHE_BYTES", "0"}});
  // "0" from the environment is a value like any other and replaces the default; it does not mean
  // unset.
  EXPECT_EQ(cmd_of<Serve>({"serve"}, zero).mm_cache_bytes, 0u);
  EXPECT_EQ(cmd_of<Serve>({"serve", "--mm-cache-bytes", "5"}, zero).mm_cache_bytes, 5u);
  EXPECT_EQ(cmd_of<Serve>({"serve"}).mm_cache_bytes, 536870912u);
}

// An option of the top command may stand before or after the subcommand and reaches the same Cli
// field. Its value on the line beats the environment, which beats the default.
TEST(TesselCommandLine, GlobalsAreReadAtAnyDepthAndFromTheEnvironment) {
  Cli before = parsed({"--metrics", "off", "serve", "--model", "m"});
  Cli after = parsed({"serve", "--model", "m", "--metrics", "off"});
  EXPECT_EQ(before.metrics_mode, MetricsArg::Off);
  EXPECT_EQ(after.metrics_mode, MetricsArg::Off);
  // Equal debug text shows that moving the global option leaves the subcommand's own record
  // untouched.
  EXPECT_EQ(debug_cmd(before.cmd), debug_cmd(after.cmd));
  EXPECT_EQ(parsed({"metrics", "prompts", "get", "--name", "p", "--log", "debug"}).log, LogLevel::Debug);
  EXPECT_EQ(parsed({"eval", "ppl", "--model", "m", "--text-file", "t", "--fused-qk", "on"}).fused_qk,
            FusedQkMode::On);

  const auto fifty = env_of({{"TESSEL_LOG_CAP_MB", "50"}});
  EXPECT_EQ(parsed({"healthcheck"}, fifty).log_cap_mb, 50u);
  // Three sources compete for one field: 10 on the line, 50 in the environment and 100 by default;
  // the line wins.
  EXPECT_EQ(parsed({"--log-cap-mb", "10", "healthcheck"}, fifty).log_cap_mb, 10u);
  EXPECT_EQ(parsed({"healthcheck", "--log-cap-mb", "0"}).log_cap_mb, 0u);
  EXPECT_EQ(parsed({"healthcheck"}).log_cap_mb, 100u);

  // --db is global within metrics: before or after the action, the same field.
  auto front = cmd_of<MetricsCmd>({"metrics", "--db", "x.db", "rank", "--metric", "m"});
  auto back = cmd_of<MetricsCmd>({"metrics", "rank", "--metric", "m", "--db", "x.db"});
  EXPECT_EQ(front.db, Path("x.db"));
  EXPECT_EQ(debug_cmd(front), debug_cmd(back));
  // Also accepted two levels down, between "prompts" and its own action, and still stored on the
  // metrics record.
  EXPECT_EQ(cmd_of<MetricsCmd>({"metrics", "prompts", "--db", "y.db", "sync"}).db, Path("y.db"));
}

// Pins the defaults of the tools other than serve and shows what the parser leaves unjudged:
// device names, audio formats and several ranges pass through as typed.
TEST(TesselCommandLine, ModelToolRecords) {
  EXPECT_EQ(debug_cmd(cmd_of<Chat>({"chat", "--model", "m"})),
            "Chat { model: \"m\", device: \"gpu\", kv_quant: \"auto\", kv_preset: None, cache_type_k: None, "
            "cache_type_v: None, kv_bits: None, kv_group_size: None, max_ctx: None, yarn_factor: None, "
            "yarn_original_max: None }");
  // The parser's own "auto" never takes part in a conflict.
  EXPECT_TRUE(cmd_of<Chat>({"chat", "--model", "m", "--kv-preset", "q8"}).kv_preset.has_value());
  // The key and value cache types may be given together; the conflicts concern --kv-quant,
  // --kv-preset and --kv-bits.
  auto sides = cmd_of<Chat>({"chat", "--model", "m", "--ctk", "q8_g128", "--ctv", "tq4", "--max-ctx", "100"});
  EXPECT_EQ(sides.cache_type_k, "q8_g128");
  EXPECT_EQ(sides.cache_type_v, "tq4");
  EXPECT_EQ(sides.max_ctx, 100u);  // the start-up judges the range
  // To the parser the device is plain text, so "GPU" comes through with its capitals and whoever
  // uses the field has to judge it.
  EXPECT_EQ(cmd_of<Chat>({"chat", "--model", "m", "--device", "GPU"}).device, "GPU");

  // Listing the cache types lifts the demand for --model, which a bare "info" is refused for; the
  // next line shows that a model may still be given.
  EXPECT_EQ(cmd_of<Info>({"info", "--list-cache-types"}).model, std::nullopt);
  EXPECT_EQ(cmd_of<Info>({"info", "--list-cache-types", "--model", "m"}).model, Path("m"));
  EXPECT_TRUE(cmd_of<Info>({"info", "--model", "m", "--probe-smoke"}).probe_smoke);

  const auto whisper = env_of({{"TESSEL_WHISPER_MODEL_PATH", "/w"}});
  // The environment supplies the required model, so the line parses with the audio file alone;
  // without it the same words are a usage error.
  EXPECT_EQ(
      debug_cmd(cmd_of<Transcribe>({"transcribe", "a.wav"}, whisper)),
      "Transcribe { audio: \"a.wav\", model: \"/w\", tokenizer: None, format: \"txt\", language: \"auto\", "
      "translate: false, output: None, device: \"gpu\" }");
  // An unknown format is no usage error: it reaches the record unchanged.
  EXPECT_EQ(cmd_of<Transcribe>({"transcribe", "a.wav", "--model", "m", "--format", "mp3"}).format, "mp3");

  EXPECT_EQ(debug_cmd(cmd_of<Healthcheck>({"healthcheck"})),
            "Healthcheck { registry: None, model: None, port: None, db: None, min_disk_gb: 5, full: false, "
            "human: false }");
  EXPECT_EQ(cmd_of<Healthcheck>({"healthcheck", "--port", "65535", "--min-disk-gb", "0"}).port, 65535);

  EXPECT_EQ(debug_cmd(cmd_of<Baseline>({"baseline", "--model", "m"})),
            "Baseline { model: \"m\", prompt: None, "
            "prompt_tokens: None, device: \"gpu\", max_tokens: 32, prompt_label: \"\", kv_quant: \"auto\", "
            "kv_preset: None, cache_type_k: None, cache_type_v: None, kv_bits: None, kv_group_size: None, "
            "max_ctx: None, max_prompt_tokens: None, allow_truncate: false, label: None, record: false, "
            "git_sha: None, prompts_dir: None, yarn_factor: None, yarn_original_max: None }");
  // --gen-tokens and --ctx-max are further names for --max-tokens and --max-ctx and fill the same
  // fields.
  EXPECT_EQ(cmd_of<Baseline>({"baseline", "--model", "m", "--gen-tokens", "64"}).max_tokens, 64u);
  EXPECT_EQ(cmd_of<Baseline>({"baseline", "--model", "m", "--ctx-max", "8192"}).max_ctx, 8192u);
  EXPECT_EQ(cmd_of<Baseline>({"baseline", "--model", "m", "--prompt-tokens", "4096"}).prompt_tokens, 4096u);
  // Zero tokens is accepted at this stage and not replaced by the default of 32.
  EXPECT_EQ(cmd_of<Baseline>({"baseline", "--model", "m", "--max-tokens", "0"}).max_tokens, 0u);
  const auto dirs =
      env_of({{"TESSEL_PROMPTS_DIR", "/p"}, {"TESSEL_YARN_FACTOR", "2"}, {"TESSEL_YARN_ORIGINAL_MAX", "8"}});
  auto from_env = cmd_of<Baseline>({"baseline", "--model", "m"}, dirs);
  EXPECT_EQ(from_env.prompts_dir, Path("/p"));
  EXPECT_EQ(from_env.yarn_factor, 2.0f);
  EXPECT_EQ(from_env.yarn_original_max, 8u);
  // The environment still names /p here, so /q shows that the line takes precedence.
  EXPECT_EQ(cmd_of<Baseline>({"baseline", "--model", "m", "--prompts-dir", "/q"}, dirs).prompts_dir,
            Path("/q"));

  EXPECT_EQ(debug_cmd(cmd_of<Profile>({"profile", "list"})), "Profile { cmd: List }");
  EXPECT_EQ(
      debug_cmd(cmd_of<Eval>({"eval", "ppl", "--model", "m", "--text-file", "t.txt"})),
      "Eval { cmd: Ppl { model: \"m\", text_file: \"t.txt\", ctx_window: 4096, stride: 2048, corpus: \"\", "
      "device: \"gpu\", max_tokens: 0, git_sha: None } }");
  // The point is that a window of 0 parses. The index would be 0 for a default record too, so a
  // refused line shows up through the failure that parsed records.
  EXPECT_EQ(
      cmd_of<Eval>({"eval", "ppl", "--model", "m", "--text-file", "t", "--ctx-window", "0"}).cmd.index(), 0u);
  EXPECT_EQ(
      debug_cmd(cmd_of<KvCalibrate>({"kv-calibrate", "/m"})),
      "KvCalibrate { model: \"/m\", recipe: \"turbo3\", out: None, prompts: None, mass_threshold: None, "
      "target_mass_budget_floor: 16 }");
  // Written as a fraction above 1 to show that the parser sets no upper bound of 1 on the
  // threshold.
  EXPECT_EQ(cmd_of<KvCalibrate>({"kv-calibrate", "/m", "--mass-threshold", "1.5"}).mass_threshold, 1.5f);
}

// Calls read_cmd on matches that a normal parse would not hand over, to reach the errors it keeps
// for a command definition and a reader that disagree.
TEST(TesselCommandLine, ReaderFailuresUseTheirThreeMessages) {
  common::cli::Matches none;
  EXPECT_EQ(read_cmd(none).error().message, "a subcommand is required but one was not provided");
  common::cli::Matches odd;
  // Subcommand names are matched with their case, so "Serve" is unknown although "serve" exists.
  // The nested matches are filled in, which leaves the name as the thing at fault.
  odd.subcommand = "Serve";
  odd.sub = std::make_unique<common::cli::Matches>();
  EXPECT_EQ(read_cmd(odd).error().message, "the subcommand 'Serve' wasn't recognized");

  auto parsed_line = common::cli::parse(command(), argv({"serve"}), common::cli::empty_env());
  // Held by reference, so clearing the values below changes the very matches that are passed to
  // read_cmd.
  auto& top = std::get<common::cli::Matches>(parsed_line);
  top.sub->args["kv_ssd_cache_gb"].values.clear();  // as if the definition had lost its default
  // The message uses the internal name with underscores, not the option as typed,
  // "--kv-ssd-cache-gb".
  EXPECT_EQ(read_cmd(top).error().message,
            "the following required argument was not provided: kv_ssd_cache_gb");
}

// Runs each table entry through the parser, so a name that is listed but cannot be parsed, or that
// resolves to another cache type, is caught.
TEST(TesselCommandLine, PresetTableAndParser) {
  for (const auto& entry : preset_table()) {
    auto parsed_preset = parse_kv_preset(entry.name);
    ASSERT_TRUE(parsed_preset.ok()) << entry.name;
    EXPECT_EQ(parsed_preset->resolved, entry.kv_quant);
  }
  // The seven named presets. The usage message lists eight names because it adds "auto", which is
  // not a row of this table.
  EXPECT_EQ(preset_table().size(), 7u);
  // "auto" has an error of its own, so a caller can tell it from a misspelt name; "Q8" counts as
  // unknown because case matters.
  EXPECT_EQ(lookup_preset("auto").error(), PresetLookupError::IsAuto);
  EXPECT_EQ(lookup_preset("Q8").error(), PresetLookupError::Unknown);
  // A preset name and the cache type it stands for are different words: "quality" prints as tsym4.
  EXPECT_EQ(lookup_preset("quality").value()->kv_quant.fmt(), "tsym4");
  EXPECT_EQ(lookup_preset("k_only_planar").value()->kv_quant.fmt(), "planar_k");
  EXPECT_EQ(debug_text(KvPresetArg::of(KvQuant(KvQuant::Kind::K8V8))), "Resolved(K8V8)");
}

}  // namespace
}  // namespace tessel::cli
