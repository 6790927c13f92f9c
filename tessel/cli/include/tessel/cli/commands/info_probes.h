#pragma once
// The parts of `tessel info` that look past a model's files: the mxfp8 first-row decode check,
// the single-token forward pass, the 8-token smoke probe whose verdict is the exit status, the
// BOS token of the smoke prompt, and the load-phase timings printed after each probe load.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/tensor_kinds.h"
#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/shards.h"
#include "tessel/metrics/events.h"
#include "tessel/mlx/dtype.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::commands {

// The texts every event of one `info` run carries.
struct InfoEventSource {
  std::string model_path;  // the folder made absolute
  std::string quant_label;  // "none", "affine g64", ...
  metrics::EventRecorder* recorder = nullptr;

  Result<void> record(std::string_view stage, std::string_view op, std::string_view unit, std::string_view notes,
                      double value) const;
};

// The decimal digits, or "—" when absent.
std::string opt_u32(std::optional<uint32_t> value);

// {"load":{"mmap_ms":…,"dequant_ms":…,"gpu_residency_ms":…,"first_kernel_ready_ms":…,"total_load_ms":…}}
std::string load_phases_json(const models::arch::LoadPhases& phases);
// That line (with a line feed) for the last load of the process; nothing before the first.
void print_load_phases_json(std::ostream& out);

// The id of the first BOS-like token the folder's tokenizer knows (tokenizer_config.json's
// bos_token, "<bos>", "<|im_start|>", its eos_token, "<|endoftext|>").
CommandResult<uint32_t> load_bos_id(const std::filesystem::path& model_dir);

struct ForwardProbe {
  uint32_t top_token = 0;
  float max_logit = 0.0f;
};

// One forward pass over the single token id 2 without caches: the top token and the largest
// logit (0 with a warning for logits neither F32 nor BF16).
common::Result<ForwardProbe, std::string> run_forward_probe(const models::arch::Architecture& model,
                                                            mlx::Device device);
// The largest logit of a [1, vocab] row as the host reads the runtime's maximum.
float max_logit_value(std::span<const uint8_t> max_bytes, mlx::Dtype dtype);

// Decodes the first row of up to three mxfp tensors (in resolved order) as MXFP8 and counts
// its NaN values, one event each: "ok (3 mxfp tensors, first row each)" or "nan_detected (…)".
// A tensor of another rank or a degenerate shape is skipped but counted.
common::Result<std::string, std::string> run_decode_probe(const std::filesystem::path& model_dir,
                                                          const loader::ShardIndex& index,
                                                          const std::vector<ResolvedTensor>& resolved,
                                                          const InfoEventSource& events);

// What a smoke verdict means for the report, its event and the exit status.
struct SmokeVerdictRow {
  std::string_view label;
  double event_value;
  int status;
};
SmokeVerdictRow smoke_verdict_row(models::SmokeVerdict::Kind kind);

// 5 for a model the loader refuses (an unknown or refused architecture), 3 for any other load
// failure.
int smoke_load_failure_status(const Error& load_error);

struct SmokeProbeInputs {
  std::filesystem::path model_dir;
  std::string arch;  // config.json's architectures, joined
  mlx::Device device = mlx::Device::Gpu;
  std::optional<kv_quant::KvQuant> kv_quant;
  std::optional<uint32_t> max_ctx;
};

// Loads the model, generates 8 greedy tokens from the seed question, prints the verdict and
// the steps, records the smoke events; the exit status of the verdict table, 3 or 5 for a
// model that did not load.
CommandResult<int> run_smoke_probe_report(const SmokeProbeInputs& in, const InfoEventSource& events,
                                          std::ostream& out);

// The smoke lines for a finished generation (what run_smoke_probe_report prints after the
// load), and the largest of the steps' largest logits (0 without steps; NaN never wins).
std::string smoke_report_text(const models::SmokeVerdict& verdict, uint32_t bos_id, size_t prompt_len,
                              const std::vector<models::ProbeStep>& steps);
float smoke_max_abs_logit(const std::vector<models::ProbeStep>& steps);

}  // namespace tessel::commands
