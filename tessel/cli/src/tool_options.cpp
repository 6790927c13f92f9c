// The subcommands that work on one model folder without the server (chat, transcribe, info,
// baseline, eval ppl, kv-calibrate) and `profile list`.

#include "options.h"

namespace tessel::cli::options {

using common::cli::ArgDef;
using common::cli::CommandDef;
using common::cli::flag;
using common::cli::option;
using common::cli::ValueType;

namespace {

// Joins two argument lists, head first, and returns the result so that calls can nest:
// chat_command puts model and device first, then the KV cache options, then the context and YaRN
// options. Ids are not compared, so an argument given in both lists would appear twice.
std::vector<ArgDef> with(std::vector<ArgDef> head, std::vector<ArgDef> tail) {
  // The move iterators spare copying the help strings. tail is this function's own object, so
  // nobody sees its emptied elements, and an empty tail leaves head as it was.
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return head;
}

// Shared by chat and info; baseline words its own. The limits are plain text here: by this wording
// a model with max_position_embeddings 2048 gets 2048 and one with 40960 gets 4096. If the limit
// changes where it is applied, this string has to follow.
constexpr const char* kMaxCtxHelp =
    "Maximum context length in tokens of the KV cache, at least 256 (absent: the model's "
    "max_position_embeddings, "
    "at most 4096)";

}  // namespace

// In these definitions the first string of an option is its id and the second its long name on the
// command line, as prompt_tokens and prompt-tokens in baseline_command show. Relations such as
// conflicting_with and required_unless_present use the id, so renaming an id means changing those
// references too.
CommandDef chat_command() {
  return common::cli::command(
      "chat", "Check a model's chat settings; this build holds no conversation (use `tessel serve`)",
      with(with({option("model", "model", "MODEL", ValueType::Path, "").made_required(),
                 device_option("Device to run on: cpu or gpu")},
                kv_cache_options(KvQuantDefault::Auto)),
           {max_ctx_option(kMaxCtxHelp),
            yarn_factor_option(
                "YaRN RoPE scale factor for Qwen3 models whose config.json has no rope_scaling"),
            yarn_original_max_option("Original maximum position embeddings for the YaRN extension")}));
}

// The audio file is positional, the other arguments are named. format and language are plain text
// options: their accepted values stand in the help, not in a value list such as recipe has in
// kv_calibrate_command, so the definition itself turns no spelling away.
CommandDef transcribe_command() {
  CommandDef c = common::cli::command(
      "transcribe", "Transcribe an audio file to text / subtitles (speech-to-text)",
      {common::cli::positional("audio", "AUDIO", ValueType::Path,
                               "Input audio file, in any container the audio decoder reads")
           .made_required(),
       option("model", "model", "PATH", ValueType::Path,
              "Speech-recognition (Whisper) model snapshot folder; the command dispatches on its config.json")
           .with_env("TESSEL_WHISPER_MODEL_PATH")
           .made_required(),
       option("tokenizer", "tokenizer", "PATH", ValueType::Path,
              "Companion tokenizer folder (absent: the model folder)")
           .with_long_help(
               "Companion tokenizer folder: Whisper snapshots carry no tokenizer.json, so this points "
               "at the tokenizer folder of the matching release (for example that of "
               "openai/whisper-large-v3). Absent: the model folder")
           .with_env("TESSEL_WHISPER_TOKENIZER_PATH"),
       option("format", "format", "FORMAT", ValueType::Text, "Output format: txt, json, srt or vtt")
           .with_default("txt"),
       option("language", "language", "LANGUAGE", ValueType::Text,
              "Language code (en, fr, ...), or auto to detect the language")
           .with_default("auto"),
       flag("translate", "translate",
            "Translate into English instead of transcribing in the source language"),
       option("output", "output", "PATH", ValueType::Path,
              "File to write the output to (absent: standard output)"),
       device_option("cpu or gpu")});
  // Opens with the same sentence as the short description, as the other long texts in this file
  // do, so a rewording has to be made in both places.
  c.long_about =
      "Transcribe an audio file to text / subtitles (speech-to-text).\n\n"
      "Arch-dispatched on the snapshot's `config.json` (Whisper today; the dispatch is a seam for future ASR "
      "architectures). The input container is decoded and resampled to 16 kHz mono internally, so any "
      "`.m4a`/`.wav`/`.mp3`/`.flac`/… works directly. Output goes to stdout, or to `--output` when given.";
  return c;
}

// One command covers describing a snapshot, probing it, and printing a table that needs no model.
// Each of the two list flags therefore lifts the requirement on model: `tessel info
// --list-cache-types` is complete as it stands, while plain `tessel info` lacks its model.
CommandDef info_command() {
  // The probe-smoke statuses are something scripts can depend on: 0, 1, 3, 4 and 5 are verdicts,
  // and 2 is left out so that a mistyped option is not taken for one. The numbers are text here
  // and have to match what the command's code returns.
  return common::cli::command(
      "info", "Print arch + quant info for a snapshot, no inference",
      with(
          with(
              {option("model", "model", "MODEL", ValueType::Path, "Model snapshot folder to describe")
                   .with_long_help(
                       "Model snapshot folder to describe. Required unless --list-cache-types or "
                       "--list-kernel-switches is given")
                   .required_unless_present("list_cache_types")
                   .required_unless_present("list_kernel_switches"),
               device_option("cpu or gpu; matters only with --probe-forward or --probe-smoke"),
               flag("probe_forward", "probe-forward",
                    "Load the model, run one forward pass on token id 2 and print the top-1 token and "
                    "largest logit")
                   .with_long_help(
                       "Load the model and run one forward pass on the single token id 2 (the BOS "
                       "token of the Gemma models), then print the top-1 token and the largest logit"),
               flag(
                   "probe_smoke", "probe-smoke",
                   "Run the 8-token smoke probe and classify the snapshot; the exit status tells the verdict")
                   .with_long_help(
                       "Run the 8-token smoke probe and classify the snapshot; the exit status tells "
                       "the verdict:\n"
                       "  0  ok: the output is coherent\n"
                       "  1  broken: a punctuation loop or NaN output\n"
                       "  3  load failure: a supported architecture failed to load\n"
                       "  4  inconclusive: too few steps\n"
                       "  5  unsupported: the architecture is not handled\n"
                       "Status 2 stays with usage errors")},
              kv_cache_options(KvQuantDefault::Auto)),
          {flag("list_cache_types", "list-cache-types",
                "Print the full table of KV cache codecs and exit; no model is loaded and --model is not "
                "required"),
           flag("list_kernel_switches", "list-kernel-switches",
                "Print every kernel switch with its value in this process and exit; no model is loaded")
               .with_long_help(
                   "Print every kernel switch (attention, KV-codec and product kernels) with its value in "
                   "this process, the environment variable and option that set it, what it chooses and the "
                   "cache types it gates, and exit; no model is loaded and --model is not required"),
           max_ctx_option(kMaxCtxHelp)}));
}

// prompt and prompt_tokens are two ways to name one input, and each declares the conflict with the
// other. Neither is required, since a run without both falls back to baseline_prompt.txt. For
// prompt_tokens 8192 the rule gives 8192/1024 = 8, hence longctx_8k.json. The U32 type alone would
// admit 0 or 1000, so the multiple-of-1024 rule has to be kept where the value is read.
CommandDef baseline_command() {
  // Numeric defaults come from rendered_defaults as text, the form with_default takes, so the
  // token count is not written a second time here.
  const RenderedDefaults& d = rendered_defaults();
  // On the GPU a too-long prompt has three outcomes. Take 70000 tokens: --max-prompt-tokens 1000
  // cuts it to 1000, --allow-truncate alone cuts it to the built-in cap of 65536, and with neither
  // the run fails. On the CPU it is cut to the cap even without these options.
  CommandDef c = common::cli::command(
      "baseline", "Record performance baseline for a model snapshot",
      with(
          with(
              {option("model", "model", "MODEL", ValueType::Path, "Model snapshot directory to measure")
                   .made_required(),
               option("prompt", "prompt", "PROMPT", ValueType::Path,
                      "Prompt file (absent: baseline_prompt.txt of the prompts directory; see --prompts-dir)")
                   .conflicting_with({"prompt_tokens"}),
               option("prompt_tokens", "prompt-tokens", "N", ValueType::U32,
                      "Use the canonical bench prompt longctx_<N/1024>k.json instead of --prompt")
                   .with_long_help("Uses the canonical bench prompt longctx_<N/1024>k.json from the prompts "
                                   "directory instead of the prompt file (4096 selects longctx_4k.json; see "
                                   "--prompts-dir). N must be a positive multiple of 1024")
                   .conflicting_with({"prompt"}),
               device_option("cpu or gpu"),
               option("max_tokens", "max-tokens", "MAX_TOKENS", ValueType::U32,
                      "Number of tokens to generate")
                   .with_alias("gen-tokens")
                   .with_default(d.baseline_max_tokens),
               option("prompt_label", "prompt-label", "PROMPT_LABEL", ValueType::Text,
                      "Short label for the prompt column of baseline.csv (empty: the prompt's file name)")
                   .with_default("")},
              kv_cache_options(KvQuantDefault::Auto)),
          {max_ctx_option(
               "Maximum context length in tokens of the KV cache, at least 256 (absent: the model's "
               "max_position_embeddings, capped at 4096)")
               .with_alias("ctx-max"),
           option("max_prompt_tokens", "max-prompt-tokens", "N", ValueType::U64,
                  "Truncate the tokenized prompt to at most N tokens (absent: the built-in cap of 65536)")
               .with_long_help(
                   "Truncates the tokenized prompt to at most N tokens; without it the built-in cap "
                   "of 65536 applies. Giving it explicitly opts into truncation on the GPU. At least 1"),
           flag(
               "allow_truncate", "allow-truncate",
               "On the GPU, truncate a too-long prompt to the default cap instead of failing (the CPU always "
               "truncates; no effect with --max-prompt-tokens)"),
           option("label", "label", "LABEL", ValueType::Text,
                  "Free-form label for the notes column of the metrics record (groups runs under a campaign "
                  "name)"),
           flag("record", "record",
                "At the end of the run, write one run record to <TESSEL_HOME>/metrics/buffer/pending/ and "
                "ingest it "
                "into runs.db"),
           option(
               "git_sha", "git-sha", "SHA", ValueType::Text,
               "Commit id recorded as provenance on the emitted metrics row (only meaningful with --record); "
               "never derived or guessed"),
           option("prompts_dir", "prompts-dir", "PATH", ValueType::Path,
                  "Root directory searched for the canonical bench prompt files (longctx_<N>k.json)")
               .with_long_help(
                   "Root directory searched for the canonical bench prompt files (longctx_<N>k.json). "
                   "When unset, the run walks up from the working directory to the first prompts/ "
                   "subdirectory that holds longctx_4k.json, else uses the prompts/ folder installed beside "
                   "the tessel binary, else prompts/ relative to the working directory. This option "
                   "overrides all three")
               .with_env("TESSEL_PROMPTS_DIR"),
           yarn_factor_option(
               "YaRN RoPE scale factor for Qwen3 models whose config.json has no rope_scaling. "
               "Advanced / long-context use (TESSEL_YARN_FACTOR)"),
           yarn_original_max_option(
               "The model's context size before YaRN extension (TESSEL_YARN_ORIGINAL_MAX)")}));
  c.long_about =
      "Record performance baseline for a model snapshot.\n\n"
      "Measures load time, time-to-first-token, tokens/sec, and peak RSS. Appends one row to "
      "metrics/baseline.csv "
      "and one JSONL record to metrics/<run-id>.jsonl. Prints a one-line summary to stdout.";
  return c;
}

// A group with a single subcommand, so the full call is `tessel profile list`. A further profile
// action would be another entry in the braced list.
CommandDef profile_command() {
  return common::cli::command_group(
      "profile", "Manage named server profiles in `<TESSEL_HOME>/profiles.toml`",
      {common::cli::command("list", "List the names of all defined profiles, one per line")});
}

// Windows overlap when stride is smaller than ctx_window: with a window of 512 and a stride of 256
// they start at tokens 0, 256 and 512, and neighbours share 256 tokens. A stride equal to the
// window gives no overlap.
CommandDef eval_command() {
  const RenderedDefaults& d = rendered_defaults();
  // A max_tokens of 0 stands for the whole corpus, not for no tokens. git_sha is of use only
  // together with a corpus name, because without one there is no metrics row to carry it.
  CommandDef ppl = common::cli::command(
      "ppl", "Compute perplexity over a text corpus using sliding-window NLL",
      {option("model", "model", "MODEL", ValueType::Path, "Model snapshot directory (MLX format)")
           .made_required(),
       option("text_file", "text-file", "PATH", ValueType::Path, "Corpus text file, raw UTF-8")
           .made_required(),
       option("ctx_window", "ctx-window", "CTX_WINDOW", ValueType::U64,
              "Number of tokens forwarded per window")
           .with_default(d.ppl_ctx_window),
       option("stride", "stride", "STRIDE", ValueType::U64,
              "Distance in tokens between the starts of consecutive windows")
           .with_default(d.ppl_stride),
       option("corpus", "corpus", "CORPUS", ValueType::Text,
              "Corpus identifier (wikitext-2 is the one the harness knows); empty: no metrics row is written")
           .with_default(""),
       device_option("cpu or gpu"),
       option("max_tokens", "max-tokens", "MAX_TOKENS", ValueType::U64,
              "Cap on the corpus tokens fed to the scorer; 0 means the whole corpus")
           .with_default(d.ppl_max_tokens),
       option("git_sha", "git-sha", "SHA", ValueType::Text,
              "Commit id recorded as provenance on the emitted metrics row; never derived or guessed")});
  // Has to be set before ppl goes into the group below, because the braced list there copies it; a
  // later change would reach the local object alone.
  ppl.long_about =
      "Compute perplexity over a text corpus using sliding-window NLL.\n\n"
      "Loads the model, tokenizes the text file and runs the native perplexity scorer (Qwen3-family models "
      "only). "
      "Prints one JSON line to stdout with the keys \"ppl\", \"mean_nll\", \"scored_tokens\" and "
      "\"windows\". When "
      "--corpus is non-empty (for example wikitext-2), also ingests one run record into "
      "`<TESSEL_HOME>/metrics/runs.db` under the op \"ppl_wikitext2\".";
  return common::cli::command_group("eval", "— offline evaluation harness (currently only `ppl`)", {ppl});
}

// Has no device option, unlike the other commands here that take a model, because the pass runs on
// the CPU. The recipe decides which file is written: head_budgets.json for the head-budget
// recipes, kv_calib.json for the turbo ones. The definition does not tie prompts, mass_threshold
// or the budget floor to a recipe, so giving them with turbo3 is not refused here.
CommandDef kv_calibrate_command() {
  const RenderedDefaults& d = rendered_defaults();
  std::vector<common::cli::PossibleValue> recipes;
  // recipe is a choice over these names, and its default turbo3 has to stay among them. The
  // recipes are explained in the long text at the end of this function, so a new name needs an
  // entry there as well.
  for (const char* name : {"turbo2", "turbo2_tcq", "turbo3", "turbo3_tcq", "turbo4", "head_budget",
                           "softmax_mass", "k_norm_proxy"})
    recipes.push_back({name, ""});
  // mass_threshold has no with_default: the 0.95 stands in its help text and has to match the code
  // that applies it. The floor works as a lower bound: if one key alone reaches the mass
  // threshold, the budget would be 1, and a floor of 8 raises it to 8. recipes is moved from in
  // this call, so it must not be read afterwards.
  CommandDef c = common::cli::command(
      "kv-calibrate",
      "CPU-only KV calibration pass: computes top-K high-precision indices per KV head from weight L2 norms "
      "and "
      "writes `kv_calib.json`",
      {common::cli::positional("model", "MODEL", ValueType::Path,
                               "Model snapshot directory holding config.json and the safetensors weights")
           .made_required(),
       common::cli::choice("recipe", "recipe", "RECIPE", std::move(recipes),
                           "Calibration recipe; controls the outlier ratio and the internal codec variant")
           .with_default("turbo3"),
       option("out", "out", "PATH", ValueType::Path,
              "Output path of kv_calib.json, or of head_budgets.json for the head-budget recipes (absent: "
              "the model "
              "directory)"),
       option("prompts", "prompts", "PATH", ValueType::Path,
              "Calibration prompt file (JSON) of the head-budget recipes")
           .with_long_help("Calibration prompt file (JSON), used by the head-budget recipes only. Absent: "
                           "prompts/calibration_long_context.json (softmax_mass), or "
                           "prompts/calibration_default.json when that file is missing, from the nearest prompts/ "
                           "folder above the working directory, else the model directory, else the prompts/ "
                           "folder installed beside the tessel binary"),
       option("mass_threshold", "mass-threshold", "FLOAT", ValueType::F32,
              "Target cumulative softmax-mass coverage of the head-budget recipes, in [0.50, 1.00] (absent: "
              "0.95)"),
       option("target_mass_budget_floor", "target-mass-budget-floor", "U32", ValueType::U32,
              "Minimum budget per (layer, head) of the head-budget recipes, so that a distribution "
              "concentrated on "
              "one key does not yield a one-slot budget")
           .with_default(d.target_mass_budget_floor)});
  // Adjacent literals are joined with no separator, so each table row needs its own newline
  // escape, and the columns are aligned by spaces inside the strings. Characters such as ² and ᵀ
  // require the source to stay UTF-8.
  c.long_about =
      "CPU-only KV calibration pass: computes top-K high-precision indices per KV head from weight L2 norms "
      "and "
      "writes `kv_calib.json`.\n\n"
      "Needs no MLX or Metal context, so it may run while `tessel serve` is active. The output path defaults "
      "to "
      "`<model>/kv_calib.json`.\n\n"
      "Recipes:\n"
      "  turbo2        about 25% of the dimensions kept at high precision (turboquant25)\n"
      "  turbo2_tcq    the turbo2 ratio with the TCQ codec\n"
      "  turbo3        about 50% of the dimensions kept at high precision (turboquant35; the default)\n"
      "  turbo3_tcq    the turbo3 ratio with the TCQ codec\n"
      "  turbo4        the turbo3 ratio (turboquant35)\n"
      "  head_budget   per-layer, per-head sparse-attention budgets from a K-norm² proxy (legacy, superseded "
      "by "
      "softmax_mass); writes head_budgets.json\n"
      "  softmax_mass  true softmax-mass calibration: Q·Kᵀ, softmax, cumulative-mass top-K per (layer, head) "
      "over "
      "a long-context prompt set; writes head_budgets.json (schema version 2)\n"
      "  k_norm_proxy  explicit alias of the legacy K-norm² proxy recipe, recorded with schema version 2";
  return c;
}

}  // namespace tessel::cli::options
