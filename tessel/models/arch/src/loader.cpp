/*
 * Turns a model folder into an Architecture and remembers how long the last successful load took.
 * load_model reads the config, turns away unknown architectures and unsupported quantization,
 * tries to open the shards, then maps the architecture name to a Kind and lets load_family run the
 * loader of the matching row. The timings go into a mutex-guarded global as the last step, so a
 * failed load leaves the earlier ones in place, and read_load_phases hands out a copy. The family
 * queries use the same path from name to row but load nothing.
 */
#include "tessel/models/arch/loader.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/layers/gated_delta.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"

#include "family_rows.h"

namespace tessel::models::arch {
namespace {

constexpr const char* kTarget = "tessel_models::arch::loader";
// Only used in message text; the real rule is the condition in check_affine_bits, so change both
// together.
constexpr const char* kSupportedBits = "2,3,4,5,6,8";
using Clock = std::chrono::steady_clock;

// Guards g_phases, which load_model writes and read_load_phases reads, possibly on different
// threads.
std::mutex g_phases_mutex;
// A total_load_ms of 0 means that no load has been recorded yet.
LoadPhases g_phases;

uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  // A negative count cast to uint64_t would become a huge duration, so it is cut to 0 first.
  if (d.count() < 0) return 0;
  // duration_cast truncates: 1.9 ms counts as 1 and 0.9 ms as 0.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log(common::LogLevel level, const std::string& message, std::vector<common::LogField> fields = {}) {
  common::log(level, kTarget, message, std::move(fields));
}

bool known(std::string_view name) { return is_known_architecture(name); }

// The kind of the family whose row names `name`.
std::optional<Architecture::Kind> kind_named(std::string_view name) {
  // An empty result here leads load_model to its "no implementation" error, and the capability
  // queries to false.
  const auto named = family::find(name);
  if (!named) return std::nullopt;
  return *named->family->family;
}

// The load by the family row of `kind`.
// warm_up: run the family's load-time warm-up when it has one.
template <size_t I = 0>
std::optional<Result<Architecture>> load_family(Architecture::Kind kind, const std::filesystem::path& dir,
                                                std::optional<float> yarn_factor, bool warm_up) {
  // End of the recursion, reached when no row has this kind. The outer optional means "no such
  // row", while an error inside the Result means the row was found and its loader failed;
  // load_model reports the two differently.
  if constexpr (I == std::variant_size_v<Architecture::Model>) {
    return std::nullopt;
  } else {
    using Row = FamilyRow<FamilyText<I>>;
    // Compares at run time and moves on to the next index. For a kind at index 2, the instances
    // for 0 and 1 pass the call along and the one for 2 does the load.
    if (Row::kind != kind) return load_family<I + 1>(kind, dir, yarn_factor, warm_up);
    auto text = Row::load(dir, yarn_factor);
    if (!text.ok()) return Result<Architecture>(common::fail(std::move(text).error()));
    // The model moves into its final owner before the warm-up, which then borrows it from there
    // through model_if.
    Architecture loaded(std::move(text).value());
    if constexpr (requires { Row::warm_up(*loaded.model_if<FamilyText<I>>()); }) {
      // warm_up returns nothing, so a failure in it cannot turn a finished load into an error.
      if (warm_up) Row::warm_up(*loaded.model_if<FamilyText<I>>());
    }
    return Result<Architecture>(std::move(loaded));
  }
}

// What the family row of `kind` answers to `has` (a row type to bool).
template <size_t I = 0, class Has>
bool family_has(Architecture::Kind kind, Has has) {
  // Ran past the last alternative, so no row has this kind and the answer is false.
  if constexpr (I == std::variant_size_v<Architecture::Model>) {
    return false;
  } else {
    using Row = FamilyRow<FamilyText<I>>;
    if (Row::kind != kind) return family_has<I + 1>(kind, has);
    // The row is passed as an empty value so that a generic lambda can inspect its type with
    // decltype; has must return something that converts to bool.
    return has(Row{});
  }
}

// What the family row naming `name` answers to `has`; false when no row names it.
template <class Has>
bool family_named_has(std::string_view name, Has has) {
  const auto kind = kind_named(name);
  // The short circuit matters: kind is dereferenced only after it is known to hold a value.
  return kind && family_has(*kind, has);
}

}  // namespace

// Gives by name, before any weights are read, the answer that has_verify_pass gives for a loaded
// model; both probe the same row member.
bool family_verifies_drafts(std::string_view arch) {
  return family_named_has(arch, [](auto row) { return requires { &decltype(row)::forward_seq_last_k; }; });
}

// The by-name counterpart of forwards_over_caller_caches, with the same probe.
bool family_drafts_over_caches(std::string_view arch) {
  return family_named_has(arch, [](auto row) { return requires { &decltype(row)::forward_arr_with_cache; }; });
}

Result<gemma4::Gemma4Text> FamilyRow<gemma4::Gemma4Text>::load(const std::filesystem::path& dir, std::optional<float>) {
  // Reads the config again although load_model has already done so, because a row's load receives
  // only the folder.
  const loader::ModelConfig config = TRY(loader::load_config(dir));
  if (config.is_paroquant()) {
    log(common::LogLevel::Info, "arch::load_model: Gemma4 PARO checkpoint detected, using PARO loader");
    return gemma4::load_from_path_paro(dir);
  }
  return gemma4::load_from_path(dir);
}

Result<qwen3_5_moe::Qwen3_5MoeText> FamilyRow<qwen3_5_moe::Qwen3_5MoeText>::load(const std::filesystem::path& dir,
                                                                                std::optional<float>) {
  const loader::ModelConfig config = TRY(loader::load_config(dir));
  // The same choice as for Gemma 4: the config decides which loader runs, and both return the same
  // model type.
  if (config.is_paroquant()) {
    log(common::LogLevel::Info, "arch::load_model: Qwen3.5 PARO checkpoint detected, using PARO loader");
    return qwen3_5_moe::load_from_path_paro(dir);
  }
  return qwen3_5_moe::load_from_path(dir);
}

void FamilyRow<qwen3_5_moe::Qwen3_5MoeText>::warm_up(const qwen3_5_moe::Qwen3_5MoeText& m) {
  const auto& c = m.config;
  // At least 1, so a chunk size of 0 cannot produce arrays with an empty time dimension.
  const auto t = static_cast<int32_t>(std::max<size_t>(prefill_chunk_for("qwen3_5_moe"), 1));
  const auto hk = static_cast<int32_t>(c.linear_num_key_heads), hv = static_cast<int32_t>(c.linear_num_value_heads);
  const auto dk = static_cast<int32_t>(c.linear_key_head_dim), dv = static_cast<int32_t>(c.linear_value_head_dim);
  const mlx::Device gpu = mlx::Device::Gpu;
  // A lambda of its own, so that TRY leaves only this block on an error and the code below can log
  // it.
  auto run = [&]() -> Result<void> {
    namespace arith = mlx::ops::arith;
    // One array stands for both queries and keys, as they share a shape. With t=512, hk=16 and
    // dk=128 it is {1, 512, 16, 128}.
    const mlx::Array qk = TRY(arith::zeros({1, t, hk, dk}, mlx::Dtype::Bf16, gpu));
    const mlx::Array v = TRY(arith::zeros({1, t, hv, dv}, mlx::Dtype::Bf16, gpu));
    const mlx::Array g = TRY(arith::zeros({1, t, hv}, mlx::Dtype::F32, gpu));
    const mlx::Array beta = TRY(arith::zeros({1, t, hv}, mlx::Dtype::Bf16, gpu));
    // The state has no time dimension: it is one dv by dk matrix per value head, carried from step
    // to step.
    const mlx::Array state = TRY(arith::zeros({1, hv, dv, dk}, mlx::Dtype::F32, gpu));
    layers::GatedDeltaOutput out = TRY(layers::gated_delta_step(qk, qk, v, g, beta, state, gpu));
    // MLX arrays are lazy, so building the step runs no kernel. Evaluating both outputs is what
    // forces the work to happen during the load instead of on the first request.
    TRY_VOID(out.y.eval());
    return out.state.eval();
  };
  if (auto done = run(); done.ok()) {
    log(common::LogLevel::Info, "arch::load_model: GDN compile-warmup complete");
  } else {
    log(common::LogLevel::Warn, "arch::load_model: GDN compile-warmup failed (cold TTFT not mitigated)",
        {{"error", done.error().display()}});
  }
}

Result<void> check_affine_bits(std::string_view mode, uint8_t bits, std::optional<std::string_view> tensor,
                               std::string_view arch) {
  // Bit widths are restricted for affine mode only; any other mode passes here and is judged by
  // its group size.
  if (mode != "affine") return {};
  // Accepts 2 to 6 and 8. Values such as 0, 1, 7 and 16 fall through to the error.
  if (bits >= 2 && bits <= 8 && bits != 7) return {};
  std::string message = "weight quant bits=" + std::to_string(bits) +
                        " (affine) unsupported by this build's MLX/mlx-c (supported: " + kSupportedBits + ")";
  if (bits == 1) message += "; 1-bit needs ml-explore/mlx#3161 (unreleased)";
  // The tensor name is added for a per-tensor override only, so the reader can tell it from the
  // model-wide setting.
  if (tensor) message += " (tensor_overrides['" + std::string(*tensor) + "'])";
  log(common::LogLevel::Error, "arch::load_model: " + message,
      {{"arch", std::string(arch)}, {"bits", std::to_string(bits)}, {"tensor", std::string(tensor.value_or(""))},
       {"supported", kSupportedBits}});
  return common::fail(Error::quant(std::move(message)));
}

Result<void> check_group_size(std::string_view mode, uint32_t group_size, std::optional<std::string_view> tensor,
                              std::string_view arch) {
  // The group sizes the quantized kernels take, per mode (an unknown mode reads as affine).
  const bool fp4_nv = mode == "nvfp4", microscaled = mode == "mxfp4" || mode == "mxfp8";
  // Keep this list in step with the condition below, which makes the actual decision.
  const char* supported = fp4_nv ? "16" : microscaled ? "32" : "32,64,128";
  // The same size can pass in one mode and fail in another: 64 is accepted for affine but refused
  // for mxfp8, which takes only 32.
  const bool ok = fp4_nv ? group_size == 16
                         : microscaled ? group_size == 32 : group_size == 32 || group_size == 64 || group_size == 128;
  if (ok) return {};
  std::string message = "weight quant group_size=" + std::to_string(group_size) + " (" +
                        std::string(fp4_nv || microscaled ? mode : std::string_view("affine")) +
                        ") unsupported by this build's quantized kernels (supported: " + supported + ")";
  if (tensor) message += " (tensor_overrides['" + std::string(*tensor) + "'])";
  log(common::LogLevel::Error, "arch::load_model: " + message,
      {{"arch", std::string(arch)}, {"group_size", std::to_string(group_size)},
       {"tensor", std::string(tensor.value_or(""))}, {"supported", supported}});
  return common::fail(Error::quant(std::move(message)));
}

std::optional<LoadPhases> read_load_phases() {
  std::lock_guard lock(g_phases_mutex);
  // load_model records a total of at least 1, so 0 can only mean that nothing has been recorded.
  if (g_phases.total_load_ms == 0) return std::nullopt;
  // Copied while the lock is held, so the caller gets figures from a single load.
  return g_phases;
}

Result<Architecture> load_model(const std::filesystem::path& model_dir, bool gpu, std::optional<float> yarn_factor) {
  const auto total_start = Clock::now();
  const std::string dir = model_dir.string();
  log(common::LogLevel::Info, "load_model", {{"model_dir", dir}});
  const loader::ModelConfig config = TRY(loader::load_config(model_dir));
  // Only the first listed architecture counts. The "(empty)" text gives the log lines something
  // readable when the list has no entries.
  const std::string arch = config.architectures.empty() ? "(empty)" : config.architectures.front();
  log(common::LogLevel::Info, "arch::load_model: dispatching", {{"model_dir", dir}, {"arch", arch}});

  // Comes before the quantization checks and the shard work, so an unknown model fails after
  // reading just its config.
  if (!known(arch)) {
    log(common::LogLevel::Error, "arch::load_model: architecture not yet supported in v0.0.1",
        {{"arch", arch}, {"model_dir", dir}});
    return common::fail(
        Error::model("architecture '" + arch + "' not yet supported in v0.0.1; see arch for how to add it"));
  }

  if (config.quantization) {
    const auto& q = *config.quantization;
    // A config that names no mode is treated as affine, which is the mode with the bit-width
    // check.
    const std::string mode = q.mode.value_or("affine");
    TRY_VOID(check_affine_bits(mode, q.bits, std::nullopt, arch));
    TRY_VOID(check_group_size(mode, q.group_size, std::nullopt, arch));
    if (q.tensor_overrides) {
      for (const auto& [name, o] : *q.tensor_overrides) {
        // An override with a missing or empty mode inherits the model-wide one. Under a global
        // mxfp4, an override without a mode must therefore use group size 32.
        const std::string o_mode = o.mode && !o.mode->empty() ? *o.mode : mode;
        TRY_VOID(check_affine_bits(o_mode, o.bits, std::string_view(name), arch));
        TRY_VOID(check_group_size(o_mode, o.group_size, std::string_view(name), arch));
      }
    }
  }

  const auto mmap_start = Clock::now();
  {
    // The index and the opened shards live only in this block and are released before the family
    // loader starts. A failure is noted at debug level and ignored, because the loader finds the
    // shard files by itself.
    auto index = loader::load_shard_index(model_dir);
    std::optional<Error> skipped;
    if (!index.ok()) {
      skipped.emplace(std::move(index).error());
    } else {
      auto opened = loader::ShardSet::open(model_dir, *index);
      if (!opened.ok()) skipped.emplace(std::move(opened).error());
    }
    if (skipped) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: mmap pre-open skipped (stale/absent index; arch loader globs shards)",
          {{"error", skipped->display()}});
    }
  }
  // Measured even when the pre-open was skipped, so a small value does not prove that the shards
  // were opened.
  const uint64_t mmap_ms = ms_since(mmap_start);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: mmap phase complete", {{"mmap_ms", std::to_string(mmap_ms)}});

  // This phase spans the whole family load, including the family's own warm-up when gpu is set.
  const auto dequant_start = Clock::now();
  // Handled before the family lookup, so an embedding model gets a message pointing to the right
  // endpoint and not the general "no implementation" error.
  if (arch == kEmbeddingArchitecture) {
    return common::fail(Error::model(
        "architecture 'JinaEmbeddingsV4Model' is an embedding model — use POST /v1/embeddings, not the generative "
        "load/chat path"));
  }
  const auto kind = kind_named(arch);
  std::optional<Result<Architecture>> attempt;
  // gpu is passed as the warm_up flag, so a CPU load skips the kernel warm-up. attempt stays empty
  // both when the name has no kind and when the kind has no row.
  if (kind) attempt = load_family(*kind, model_dir, yarn_factor, gpu);
  if (!attempt) {
    // The MoE families pass the guard but have no loader in this build.
    log(common::LogLevel::Error,
        "arch passed KNOWN_ARCHS guard but has no implementation arm — update load_model match when adding a new "
        "architecture",
        {{"arch", arch}});
    return common::fail(Error::arch_unsupported(arch));
  }
  // A loader error returns from here, before any timings are stored.
  Architecture loaded = TRY(std::move(*attempt));
  const std::string word(loaded.word());
  log(common::LogLevel::Info, "arch::load_model: loaded " + word, {{"summary", loaded.config_summary()}});
  const uint64_t dequant_ms = ms_since(dequant_start);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: dequant phase complete", {{"dequant_ms", std::to_string(dequant_ms)}});

  const auto warm_start = Clock::now();
  // Builds an array with zero elements and reads it back. Both outcomes are only logged and the
  // load goes on, since the model is already complete at this point.
  auto warm = mlx::Array::from_bytes({}, {0}, mlx::Dtype::F32);
  if (warm.ok()) {
    (void)warm->to_bytes();
    COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: warmup kernel dispatched");
  } else {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: warmup array creation failed, first_kernel_ready_ms=0",
        {{"error", warm.error().display()}});
  }
  const uint64_t warm_ms = ms_since(warm_start);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "arch::load_model: warmup phase complete",
      {{"first_kernel_ready_ms", std::to_string(warm_ms)}});

  // A load faster than a millisecond still counts as a recorded load.
  const uint64_t total_ms = std::max<uint64_t>(ms_since(total_start), 1);
  // The phases need not add up to the total, which also covers reading the config, the checks and
  // the logging between them.
  log(common::LogLevel::Info, "arch::load_model: load-time phases (N17)",
      {{"mmap_ms", std::to_string(mmap_ms)}, {"dequant_ms", std::to_string(dequant_ms)}, {"gpu_residency_ms", "0"},
       {"first_kernel_ready_ms", std::to_string(warm_ms)}, {"total_load_ms", std::to_string(total_ms)},
       {"arch", arch}});
  {
    std::lock_guard lock(g_phases_mutex);
    // Replaced as a whole under the lock, so a reader never sees a mix of two loads; when loads
    // overlap, the one that gets here last is kept.
    g_phases = LoadPhases{mmap_ms, dequant_ms, 0, warm_ms, total_ms};
  }
  return loaded;
}

}  // namespace tessel::models::arch
