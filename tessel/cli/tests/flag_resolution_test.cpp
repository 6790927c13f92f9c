/*
 * Checks how command-line text becomes settled choices: a device, one cache type for K and V, and
 * a claim file that stops two processes from using the GPU for the same port. The order runs from
 * bare parsers, through resolve_kv_quant on a config built from JSON, to resolve_model_flags,
 * which reads a model folder and joins the two. Refusals are part of the contract, so the tests
 * pin message text and exit status together: 78 for a rejected cache type, 1 for a bad flag or
 * unreadable file, 11 for a claim held elsewhere.
 */
#include "tessel/cli/commands/flag_resolution.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace {

using common::LogLevel;
using tessel::commands::CacheTypeSpec;
using tessel::commands::CommandError;
using tessel::commands::Device;
using tessel::commands::KvQuant;
using Kind = KvQuant::Kind;

// ADD_FAILURE records the problem without returning, which a function with a return value needs,
// as the ASSERT macros work only in void functions. value() presumes success, so callers must pass
// JSON that parses.
tessel::loader::ModelConfig config(const std::string& json) {
  auto parsed = tessel::loader::parse_config(json, "config.json");
  if (!parsed.ok()) ADD_FAILURE() << parsed.error().display();
  return std::move(parsed).value();
}

// A text model with the given architecture and head size.
std::string model_json(const std::string& arch, int head_dim = 128) {
  // 1024 / 8 gives 128, the same as the default head_dim. A case that passes 64 or 96 therefore
  // also shows that the declared head_dim wins over the quotient, since the refusals quote the
  // passed number.
  return R"({"architectures":[")" + arch + R"("],"hidden_size":1024,"num_attention_heads":8,"head_dim":)" +
         std::to_string(head_dim) + "}";
}

// A null pointer stands for a flag that was not given. It has to become nullopt first, because
// building a std::string from null is undefined. Two nulls give an empty spec, meaning no per-side
// choice at all.
CacheTypeSpec spec(const char* k, const char* v) {
  auto built = tessel::commands::build_cache_type_spec(k ? std::optional<std::string>(k) : std::nullopt,
                                                       v ? std::optional<std::string>(v) : std::nullopt);
  if (!built.ok()) ADD_FAILURE() << built.error();
  return built.value();
}

// Closes the refusals that come from per-side tags or the architecture rule. Expected texts that
// stop before it pin only the start of the report.
const std::string kHint = "see docs/KV_CACHE.md for supported codecs and combinations\n";

TEST(FlagParsers, DeviceCacheTypeAndSides) {
  EXPECT_EQ(tessel::commands::parse_device("cpu").value(), Device::Cpu);
  EXPECT_EQ(tessel::commands::parse_device("gpu").value(), Device::Gpu);
  EXPECT_EQ(tessel::commands::parse_device("CPU").error(), "--device must be 'cpu' or 'gpu', got 'CPU'");

  // "auto" parses successfully to an empty optional, which is different from an error: it names no
  // type.
  EXPECT_EQ(tessel::commands::parse_kv_quant("auto").value(), std::nullopt);
  // Read the canonical text as K in 8 bits with groups of 64, then V in 4 bits with groups of 64.
  EXPECT_EQ(tessel::commands::parse_kv_quant("mixed").value()->fmt(), "mixed_k8g64_v4g64");
  EXPECT_EQ(tessel::commands::parse_kv_quant("k8v4").value()->kind(), Kind::K8V4);
  EXPECT_EQ(tessel::commands::parse_kv_quant("bogus").error().rfind("--kv-quant: unknown KvQuant 'bogus'", 0),
            0u);

  EXPECT_FALSE(spec(nullptr, nullptr).has_value());
  const auto v_only = spec(nullptr, "q4_g64");
  ASSERT_TRUE(v_only);
  // The side left out is held as the tag "auto" here; a real codec replaces it later, in
  // resolve_kv_quant.
  EXPECT_EQ(v_only->first.tag(), "auto");
  EXPECT_EQ(v_only->second.tag(), "q4_g64");
  auto bad = tessel::commands::build_cache_type_spec(std::string("nope"), std::string("alsonope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("'nope'"), std::string::npos) << "K is parsed first";
}

// Whole and fractional bits follow different rules. With whole bits, V takes the bits and the
// group size while K stays at 8 bits in groups of 64, so 4 with 32 gives k8g64 and v4g32; 8 with
// 128 is the exception and yields the k8v8 preset. With a fraction, K takes the floor, V the
// ceiling and both take the group size, so 3.2 with 32 gives k3g32 and v4g32.
TEST(FlagParsers, KvBits) {
  struct Case {
    float bits;
    std::optional<uint64_t> group;
    const char* result;  // canonical text, or the error
  };
  // The group size defaults to 64 when absent, and zero is refused on both routes. 300 is reported
  // as 255 because the number is clamped to eight bits before it is quoted. A whole 2 is in the
  // allowed set, yet 2.5 fails since the fractional route has a narrower set without 2. 6.5 fails
  // on its ceiling, 7.
  const Case cases[] = {
      {8, 128, "k8v8"},
      {8, std::nullopt, "mixed_k8g64_v8g64"},
      {4, 32, "mixed_k8g64_v4g32"},
      {7, std::nullopt,
       "--kv-bits must be one of {2, 3, 4, 5, 6, 8}, got 7 (bits outside this set are not supported by the "
       "MLX "
       "affine quantizer)"},
      {300, std::nullopt,
       "--kv-bits must be one of {2, 3, 4, 5, 6, 8}, got 255 (bits outside this set are not "
       "supported by the MLX affine quantizer)"},
      {4, 0, "--kv-group-size must be > 0, got 0"},
      {3.5f, std::nullopt, "mixed_k3g64_v4g64"},
      {3.2f, 32, "mixed_k3g32_v4g32"},
      {3.5f, 0, "--kv-group-size must be > 0, got 0"},
      {2.5f, std::nullopt,
       "--kv-bits 2.5: K floor=2 is not a supported MLX affine bit-width; supported set is {3, 4, 5, 6, 8}"},
      {6.5f, std::nullopt,
       "--kv-bits 6.5: V ceil=7 is not a supported MLX affine bit-width; supported set is {3, 4, 5, 6, 8}"},
  };
  for (const auto& c : cases) {
    auto got = tessel::commands::parse_kv_bits(c.bits, c.group);
    // One column serves both outcomes: a success is compared by its canonical text and a failure
    // by its whole message, so a case that ends the wrong way cannot match.
    EXPECT_EQ(got.ok() ? got.value().fmt() : got.error(), c.result) << c.bits;
  }
}

TEST(ResolveKvQuant, RoutesAndTheirRefusals) {
  struct Case {
    std::string arch;
    int head_dim;
    std::optional<KvQuant> explicit_type;
    CacheTypeSpec sides;
    std::string expected;  // canonical text, or the whole standard-error text of a refusal
    // Null marks a case that must resolve; the loop below branches on it.
    const char* event;     // the ERROR event of a refusal
  };
  // This family refuses K below 8 bits by either route: the TurboSym4 preset and the tag q4_g64
  // both bring 4 bits and get the same message.
  const std::string moe = "Qwen3_5MoeForConditionalGeneration";
  // A group must divide head_dim: 64 is not a multiple of 128 and is refused, while groups of 64
  // fit. When only V is tagged, K is filled in as q8_g128 from the k8v8 default, so q4_g64
  // resolves to mixed_k8g128_v4g64. If the completed pair equals a preset, the preset's name comes
  // back, as with tq4 on V giving k8v4. Layout refusals of an explicit type use another log event
  // than those of per-side tags.
  const Case cases[] = {
      // Defaults, unvalidated; a missing architecture gives "(empty)" and k8v8.
      {"Qwen3ForCausalLM", 128, std::nullopt, std::nullopt, "k8v8", nullptr},
      {"Gemma3ForConditionalGeneration", 128, std::nullopt, std::nullopt, "planar", nullptr},
      // An explicit type is checked against the architecture.
      {"Qwen3ForCausalLM", 128, tessel::commands::kMixedDefault, std::nullopt, "mixed_k8g64_v4g64", nullptr},
      {moe, 128, KvQuant(Kind::TurboSym4), std::nullopt,
       "error: Qwen MoE family requires K-side bits >= 8 (PPL disaster on K<8); got K-bits=4. Try '--ctk "
       "q8_g128' "
       "or '--ctk q8_g64' or use '--kv-quant k8v8' preset.\n" +
           kHint,
       "kv-quant preset rejected by arch invariant"},
      // An explicit mixed type is held to the same layout rules as per-side tags, and to sides of
      // 2 to 8 bits: otherwise the server would start and fail every request.
      {"Qwen3ForCausalLM", 64, KvQuant::mixed(4, 4, 128, 128), std::nullopt,
       "error: head_dim=64 not divisible by group_size=128 (affine codec invariant)",
       "kv-quant preset does not fit the model's head_dim"},
      {"Qwen3ForCausalLM", 64, KvQuant::mixed(8, 4, 64, 128), std::nullopt,
       "error: head_dim=64 not divisible by group_size=128", "kv-quant preset does not fit the model's head_dim"},
      {"Qwen3ForCausalLM", 128, KvQuant::mixed(16, 4, 64, 64), std::nullopt,
       "error: mixed_k16g64_v4g64: the mixed cache stores K in 2 to 8 bits; got 16.",
       "kv-quant preset does not fit the model's head_dim"},
      {"Qwen3ForCausalLM", 128, KvQuant::mixed(8, 16, 64, 64), std::nullopt,
       "error: mixed_k8g64_v16g64: the mixed cache stores V in 2 to 8 bits; got 16.",
       "kv-quant preset does not fit the model's head_dim"},
      {"Qwen3ForCausalLM", 64, KvQuant::mixed(8, 4, 64, 64), std::nullopt, "mixed_k8g64_v4g64", nullptr},
      // An explicit type with any per-side selection, even a V tag alone.
      {"Qwen3ForCausalLM", 128, tessel::commands::kMixedDefault, spec(nullptr, "q4_g64"),
       "error: --kv-quant and --cache-type-k/--cache-type-v are mutually exclusive\n" + kHint,
       "both --kv-quant preset and --cache-type-* per-side codecs supplied"},
      // Per-side pairs: a missing side from the default, then the checks in order.
      {"Qwen3ForCausalLM", 128, std::nullopt, spec(nullptr, "q4_g64"), "mixed_k8g128_v4g64", nullptr},
      {"Qwen3ForCausalLM", 128, std::nullopt, spec("tq4", nullptr),
       "error: K-side rotation codec 'tq4' not implemented \xE2\x80\x94 V-side only. Try '--ctk q8_g128' "
       "(the "
       "canonical K codec for K8V4/K8V8/Planar).\n" +
           kHint,
       "cache-type validation failed"},
      {"Qwen3ForCausalLM", 96, std::nullopt, spec("rot_k", nullptr),
       "error: rot_k requires a power-of-two head_dim (Walsh-Hadamard rotation); got head_dim=96. Use '--ctk "
       "q8_g128' for this head_dim.\n" +
           kHint,
       "cache-type validation failed"},
      {"Qwen3ForCausalLM", 64, std::nullopt, spec(nullptr, "tq4"),
       "error: tq4 requires head_dim \xE2\x88\x88 {128, 256}; got head_dim=64. Try '--ctv q4_g64' or '--ctv "
       "planar4' "
       "instead.\n" +
           kHint,
       "cache-type validation failed"},
      {"Qwen3ForCausalLM", 128, std::nullopt, spec(nullptr, "tq4"), "k8v4", nullptr},
      // When several checks would refuse, the first in order speaks: the power of two before V.
      {"Qwen3ForCausalLM", 96, std::nullopt, spec("rot_k", "rot_k"),
       "error: rot_k requires a power-of-two head_dim (Walsh-Hadamard rotation); got head_dim=96. Use '--ctk "
       "q8_g128' for this head_dim.\n" +
           kHint,
       "cache-type validation failed"},
      {"Qwen3ForCausalLM", 64, std::nullopt, spec("q8_g128", nullptr),
       "error: head_dim=64 not divisible by group_size=128 (affine codec invariant); pick a codec whose "
       "group divides "
       "head_dim (e.g. q*_g32 or q*_g128 if applicable).\n" +
           kHint,
       "cache-type validation failed"},
      // The pairing, then the architecture, judge the filled-in pair.
      {"Qwen3ForCausalLM", 128, std::nullopt, spec("q2_g64", "q4_g64"), "error: K='q2_g64' rejected",
       "cache-type validation failed"},
      {moe, 128, std::nullopt, spec("q4_g64", nullptr),
       "error: Qwen MoE family requires K-side bits >= 8 (PPL disaster on K<8); got K-bits=4. Try '--ctk "
       "q8_g128' "
       "or '--ctk q8_g64' or use '--kv-quant k8v8' preset.\n" +
           kHint,
       "cache-type validation failed"},
      {"Qwen3ForCausalLM", 128, std::nullopt, spec(nullptr, "rot_k"),
       "error: rot_k is a K-side rotation codec and cannot be used on V. Use '--ctk rot_k' with an affine V "
       "codec "
       "(e.g. '--ctv q4_g64' or '--ctv tq4').\n" +
           kHint,
       "cache-type validation failed"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the count of one "resolved" line free of earlier cases.
    common::LogCapture log;
    auto got =
        tessel::commands::resolve_kv_quant(config(model_json(c.arch, c.head_dim)), c.explicit_type, c.sides);
    if (c.event == nullptr) {
      ASSERT_TRUE(got.ok()) << c.expected << ": " << got.error().report();
      EXPECT_EQ(got.value().fmt(), c.expected);
      auto resolved = log.find("cache-type resolved");
      ASSERT_EQ(resolved.size(), 1u);
      EXPECT_EQ(*resolved[0].field("arch"), c.arch);
      // The log holds the debug form of the type, not the canonical text that the case lists.
      EXPECT_EQ(*resolved[0].field("kv_quant"), got.value().debug());
    } else {
      ASSERT_FALSE(got.ok()) << c.expected;
      // The status is the same whichever check refuses, so a caller can tell a rejected cache type
      // from a plain flag error, which ends with 1.
      EXPECT_EQ(got.error().status(), 78);
      // Compares as many characters as the case supplies. A report shorter than that is simply
      // unequal, as substr cuts at the end instead of throwing.
      EXPECT_EQ(got.error().report().substr(0, c.expected.size()), c.expected);
      EXPECT_TRUE(log.contains(LogLevel::Error, c.event)) << c.event;
      // A refusal must not also announce a resolved type.
      EXPECT_TRUE(log.find("cache-type resolved").empty());
    }
  }

  common::LogCapture log;
  // With neither architecture nor head size the default still resolves, because defaults skip the
  // layout checks.
  auto empty = tessel::commands::resolve_kv_quant(config("{}"), std::nullopt, std::nullopt);
  EXPECT_EQ(empty.value().kind(), Kind::K8V8);
  EXPECT_EQ(*log.find("cache-type resolved")[0].field("arch"), "(empty)");
  EXPECT_EQ(*log.find("cache-type resolved")[0].field("head_dim"), "unknown");
  // The same config fails once a tag is given: whether a group of 64 divides head_dim cannot be
  // decided when head_dim is unknown.
  auto unknown_head = tessel::commands::resolve_kv_quant(config("{}"), std::nullopt, spec("q8_g64", nullptr));
  ASSERT_FALSE(unknown_head.ok());
  EXPECT_NE(unknown_head.error().report().find("head_dim is not declared by the model config"),
            std::string::npos);

  common::LogCapture gemma;
  (void)tessel::commands::resolve_kv_quant(config(model_json("Gemma3ForConditionalGeneration")), std::nullopt,
                                           std::nullopt);
  // The default for this architecture is a quantized type, so the log points out that some layers
  // stay in bf16 regardless.
  EXPECT_TRUE(gemma.contains(LogLevel::Info, "SWA layers always use bf16"));
  // The earlier capture already holds the line, so its absence needs a new one. With Kind::None
  // the notice is not given.
  common::LogCapture gemma_bf16;
  (void)tessel::commands::resolve_kv_quant(config(model_json("Gemma3ForConditionalGeneration")),
                                           KvQuant(Kind::None), std::nullopt);
  EXPECT_FALSE(gemma_bf16.contains(LogLevel::Info, "SWA layers always use bf16"));
}

TEST(ResolveModelFlags, ChecksInOrderThenReadsTheConfig) {
  testkit::TempDir model;
  // config.json alone is enough, as resolving the flags needs neither weights nor a tokenizer.
  model.write("config.json", model_json("Qwen3ForCausalLM"));
  tessel::commands::ModelFlagOptions options;
  options.model = model.path();
  // The label becomes the prefix of the log lines, which is why the checks below search for
  // "tessel chat: ".
  options.label = "tessel chat";

  auto plain = tessel::commands::resolve_model_flags(options);
  ASSERT_TRUE(plain.ok()) << plain.error().report();
  EXPECT_EQ(plain->kv_quant.kind(), Kind::K8V8);
  // No device was set, so this is the default.
  EXPECT_EQ(plain->device, Device::Gpu);

  // The bits win; the cache-type text (possible from a profile) is not even parsed.
  auto bits = options;
  bits.kv_quant = "not-a-type";
  // With no group size given, 4 bits means V in groups of 64 beside K's 8 bits.
  bits.kv_bits = 4;
  common::LogCapture log;
  auto with_bits = tessel::commands::resolve_model_flags(bits);
  ASSERT_TRUE(with_bits.ok()) << with_bits.error().report();
  EXPECT_EQ(with_bits->kv_quant.fmt(), "mixed_k8g64_v4g64");
  EXPECT_TRUE(log.contains(LogLevel::Info, "tessel chat: --kv-bits resolved"));

  struct Case {
    // The lambdas capture nothing, so they convert to this pointer, with auto deduced as the
    // options type.
    void (*change)(tessel::commands::ModelFlagOptions&);
    const char* error;
    // Tells how far the call got: the device line is logged after the context and device checks
    // but before the config is loaded, so only the missing model reaches it.
    bool device_logged;
  };
  const Case failures[] = {
      {[](auto& o) { o.max_ctx = 255; }, "--max-ctx must be >= 256, got 255", false},
      {[](auto& o) { o.device = "tpu"; }, "--device must be 'cpu' or 'gpu', got 'tpu'", false},
      {[](auto& o) { o.model = "/nonexistent/model"; }, "load_config: ", true},
  };
  for (const auto& c : failures) {
    auto changed = options;
    c.change(changed);
    common::LogCapture events;
    auto got = tessel::commands::resolve_model_flags(changed);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().status(), 1);
    EXPECT_EQ(got.error().chain()[0].rfind(c.error, 0), 0u) << got.error().chain()[0];
    EXPECT_EQ(events.contains(LogLevel::Info, "tessel chat: resolved device"), c.device_logged) << c.error;
  }
  auto max_ctx = options;
  // The smallest accepted value, one above the 255 refused in the table.
  max_ctx.max_ctx = 256;
  EXPECT_TRUE(tessel::commands::resolve_model_flags(max_ctx).ok());
}

// The serverless commands claim a GPU only where the runtime has one.
TEST(AcquireClaim, ServerlessCommandsClaimOnlyAPresentGpu) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.51966.claim";
  // Whether a GPU is present is passed in, so both answers can be tested on any machine. Without
  // one the call succeeds with an empty optional and creates no file.
  auto none = tessel::commands::acquire_serverless_claim(Device::Gpu, false, path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gpu = tessel::commands::acquire_serverless_claim(Device::Gpu, true, path);
  ASSERT_TRUE(gpu.ok());
  EXPECT_TRUE(gpu.value().has_value());
  // The GPU claim on this path is still in scope, yet a CPU command is neither refused nor given a
  // claim.
  auto cpu = tessel::commands::acquire_serverless_claim(Device::Cpu, true, path);
  ASSERT_TRUE(cpu.ok());
  EXPECT_FALSE(cpu.value().has_value());
}

// A server started for the GPU on a runtime without one says, as it takes its claim, that the
// work runs on the CPU runtime.
TEST(AcquireClaim, TheClaimLineSaysWhereTheWorkRuns) {
  testkit::TempDir dir;
  common::LogCapture log;
  auto gpu = tessel::commands::acquire_claim_for_device(Device::Gpu, 51966, dir / "tessel.51966.claim");
  ASSERT_TRUE(gpu.ok());
  // Unlike the serverless variant, this call takes the claim even on a machine without a GPU.
  ASSERT_TRUE(gpu.value().has_value());
  // Here the real machine decides, so the expected line and field follow what it reports and the
  // test passes on both kinds.
  const bool present = tessel::commands::gpu_present();
  const auto lines = log.find(present ? "Metal claim acquired"
                                      : "claim acquired; no GPU here, the work runs on the CPU runtime");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("runs_on"), present ? "gpu" : "cpu");
}

TEST(AcquireClaim, CpuTakesNoneAndAHeldClaimEndsWithStatus11) {
  testkit::TempDir dir;
  const auto path = dir / "tessel.51966.claim";
  auto cpu = tessel::commands::acquire_claim_for_device(Device::Cpu, 51966, path);
  ASSERT_TRUE(cpu.ok());
  EXPECT_FALSE(cpu.value().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));

  // The child's request further down depends on this claim, so the value has to stay in scope
  // until the child has answered.
  auto gpu = tessel::commands::acquire_claim_for_device(Device::Gpu, 51966, path);
  ASSERT_TRUE(gpu.ok());
  ASSERT_TRUE(gpu.value().has_value());

  // Another process asks while this one holds it.
  int fds[2];
  // The pipe must exist before the fork so that both processes inherit its ends.
  ASSERT_EQ(::pipe(fds), 0);
  // A real second process is needed because the message has to name the holder's PID, the
  // parent's, and not that of the process asking.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The child makes no test assertions, since failures recorded in its copy of the framework
    // would never reach the parent. It sends its result as text and leaves through _exit, which
    // skips destructors and exit handlers, so it cannot delete the temporary folder under the
    // parent.
    auto held = tessel::commands::acquire_claim_for_device(Device::Gpu, 51966, path);
    // The status digits follow the report directly, which is why the expected text ends in a bare
    // 11 after the newline. An unexpected success sends "claimed" and fails the comparison.
    const std::string text =
        held.ok() ? "claimed" : held.error().report() + std::to_string(held.error().status());
    (void)::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now; left open, it would keep read from ever returning
  // 0 and the loop would hang. Reading to the end before waitpid also means the child cannot block
  // on a full pipe.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(text, "error: another tessel process (PID " + pid + ") holds the Metal claim for port 51966.\n" +
                      "Hint: stop it with `kill " + pid + "` or via the /v1/models/<id>/unload API.\n" +
                      "tessel exits with code 11.\n11");

  // A CPU command is not stopped by a held claim.
  EXPECT_TRUE(tessel::commands::acquire_claim_for_device(Device::Cpu, 51966, path).ok());

  std::filesystem::remove(path);
  // The link's target was never created. The claim must not go through such a link, and the error
  // is an I/O failure with status 1, distinct from the 11 of a held claim.
  std::filesystem::create_symlink(dir / "elsewhere", path);
  auto io = tessel::commands::acquire_claim_for_device(Device::Gpu, 51966, path);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().status(), 1);
  EXPECT_EQ(io.error().chain()[0].rfind("Metal claim: Metal claim file I/O error for port 51966: ", 0), 0u);
}

}  // namespace
