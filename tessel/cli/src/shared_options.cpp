// Option groups that several subcommands declare alike, and the rendered typed defaults.

#include <limits>

#include "common/cli/values.h"
#include "options.h"
#include "tessel/cli/kv_preset.h"

namespace tessel::cli::options {

using common::cli::ArgDef;
using common::cli::ValueType;

// The defaults are kept as text because with_default takes text, so the help and the parser work
// from the same string.
const RenderedDefaults& rendered_defaults() {
  using common::cli::float_text;
  using common::cli::integer_text;
  // A local static is built on the first call, once, even if several threads arrive together. The
  // designated initialisers must follow the order of the fields in the struct, or the code does
  // not compile. A new field left out here does compile and stays an empty string.
  static const RenderedDefaults rendered{
      .log_cap_mb = integer_text(100),
      .ssd_budget_gb = float_text(0.0),
      .step_target_ms = integer_text(500),
      .itl_target_ms = integer_text(50),
      .mm_cache_bytes = integer_text(536870912),
      .session_cache_max_sessions = integer_text(64),
      .min_disk_gb = integer_text(5),
      .baseline_max_tokens = integer_text(32),
      .ppl_ctx_window = integer_text(4096),
      .ppl_stride = integer_text(2048),
      .ppl_max_tokens = integer_text(0),
      .target_mass_budget_floor = integer_text(16),
  };
  return rendered;
}

// The conflicts are declared on one side where that is enough: kv_quant lists none itself, but the
// preset, both cache types and kv_bits each name it. The K and V cache types do not exclude each
// other, so they can be given together. kv_group_size needs kv_bits, which rules out its use with
// a preset as well.
std::vector<ArgDef> kv_cache_options(KvQuantDefault kv_quant_default) {
  using common::cli::custom;
  using common::cli::option;
  // One flag picks both the long help and the default, so the text cannot promise a default that
  // the parser does not have.
  const bool with_default = kv_quant_default == KvQuantDefault::Auto;
  ArgDef kv_quant =
      option("kv_quant", "kv-quant", "KV_QUANT", ValueType::Text,
             "KV cache type of both sides: bf16 (alias none), k8v4, k8v8, planar, ... or auto for the "
             "architecture's default")
          .with_long_help(
              with_default
                  ? "KV cache type of both sides, in its text form: auto (the per-architecture default), "
                    "bf16 (unquantised; alias none), k8v4, k8v8 or planar"
                  : "KV cache type of both sides, in its text form (for example bf16 or its alias none, "
                    "k8v4, k8v8, planar), or auto for the default of the model's architecture. Absent: "
                    "auto");
  if (with_default) kv_quant = std::move(kv_quant).with_default("auto");

  // For kv_bits, 4 gives K 8 bits with group 64 and V 4 bits with the chosen group size; 3.5 gives
  // K 3 bits and V 4, both with the chosen group size.
  return {
      std::move(kv_quant),
      custom(
          "kv_preset", "kv-preset", "NAME",
          [](std::string_view text) -> std::optional<std::string> {
            // The parse serves as a check alone: the resulting preset is dropped, nullopt accepts
            // the text, and a string is the error message for the user.
            auto parsed = parse_kv_preset(text);
            if (parsed.ok()) return std::nullopt;
            return std::move(parsed).error();
          },
          "Named K+V cache preset: auto, fp16, q8, speed, quality, planar, planar3, k_only_planar")
          .with_long_help("Named K+V cache preset that sets the K and V codecs together.\n\n"
                          "auto chooses from the machine's unified memory and the model size estimated from "
                          "its config.json "
                          "(with a fallback when detection fails); the others are fp16, q8, speed, quality, "
                          "planar, planar3 and "
                          "k_only_planar. Cannot be combined with --kv-quant, --cache-type-k, --cache-type-v "
                          "or --kv-bits")
          .conflicting_with({"kv_quant", "cache_type_k", "cache_type_v", "kv_bits"}),
      option("cache_type_k", "cache-type-k", "TAG", ValueType::Text,
             "Cache codec of the K side alone (q8_g128, q4_g64, tq4, planar4, bf16, ...)")
          .with_long_help(
              "Cache codec of the K side alone, as a cache-type tag (for example q8_g128, q4_g64, tq4, "
              "planar4, bf16; `tessel info --list-cache-types` prints the full set). Cannot be "
              "combined with --kv-quant")
          .with_alias("ctk")
          .conflicting_with({"kv_quant"}),
      option("cache_type_v", "cache-type-v", "TAG", ValueType::Text,
             "Cache codec of the V side alone, with the same tags as --cache-type-k")
          .with_long_help("Cache codec of the V side alone, as a cache-type tag with the same tags as "
                          "--cache-type-k. Cannot be combined with --kv-quant")
          .with_alias("ctv")
          .conflicting_with({"kv_quant"}),
      option(
          "kv_bits", "kv-bits", "BITS", ValueType::F32,
          "Bit-width shorthand for the KV cache type (for example 4 or 3.5), resolved with --kv-group-size")
          .with_long_help(
              "Bit-width shorthand for the KV cache type, resolved with --kv-group-size: a whole "
              "number keeps K at 8 bits with group 64 and gives V that many bits with the group size; "
              "a fractional number (such as 3.5) gives K the lower and V the upper whole number of "
              "bits, both with the group size")
          .conflicting_with({"kv_quant", "cache_type_k", "cache_type_v"}),
      option("kv_group_size", "kv-group-size", "N", ValueType::U64,
             "Quantisation group size for --kv-bits (absent: 64)")
          .requiring({"kv_bits"}),
  };
}

// The U32 type alone would admit values up to 4294967295; the maximum stops at 2147483647, so
// 2147483648 is refused while parsing.
ArgDef max_ctx_option(std::string help) {
  // Context lengths travel as signed 32-bit numbers further on; a larger one would wrap.
  return common::cli::option("max_ctx", "max-ctx", "MAX_CTX", ValueType::U32, std::move(help))
      .with_max(static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
}

// The id, long name and variable are fixed here, so subcommands that share the option differ only
// in their help.
ArgDef yarn_factor_option(std::string help, std::string long_help) {
  return common::cli::option("yarn_factor", "yarn-factor", "FLOAT", ValueType::F32, std::move(help))
      .with_long_help(std::move(long_help))
      .with_env("TESSEL_YARN_FACTOR");
}

ArgDef yarn_original_max_option(std::string help, std::string long_help) {
  return common::cli::option("yarn_original_max", "yarn-original-max", "U32", ValueType::U32, std::move(help))
      .with_long_help(std::move(long_help))
      .with_env("TESSEL_YARN_ORIGINAL_MAX");
}

// Any text is accepted here, so a misspelt device name has to be caught by the code that reads the
// value.
ArgDef device_option(std::string help) {
  return common::cli::option("device", "device", "DEVICE", ValueType::Text, std::move(help))
      .with_default("gpu");
}

}  // namespace tessel::cli::options
