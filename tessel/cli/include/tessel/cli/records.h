/*
 * Plain value structs hold the outcome of a parsed command line, and static tables beside the data
 * let generic code walk them. A command struct pairs its members with kName, kDebugName and
 * fields(), whose entries tie an option id to a member pointer; Cli does the same for its global
 * values through globals(). The variant Cmd inside Cli tells which subcommand was chosen, so
 * callers dispatch on the type it holds. Profile and Eval hold a second variant for their nested
 * command, and these two and MetricsCmd declare their own read(), which yields a whole record or a
 * ReadError.
 */
#pragma once
// The typed records a parsed tessel command line becomes: `Cli` with the seven global values
// and one `Cmd` alternative per subcommand. Each record lists its fields once (name = the
// option's id, in declaration order) for the reader and the log rendering.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/cli/read.h"
#include "tessel/cli/kv_preset.h"
#include "tessel/cli/metrics_actions.h"
#include "tessel/cli/value_types.h"

namespace tessel::cli {

// Keeps "no value" apart from a real one: an Opt<uint16_t> holding 0 is not the same as an empty
// one. Members without it cannot express absence.
template <class T>
using Opt = std::optional<T>;

// The K+V cache flags that serve, chat, info and baseline share (each beside its own
// --kv-quant), listed right after --kv-quant.
struct KvCacheFlags {
  // All five are optional, so a record can tell a flag with no value from one set to zero or to
  // empty text.
  Opt<KvPresetArg> kv_preset;
  Opt<std::string> cache_type_k;
  Opt<std::string> cache_type_v;
  Opt<float> kv_bits;
  Opt<uint64_t> kv_group_size;

  // The member pointers have the type of this base, yet they apply to any derived record, which is
  // why the four commands can splice this tuple into their own without listing the flags again. A
  // flag added here therefore reaches Serve, Chat, Info and Baseline at once.
  static constexpr auto fields() {
    return std::make_tuple(
        field("kv_preset", &KvCacheFlags::kv_preset), field("cache_type_k", &KvCacheFlags::cache_type_k),
        field("cache_type_v", &KvCacheFlags::cache_type_v), field("kv_bits", &KvCacheFlags::kv_bits),
        field("kv_group_size", &KvCacheFlags::kv_group_size));
  }
};

// The inherited cache flags sit in the base subobject, ahead of the members below, although
// fields() places them after kv_quant. Code that needs the option order must follow fields(), not
// the memory layout or the order of an aggregate initializer.
struct Serve : KvCacheFlags {
  Opt<Path> model;
  Opt<Path> registry;
  Opt<std::string> profile;
  // The type limits a port to 0 to 65535, and 0 remains a value of its own, distinct from an empty
  // Opt.
  Opt<uint16_t> port;
  Opt<std::string> host;
  Opt<std::string> device;
  Opt<std::string> kv_quant;
  Opt<uint32_t> max_ctx;
  // Held as text despite the name, unlike max_timeout_secs, so whoever uses it still has to
  // interpret the string.
  Opt<std::string> idle_timeout_secs;
  Opt<uint64_t> prompt_cache_slots;
  Opt<Path> draft_model;
  Opt<DraftKindArg> draft_kind;
  Opt<uint64_t> draft_block_size;
  Opt<uint32_t> max_tokens_cap;
  Opt<uint64_t> max_timeout_secs;
  // This mode, the lock and planar_flash_decode are the three values apply_turbo_flags_inner
  // takes, in this order. They belong to serve alone, so they are not among the globals that
  // resolve_kernel_switches handles.
  TurboFlashMode turbo_flash = TurboFlashMode::Auto;
  bool turbo_flash_lock = false;
  PlanarFlashDecodeMode planar_flash_decode = PlanarFlashDecodeMode::Auto;
  bool require_smoke_probe = false;
  Opt<uint64_t> max_loaded_models;
  Opt<uint64_t> max_queue_depth;
  Opt<float> default_temperature;
  // Three states: empty, true and false. Testing the Opt itself in a condition asks whether a
  // value is present, so an explicit false would pass such a test; dereference it to get the
  // choice.
  Opt<bool> enable_thinking;
  Opt<uint64_t> image_max_tokens;
  // A plain double starting at 0, so a record cannot tell an explicit 0 from a value that was not
  // given; prompt_cache_ram_gb and metal_cache_limit_gb below are Opt and can.
  double kv_ssd_cache_gb = 0;
  Opt<std::string> project;
  double kv_ssd_global_gb = 0;
  Opt<double> prompt_cache_ram_gb;
  Opt<double> metal_cache_limit_gb;
  bool paged_kv = false;
  Opt<int32_t> paged_kv_page_tokens;
  PrefixIndexKindArg prefix_index = PrefixIndexKindArg::Linear;
  bool adaptive_admission = false;
  // The id in fields() stays "ttft_target_ms" although the flag is spelled differently: ids name
  // the option internally and need not match what the user types. Renaming one does not rename the
  // other.
  uint64_t ttft_target_ms = 0;  // --step-target-ms
  uint64_t itl_target_ms = 0;
  bool adaptive_prefill_chunk = false;
  Opt<Path> whisper_model_path;
  Opt<Path> whisper_tokenizer_path;
  Opt<Path> tts_model_path;
  Opt<Path> tts_tokenizer_path;
  uint64_t mm_cache_bytes = 0;
  uint64_t session_cache_max_sessions = 0;
  Opt<float> yarn_factor;
  Opt<uint32_t> yarn_original_max;

  static constexpr std::string_view kName = "serve", kDebugName = "Serve";
  // A member missing from this list still compiles but stays invisible to code that walks the
  // fields, so it would keep its initial value and be absent from the output. Add the member and
  // its entry together.
  static constexpr auto fields() {
    // Three tuples are joined to put the shared flags in the middle: the first holds seven entries
    // at indexes 0 to 6, so kv_preset lands at index 7 and max_ctx at index 12.
    return std::tuple_cat(
        std::make_tuple(field("model", &Serve::model), field("registry", &Serve::registry),
                        field("profile", &Serve::profile), field("port", &Serve::port),
                        field("host", &Serve::host), field("device", &Serve::device),
                        field("kv_quant", &Serve::kv_quant)),
        KvCacheFlags::fields(),
        std::make_tuple(
            field("max_ctx", &Serve::max_ctx), field("idle_timeout_secs", &Serve::idle_timeout_secs),
            field("prompt_cache_slots", &Serve::prompt_cache_slots),
            field("draft_model", &Serve::draft_model), field("draft_kind", &Serve::draft_kind),
            field("draft_block_size", &Serve::draft_block_size),
            field("max_tokens_cap", &Serve::max_tokens_cap),
            field("max_timeout_secs", &Serve::max_timeout_secs), field("turbo_flash", &Serve::turbo_flash),
            field("turbo_flash_lock", &Serve::turbo_flash_lock),
            field("planar_flash_decode", &Serve::planar_flash_decode),
            field("require_smoke_probe", &Serve::require_smoke_probe),
            field("max_loaded_models", &Serve::max_loaded_models),
            field("max_queue_depth", &Serve::max_queue_depth),
            field("default_temperature", &Serve::default_temperature),
            field("enable_thinking", &Serve::enable_thinking),
            field("image_max_tokens", &Serve::image_max_tokens),
            field("kv_ssd_cache_gb", &Serve::kv_ssd_cache_gb), field("project", &Serve::project),
            field("kv_ssd_global_gb", &Serve::kv_ssd_global_gb),
            field("prompt_cache_ram_gb", &Serve::prompt_cache_ram_gb),
            field("metal_cache_limit_gb", &Serve::metal_cache_limit_gb), field("paged_kv", &Serve::paged_kv),
            field("paged_kv_page_tokens", &Serve::paged_kv_page_tokens),
            field("prefix_index", &Serve::prefix_index),
            field("adaptive_admission", &Serve::adaptive_admission),
            field("ttft_target_ms", &Serve::ttft_target_ms), field("itl_target_ms", &Serve::itl_target_ms),
            field("adaptive_prefill_chunk", &Serve::adaptive_prefill_chunk),
            field("whisper_model_path", &Serve::whisper_model_path),
            field("whisper_tokenizer_path", &Serve::whisper_tokenizer_path),
            field("tts_model_path", &Serve::tts_model_path),
            field("tts_tokenizer_path", &Serve::tts_tokenizer_path),
            field("mm_cache_bytes", &Serve::mm_cache_bytes),
            field("session_cache_max_sessions", &Serve::session_cache_max_sessions),
            field("yarn_factor", &Serve::yarn_factor),
            field("yarn_original_max", &Serve::yarn_original_max)));
  }
};

// Model, device and kv_quant are plain values here, where Serve has them as Opt, so code shared by
// the two commands must deal with absence on the Serve side only.
struct Chat : KvCacheFlags {
  Path model;
  std::string device;
  std::string kv_quant;
  Opt<uint32_t> max_ctx;
  Opt<float> yarn_factor;
  Opt<uint32_t> yarn_original_max;

  static constexpr std::string_view kName = "chat", kDebugName = "Chat";
  static constexpr auto fields() {
    // With three entries ahead of the shared flags, kv_preset is at index 3 here rather than 7 as
    // in Serve. Look fields up by id or member, not by a fixed position.
    return std::tuple_cat(
        std::make_tuple(field("model", &Chat::model), field("device", &Chat::device),
                        field("kv_quant", &Chat::kv_quant)),
        KvCacheFlags::fields(),
        std::make_tuple(field("max_ctx", &Chat::max_ctx), field("yarn_factor", &Chat::yarn_factor),
                        field("yarn_original_max", &Chat::yarn_original_max)));
  }
};

struct Transcribe {
  // Audio and model are plain paths, while tokenizer and output are Opt, so a consumer has to
  // handle the last two being empty.
  Path audio;
  Path model;
  Opt<Path> tokenizer;
  std::string format;
  std::string language;
  bool translate = false;
  Opt<Path> output;
  std::string device;

  static constexpr std::string_view kName = "transcribe", kDebugName = "Transcribe";
  static constexpr auto fields() {
    return std::make_tuple(field("audio", &Transcribe::audio), field("model", &Transcribe::model),
                           field("tokenizer", &Transcribe::tokenizer), field("format", &Transcribe::format),
                           field("language", &Transcribe::language),
                           field("translate", &Transcribe::translate), field("output", &Transcribe::output),
                           field("device", &Transcribe::device));
  }
};

struct Info : KvCacheFlags {
  // Optional, unlike the model of Chat or Baseline: the record can stand without one, for instance
  // when a listing flag below is set, so check it before use.
  Opt<Path> model;
  std::string device;
  bool probe_forward = false;
  bool probe_smoke = false;
  std::string kv_quant;
  bool list_cache_types = false;
  bool list_kernel_switches = false;
  Opt<uint32_t> max_ctx;

  static constexpr std::string_view kName = "info", kDebugName = "Info";
  static constexpr auto fields() {
    // The two listing flags come after the shared cache flags, as does max_ctx, so the order
    // differs from a plain reading of base members followed by derived ones.
    return std::tuple_cat(
        std::make_tuple(field("model", &Info::model), field("device", &Info::device),
                        field("probe_forward", &Info::probe_forward),
                        field("probe_smoke", &Info::probe_smoke), field("kv_quant", &Info::kv_quant)),
        KvCacheFlags::fields(),
        std::make_tuple(field("list_cache_types", &Info::list_cache_types),
                        field("list_kernel_switches", &Info::list_kernel_switches),
                        field("max_ctx", &Info::max_ctx)));
  }
};

struct MetricsCmd {
  // Has no initializer here, so read() must supply it before the record is used.
  MetricsAction action;
  Opt<Path> db;

  // The debug name is "Metrics", not the type's own name, so log text cannot be matched against
  // C++ type names.
  static constexpr std::string_view kName = "metrics", kDebugName = "Metrics";
  static constexpr auto fields() {
    return std::make_tuple(field("action", &MetricsCmd::action), field("db", &MetricsCmd::db));
  }
  // The action first, then `db`.
  static common::Result<MetricsCmd, common::cli::ReadError> read(common::cli::Matches& matches);
};

// The status `healthcheck` ends with when it cannot run its checks at all (a registry file that
// cannot be loaded): 2, as its help states, apart from 0 (all green) and 1 (any red).
inline constexpr int kHealthcheckInternalErrorStatus = 2;

struct Healthcheck {
  Opt<Path> registry;
  Opt<Path> model;
  Opt<uint16_t> port;
  Opt<Path> db;
  // Unsigned and starting at 0, so a negative amount cannot be represented.
  uint64_t min_disk_gb = 0;
  bool full = false;
  bool human = false;

  static constexpr std::string_view kName = "healthcheck", kDebugName = "Healthcheck";
  static constexpr auto fields() {
    return std::make_tuple(field("registry", &Healthcheck::registry), field("model", &Healthcheck::model),
                           field("port", &Healthcheck::port), field("db", &Healthcheck::db),
                           field("min_disk_gb", &Healthcheck::min_disk_gb), field("full", &Healthcheck::full),
                           field("human", &Healthcheck::human));
  }
};

struct Baseline : KvCacheFlags {
  Path model;
  // prompt, prompt_tokens and prompts_dir are independent optionals: the type admits any
  // combination, including none, so code using the record must decide between them itself.
  Opt<Path> prompt;
  Opt<uint32_t> prompt_tokens;
  std::string device;
  // 32 bits wide, whereas Ppl's member of the same name has 64; passing that one into code written
  // for this one would narrow it.
  uint32_t max_tokens = 0;
  std::string prompt_label;
  std::string kv_quant;
  Opt<uint32_t> max_ctx;
  Opt<uint64_t> max_prompt_tokens;
  bool allow_truncate = false;
  Opt<std::string> label;
  bool record = false;
  Opt<std::string> git_sha;
  Opt<Path> prompts_dir;
  Opt<float> yarn_factor;
  Opt<uint32_t> yarn_original_max;

  static constexpr std::string_view kName = "baseline", kDebugName = "Baseline";
  static constexpr auto fields() {
    return std::tuple_cat(
        std::make_tuple(field("model", &Baseline::model), field("prompt", &Baseline::prompt),
                        field("prompt_tokens", &Baseline::prompt_tokens), field("device", &Baseline::device),
                        field("max_tokens", &Baseline::max_tokens),
                        field("prompt_label", &Baseline::prompt_label),
                        field("kv_quant", &Baseline::kv_quant)),
        KvCacheFlags::fields(),
        std::make_tuple(
            field("max_ctx", &Baseline::max_ctx), field("max_prompt_tokens", &Baseline::max_prompt_tokens),
            field("allow_truncate", &Baseline::allow_truncate), field("label", &Baseline::label),
            field("record", &Baseline::record), field("git_sha", &Baseline::git_sha),
            field("prompts_dir", &Baseline::prompts_dir), field("yarn_factor", &Baseline::yarn_factor),
            field("yarn_original_max", &Baseline::yarn_original_max)));
  }
};

struct ProfileList {
  static constexpr std::string_view kName = "list", kDebugName = "List";
  // An empty tuple rather than no fields() at all, so generic code can walk this record like the
  // others and simply visit nothing.
  static constexpr auto fields() { return std::tuple<>(); }
};
using ProfileCmd = std::variant<ProfileList>;

// Covers a two-word command: kName supplies "profile" and the alternative held in cmd supplies
// "list". A further nested command needs its own record and a place in ProfileCmd.
struct Profile {
  ProfileCmd cmd;
  static constexpr std::string_view kName = "profile", kDebugName = "Profile";
  static constexpr auto fields() { return std::make_tuple(field("cmd", &Profile::cmd)); }
  // The matches are taken by mutable reference, so do not assume they are unchanged after a call.
  // The result holds either a complete Profile or the error, not a half-filled record.
  static common::Result<Profile, common::cli::ReadError> read(common::cli::Matches& matches);
};

// An alternative of EvalCmd and not of Cmd, so it is reached through Eval::cmd; visiting the outer
// variant yields an Eval.
struct Ppl {
  Path model;
  Path text_file;
  uint64_t ctx_window = 0;
  uint64_t stride = 0;
  std::string corpus;
  std::string device;
  uint64_t max_tokens = 0;
  Opt<std::string> git_sha;

  static constexpr std::string_view kName = "ppl", kDebugName = "Ppl";
  static constexpr auto fields() {
    return std::make_tuple(field("model", &Ppl::model), field("text_file", &Ppl::text_file),
                           field("ctx_window", &Ppl::ctx_window), field("stride", &Ppl::stride),
                           field("corpus", &Ppl::corpus), field("device", &Ppl::device),
                           field("max_tokens", &Ppl::max_tokens), field("git_sha", &Ppl::git_sha));
  }
};
using EvalCmd = std::variant<Ppl>;

struct Eval {
  EvalCmd cmd;
  static constexpr std::string_view kName = "eval", kDebugName = "Eval";
  // The single entry is the nested variant itself, so code walking the fields must be able to
  // handle a variant of records as well as plain values.
  static constexpr auto fields() { return std::make_tuple(field("cmd", &Eval::cmd)); }
  static common::Result<Eval, common::cli::ReadError> read(common::cli::Matches& matches);
};

struct KvCalibrate {
  Path model;
  std::string recipe;
  Opt<Path> out;
  Opt<Path> prompts;
  Opt<float> mass_threshold;
  uint32_t target_mass_budget_floor = 0;

  // The command name has a hyphen, while the ids in fields() use underscores; the two spellings
  // are separate strings and neither is derived from the other here.
  static constexpr std::string_view kName = "kv-calibrate", kDebugName = "KvCalibrate";
  static constexpr auto fields() {
    return std::make_tuple(field("model", &KvCalibrate::model), field("recipe", &KvCalibrate::recipe),
                           field("out", &KvCalibrate::out), field("prompts", &KvCalibrate::prompts),
                           field("mass_threshold", &KvCalibrate::mass_threshold),
                           field("target_mass_budget_floor", &KvCalibrate::target_mass_budget_floor));
  }
};

// In the order of the help listing.
using Cmd = std::variant<Serve, Chat, Transcribe, Info, MetricsCmd, Healthcheck, Baseline, Profile, Eval,
                         KvCalibrate>;

// A default-constructed Cli already holds a Serve, because a variant starts with its first
// alternative. Finding Serve in cmd therefore proves a choice only after parsing has succeeded.
struct Cli {
  LogLevel log = LogLevel::Info;
  MetricsArg metrics_mode = MetricsArg::Full;
  // Counted in units of 1,048,576 bytes when handed to rotate_logs: 512 gives 536,870,912 bytes,
  // and values from 2^44 up saturate. A 0 there turns deletion off instead of emptying the folder.
  uint64_t log_cap_mb = 0;
  // This and planar_fused_qk end up as plain booleans in their install functions, whereas fused_qk
  // and sparse_attn are passed on as modes because Auto has to be resolved later.
  RotorQjlArg rotor_qjl = RotorQjlArg::Off;
  PlanarFusedQkArg planar_fused_qk = PlanarFusedQkArg::On;
  FusedQkMode fused_qk = FusedQkMode::Auto;
  SparseAttnMode sparse_attn = SparseAttnMode::Auto;
  Cmd cmd;

  // Lists the seven global values and leaves out cmd, which is a variant of records and not the
  // value of a global option. A new global needs an entry here as well as a member.
  static constexpr auto globals() {
    return std::make_tuple(field("log", &Cli::log), field("metrics_mode", &Cli::metrics_mode),
                           field("log_cap_mb", &Cli::log_cap_mb), field("rotor_qjl", &Cli::rotor_qjl),
                           field("planar_fused_qk", &Cli::planar_fused_qk), field("fused_qk", &Cli::fused_qk),
                           field("sparse_attn", &Cli::sparse_attn));
  }
};

// The subcommand's record as the start event logs it ("Serve { model: Some(\"/m\"), ... }").
std::string debug_cmd(const Cmd& cmd);

}  // namespace tessel::cli
