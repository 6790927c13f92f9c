/*
 * Checks how the parsed serve options become the final settings, by passing tessel::cli::Serve
 * values to assemble_serve_config and reading back either a ServeSettings or an error. Profiles
 * come from TOML text held in memory, handed over through the load_profiles callback, and models
 * are temporary folders. Refusals are checked by exit status and message. Log captures are opened
 * before the call under test, because some outcomes, such as a warning or the device really used,
 * are checked only in the log.
 */
#include "tessel/cli/commands/serve_config.h"

#include <gtest/gtest.h>

#include "tessel/mlx/memory.h"

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace {

using common::LogLevel;
using tessel::cli::KvPresetArg;
using tessel::commands::ProfilesFile;
using tessel::commands::ServeConfigSources;
using tessel::commands::ServeSettings;
using Kind = tessel::kv_quant::KvQuant::Kind;

// GoogleTest builds a new fixture for each test, so each one gets its own model folder. That
// folder holds config.json alone: if assembly came to need weights or a tokenizer, every test that
// expects success from with_model() would fail.
class ServeConfig : public testing::Test {
 protected:
  ServeConfig() { model.write("config.json", R"({"architectures":["Qwen3ForCausalLM"],"head_dim":128})"); }

  // The loader captures the text by value, so it stays usable after the caller's string is gone.
  // The path is only a label for the parsed text; it shows up again in the unknown-profile message
  // below.
  ServeConfigSources profiles(const std::string& toml) const {
    ServeConfigSources sources;
    sources.load_profiles = [toml] { return ProfilesFile::parse(toml, "/h/profiles.toml"); };
    return sources;
  }

  tessel::cli::Serve with_model() const {
    tessel::cli::Serve serve;
    serve.model = model.path();
    return serve;
  }

  testkit::TempDir model;
};

TEST_F(ServeConfig, DefaultsWithOnlyAModel) {
  auto got = tessel::commands::assemble_serve_config(with_model());
  // The streamed report is evaluated only when the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(got.ok()) << got.error().report();
  const ServeSettings& s = got.value();
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.device_text, "gpu");
  EXPECT_EQ(s.device, tessel::commands::Device::Gpu);
  // The text keeps what was asked for, while kv_quant holds the type chosen for it: "auto" becomes
  // K8V8 for this config.json.
  EXPECT_EQ(s.kv_quant_text, "auto");
  EXPECT_EQ(s.kv_quant->kind(), Kind::K8V8);
  EXPECT_EQ(s.prompt_cache_slots, 4u);
  EXPECT_EQ(s.max_timeout_secs, 600u);
  EXPECT_EQ(s.max_loaded_models, 1u);
  EXPECT_EQ(s.max_queue_depth, 64u);
  // One false result proves all five are unset, though a failure does not say which one was set.
  EXPECT_FALSE(s.max_ctx || s.max_tokens_cap || s.default_temperature || s.idle_timeout_secs || s.profile);
  EXPECT_EQ(s.keep_alive, tessel::server::KeepAlivePolicy::idle(900));
}

// Three layers show in the values: port 7659 beats the profile's 9000, host comes from the profile
// because the command line leaves it out, and max_loaded_models, named by neither, keeps its
// default of 1.
TEST_F(ServeConfig, CommandLineThenProfileThenDefault) {
  auto serve = with_model();
  serve.profile = "small";
  serve.port = 7659;
  serve.max_queue_depth = 3;
  common::LogCapture log;
  auto got = tessel::commands::assemble_serve_config(
      serve,
      profiles("[profile.small]\nport = 9000\nhost = \"0.0.0.0\"\ndevice = \"cpu\"\nmax_queue_depth = 5\n"
               "idle_timeout_secs = 90\nmax_tokens_cap = 100\n"));
  ASSERT_TRUE(got.ok()) << got.error().report();
  const ServeSettings& s = got.value();
  EXPECT_EQ(s.port, 7659);
  EXPECT_EQ(s.max_queue_depth, 3u);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.device, tessel::commands::Device::Cpu);
  // The profile gives the number 90 but the setting is text, the form that also carries units such
  // as "90m" on the command line. The keep-alive policy is derived from it.
  EXPECT_EQ(s.idle_timeout_secs, "90");
  EXPECT_EQ(s.keep_alive, tessel::server::KeepAlivePolicy::idle(90));
  EXPECT_EQ(s.max_tokens_cap, 100u);
  EXPECT_EQ(s.max_loaded_models, 1u);
  auto merged = log.find("resolved serve config from profile (CLI flags override)");
  ASSERT_EQ(merged.size(), 1u);
  // The record carries the merged value, not the profile's 9000.
  EXPECT_EQ(*merged[0].field("port"), "7659");
  EXPECT_EQ(*merged[0].field("device"), "cpu");

  auto unknown = serve;
  unknown.profile = "large";
  // A profile table with no keys still counts as known, so "small" is listed.
  auto missing = tessel::commands::assemble_serve_config(unknown, profiles("[profile.small]\n"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain()[0],
            "profile 'large' not found in /h/profiles.toml; known profiles: [small]");

  // A profile naming a model, with --registry on the command line.
  tessel::cli::Serve registry;
  registry.registry = "/r.json";
  registry.profile = "small";
  // Neither source conflicts by itself, so the exclusion has to be checked after the profile is
  // merged in.
  auto both =
      tessel::commands::assemble_serve_config(registry, profiles("[profile.small]\nmodel = \"/m\"\n"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().chain()[0], "--model and --registry are mutually exclusive");
}

TEST_F(ServeConfig, OptionChecksRefuseBeforeAnythingIsResolved) {
  using Change = void (*)(tessel::cli::Serve&);
  // Lambdas without captures convert to this pointer type; one that captured a variable would not
  // compile in the table.
  struct Case {
    Change change;
    const char* error;  // empty: accepted
  };
  // Limits are tested from both sides where it matters: 2.0 passes and 2.01 fails. NaN needs its
  // own case because it compares false against both bounds, so a plain "below or above" test would
  // let it through.
  const Case cases[] = {
      {[](auto& s) { s.default_temperature = 2.0f; }, ""},
      {[](auto& s) { s.default_temperature = 2.01f; },
       "--default-temperature must be in [0.0, 2.0], got 2.01"},
      {[](auto& s) { s.default_temperature = std::nanf(""); },
       "--default-temperature must be in [0.0, 2.0], got NaN"},
      {[](auto& s) { s.kv_ssd_cache_gb = -1; }, "--kv-ssd-cache-gb must be >= 0 (0 = tier off), got -1"},
      {[](auto& s) { s.project = "p"; },
       "--project requires --kv-ssd-cache-gb > 0 (the SSD tier must be enabled)"},
      {[](auto& s) { s.kv_ssd_global_gb = -0.5; },
       "--kv-ssd-global-gb must be >= 0 (0 = no global ceiling), got -0.5"},
      {[](auto& s) { s.prompt_cache_ram_gb = -0.0; }, ""},
      {[](auto& s) { s.prompt_cache_ram_gb = -1; },
       "--prompt-cache-ram-gb must be a finite non-negative number, got -1"},
      {[](auto& s) { s.metal_cache_limit_gb = 0; }, ""},
      {[](auto& s) { s.metal_cache_limit_gb = INFINITY; },
       "--metal-cache-limit-gb must be a finite non-negative number (0 = uncapped), got inf"},
      {[](auto& s) {
         s.paged_kv = true;
         s.cache_type_k = "ROT_K8";
       },
       "--paged-kv is incompatible with --cache-type-k ROT_K8 (rot_k* not paged-compatible)"},
      {[](auto& s) {
         s.paged_kv = true;
         s.paged_kv_page_tokens = 0;
       },
       "--paged-kv-page-tokens must be a positive integer, got 0"},
      {[](auto& s) {
         s.paged_kv = true;
         s.kv_quant = "bf16";
       },
       "--paged-kv requires K8V4 / K8V8 / Planar; got unquantised (bf16/fp16)"},
      // A quantized type the pages cannot hold would run unpaged, the flag ignored.
      {[](auto& s) {
         s.paged_kv = true;
         s.kv_quant = "tsym3";
       },
       "--paged-kv requires K8V4 / K8V8 / Planar; got tsym3 (not paged-compatible)"},
      {[](auto& s) {
         // Here the rotated type arrives through the whole-cache option instead of the K-side one,
         // and a different check refuses it with its own wording.
         s.paged_kv = true;
         s.kv_quant = "rot_k_v4g64";
       },
       "--paged-kv requires K8V4 / K8V8 / Planar; got rot_k_v4g64 (not paged-compatible)"},
      {[](auto& s) {
         s.paged_kv = true;
         s.kv_quant = "k8v4";
       },
       ""},
      {[](auto& s) {
         s.paged_kv = true;
         s.kv_quant = "planar3";
       },
       ""},
      {[](auto& s) { s.image_max_tokens = 0; }, "--image-max-tokens must be > 0"},
      {[](auto& s) { s.max_ctx = 255; }, "--max-ctx must be >= 256, got 255"},
      {[](auto& s) { s.idle_timeout_secs = "5d"; }, "--idle-timeout-secs '5d': "},
      {[](auto& s) { s.idle_timeout_secs = "90m"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh value for each case keeps one change from leaking into the next.
    auto serve = with_model();
    c.change(serve);
    auto got = tessel::commands::assemble_serve_config(serve);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got.ok()) << got.error().report();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().status(), 1);
    // Only the start of the message is compared: the '5d' case stops at the colon, leaving the
    // parser's reason free to change.
    EXPECT_EQ(got.error().chain()[0].rfind(c.error, 0), 0u) << got.error().chain()[0];
  }

  auto ssd = with_model();
  // A cache size of 5 over a global ceiling of 2 is accepted with a warning, not refused.
  ssd.kv_ssd_cache_gb = 5;
  ssd.kv_ssd_global_gb = 2;
  common::LogCapture log;
  ASSERT_TRUE(tessel::commands::assemble_serve_config(ssd).ok());
  EXPECT_EQ(*log.find("SSD prompt-cache tier requested")[0].field("project"), "(model_id)");
  EXPECT_TRUE(log.contains(LogLevel::Warn, "--kv-ssd-cache-gb exceeds --kv-ssd-global-gb"));
}

TEST_F(ServeConfig, RegistryModeCacheTypes) {
  tessel::cli::Serve serve;  // neither a model nor a registry: the empty registry
  auto empty = tessel::commands::assemble_serve_config(serve);
  ASSERT_TRUE(empty.ok()) << empty.error().report();
  EXPECT_FALSE(empty->kv_quant.has_value()) << "auto: each model takes its own default";

  // Leaving the type unset defers the choice to each model, but asking for the automatic preset
  // needs a config.json at once, so it is refused.
  auto automatic = serve;
  automatic.registry = "/r.json";
  automatic.kv_preset = KvPresetArg::automatic();
  auto refused = tessel::commands::assemble_serve_config(automatic);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status(), 78);
  EXPECT_EQ(
      refused.error().report(),
      "error: --kv-preset auto requires --model (auto-selection needs config.json to estimate model size)\n");

  // No registry is set here either; the missing model is enough to refuse a per-side type.
  auto per_side = serve;
  per_side.cache_type_k = "q8_g64";
  auto sides = tessel::commands::assemble_serve_config(per_side);
  ASSERT_FALSE(sides.ok());
  EXPECT_EQ(sides.error().status(), 78);
  EXPECT_EQ(sides.error().report(),
            "error: --cache-type-k/--cache-type-v requires --model (not --registry)\n"
            "see docs/KV_CACHE.md for supported codecs and combinations\n");

  // The copy still carries the K-side type refused just above, so acceptance shows that an
  // explicit preset takes precedence.
  auto preset = per_side;
  preset.kv_preset = KvPresetArg::of(Kind::K8V8);
  auto accepted = tessel::commands::assemble_serve_config(preset);
  ASSERT_TRUE(accepted.ok()) << accepted.error().report();
  EXPECT_EQ(accepted->kv_quant->kind(), Kind::K8V8);

  // Both numbers land on the V side: 4 bits in groups of 32 give v4g32, while K stays at k8g64.
  auto bits = serve;
  bits.kv_bits = 4;
  bits.kv_group_size = 32;
  EXPECT_EQ(tessel::commands::assemble_serve_config(bits).value().kv_quant->fmt(), "mixed_k8g64_v4g32");

  // Without a model the automatic type stays empty, and the paging check treats that as
  // unquantised.
  auto paged = serve;
  paged.paged_kv = true;
  EXPECT_EQ(tessel::commands::assemble_serve_config(paged).error().chain()[0],
            "--paged-kv requires K8V4 / K8V8 / Planar; got unquantised (bf16/fp16)");
}

TEST_F(ServeConfig, ModelModePresetIsCheckedAgainstTheArchitecture) {
  auto serve = with_model();
  serve.kv_preset = KvPresetArg::of(Kind::Planar);
  common::LogCapture log;
  auto got = tessel::commands::assemble_serve_config(serve);
  ASSERT_TRUE(got.ok()) << got.error().report();
  EXPECT_EQ(got->kv_quant->kind(), Kind::Planar);
  EXPECT_TRUE(log.contains(LogLevel::Info, "--kv-preset resolved"));
  const auto resolved = log.find("tessel serve: resolved device");
  ASSERT_EQ(resolved.size(), 1u);
  // A missing field comes back as a null pointer, so this must stop the test before the
  // dereference below.
  ASSERT_NE(resolved[0].field("runs_on"), nullptr);
  const auto gpu = tessel::mlx::memory::metal_is_available();
  // "cpu" is expected only when the query succeeds and reports no Metal; a failed query expects
  // "gpu".
  EXPECT_EQ(*resolved[0].field("runs_on"), gpu.ok() && !*gpu ? "cpu" : "gpu")
      << "a runtime without a GPU runs \"gpu\" on the CPU, and the log says so";

  testkit::TempDir moe;
  moe.write("config.json", R"({"architectures":["Qwen3_5MoeForConditionalGeneration"],"head_dim":128})");
  // Both the folder and the preset change here, since the refusal concerns a 3-bit K side on this
  // model family.
  auto speed = serve;
  speed.model = moe.path();
  speed.kv_preset = KvPresetArg::of(Kind::TurboSym3);
  auto refused = tessel::commands::assemble_serve_config(speed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status(), 78);
  EXPECT_EQ(refused.error().report().rfind("error: K-side 3-bit on Qwen MoE is PPL-disaster", 0), 0u);

  // The preset cannot be checked without the model's config.json, so a missing folder fails in the
  // loading step, and only that step's prefix is compared.
  auto missing = serve;
  missing.model = moe.path() / "nothing-here";
  auto no_config = tessel::commands::assemble_serve_config(missing);
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error().chain()[0].rfind("load_config: ", 0), 0u);
}

}  // namespace
