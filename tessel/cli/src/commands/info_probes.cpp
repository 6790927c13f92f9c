/*
 * Runs the decode, forward and smoke probes behind the info command and holds the formatting
 * helpers they share. The decode probe reads mapped tensor bytes directly, while the other two
 * work on a loaded model. Probe failures travel as strings or as a CommandError, depending on
 * whether the caller prints them or ends the command. Results also go out through InfoEventSource,
 * which accepts a missing recorder. In the smoke probe the order is fixed: load the model, find
 * the start token, build the prompt, generate, classify, print, then record.
 */
#include "tessel/cli/commands/info_probes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/half.h"
#include "common/json_record.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/commands/tool_records.h"
#include "tessel/loader/tensors.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/smoke.h"
#include "tessel/quant/mxfp.h"
#include "tessel/server/chat_template/chat_template.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::commands {
namespace {

constexpr const char* kTarget = "tessel::commands::info";
constexpr const char* kDash = "\xE2\x80\x94";
constexpr uint32_t kForwardProbeToken = 2;
constexpr size_t kDecodeProbeSamples = 3;
constexpr size_t kMxBlock = 32;

using common::LogField;

void warn(std::string message, std::vector<LogField> fields) {
  common::log(common::LogLevel::Warn, kTarget, std::move(message), std::move(fields));
}
void info(std::string message, std::vector<LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, std::move(message), std::move(fields));
}

// Dimensions 2 and 3 give "[2, 3]", and a tensor without dimensions gives "[]".
std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The family's forward over caller-owned caches, called without any: the hybrid family also
// takes its linear-attention states.
Result<mlx::Array> forward_without_caches(const models::arch::Architecture& model, std::span<const uint32_t> ids,
                                          mlx::Device device) {
  return std::visit(
      [&](const auto& owned) -> Result<mlx::Array> {
        // The test is made at compile time for each model type in the variant, and the branch not
        // taken is discarded. A type that accepts the four-argument call gets null for both kinds
        // of state; the rest get a null cache only.
        if constexpr (requires { owned->forward_seq_with_cache(ids, nullptr, nullptr, device); }) {
          return owned->forward_seq_with_cache(ids, nullptr, nullptr, device);
        } else {
          return owned->forward_seq_with_cache(ids, nullptr, device);
        }
      },
      model.model());
}

// How one sampled tensor of the decode probe went: skipped, or its NaN count.
std::optional<size_t> decode_first_row(const std::string& base, const loader::MappedTensor& weight,
                                       const loader::MappedTensor& scales, std::string& error) {
  // Rank is checked before shape[0] and shape[1] are read. A skip returns nullopt with error left
  // empty, and that is how the caller tells it from a failure.
  if (weight.shape.size() != 2 || scales.shape.size() != 2) {
    warn("unexpected tensor rank in decode probe -- skipping",
         {{"name", base}, {"weight_shape", shape_text(weight.shape)}, {"scales_shape", shape_text(scales.shape)}});
    return std::nullopt;
  }
  const uint64_t rows = weight.shape[0];
  const uint64_t cols = weight.shape[1];
  // Neither tensor is read past its own bytes, whatever its header claims.
  const bool short_data = weight.data.size() < cols || scales.data.size() < cols / kMxBlock;
  // The width must be a whole number of blocks: 48 columns leave 16 over, so such a tensor is
  // skipped rather than decoded in part.
  if (rows == 0 || cols == 0 || cols % kMxBlock != 0 || short_data) {
    warn("degenerate shape in decode probe -- skipping",
         {{"name", base}, LogField::number("rows", rows), LogField::number("cols", cols)});
    return std::nullopt;
  }
  // Decodes a single row, so the cost depends on the width of the tensor and not on its number of
  // rows.
  std::vector<float> row(cols, 0.0f);
  auto decoded = quant::mxfp::dequant_to_f32(1, cols, quant::mxfp::MxFamily::mxfp8(), weight.data.first(cols),
                                             scales.data.first(cols / kMxBlock), row);
  if (!decoded.ok()) {
    error = "dequant " + base + ": " + decoded.error().display();
    return std::nullopt;
  }
  // A NaN count is a result, not an error, so error stays empty even when the count is above zero.
  return static_cast<size_t>(std::count_if(row.begin(), row.end(), [](float v) { return std::isnan(v); }));
}

// A runtime step of the forward probe, its failure named after the step.
template <class T>
common::Result<T, std::string> step(const char* what, Result<T> result) {
  if (!result.ok()) return common::fail(std::string(what) + ": " + result.error().display());
  // Moves the value out, so an array passes through the wrapper without being copied, and callers
  // can unwrap it with TRY on the same line.
  return std::move(result).value();
}

common::Result<void, std::string> check(const char* what, Result<void> result) {
  if (!result.ok()) return common::fail(std::string(what) + ": " + result.error().display());
  return {};
}

}  // namespace

Result<void> InfoEventSource::record(std::string_view stage, std::string_view op, std::string_view unit,
                                     std::string_view notes, double value) const {
  // A null recorder counts as success, so the probes can record without first asking whether
  // events are wanted.
  if (recorder == nullptr) return {};
  auto recorded = recorder->record({model_path, quant_label, stage, op, unit, notes, value});
  if (!recorded.ok()) return common::fail(Error::other(recorded.error().message()));
  return {};
}

std::string opt_u32(std::optional<uint32_t> value) { return value ? std::to_string(*value) : kDash; }

std::string load_phases_json(const models::arch::LoadPhases& p) {
  return "{\"load\":{\"mmap_ms\":" + std::to_string(p.mmap_ms) + ",\"dequant_ms\":" + std::to_string(p.dequant_ms) +
         ",\"gpu_residency_ms\":" + std::to_string(p.gpu_residency_ms) +
         ",\"first_kernel_ready_ms\":" + std::to_string(p.first_kernel_ready_ms) +
         ",\"total_load_ms\":" + std::to_string(p.total_load_ms) + "}}";
}

void print_load_phases_json(std::ostream& out) {
  // Prints nothing when no timings are available. Both callers use it straight after a successful
  // load.
  if (auto phases = models::arch::read_load_phases()) out << load_phases_json(*phases) << "\n" << std::flush;
}

// Two failures are kept apart: the lookup itself failing, and a lookup that worked but found no
// candidate. The second lists the tokens that were tried.
CommandResult<uint32_t> load_bos_id(const std::filesystem::path& model_dir) {
  auto lookup = models::arch::find_bos_token(model_dir);
  if (!lookup.ok()) return common::fail(CommandError(std::string(lookup.error().text())));
  if (!lookup->token)
    return common::fail(CommandError("no BOS/EOS-like token found in tokenizer vocab; tried: " +
                                     models::arch::candidate_list_text(lookup->tried)));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "load_bos_id: resolved",
             {{"token", *lookup->token}, LogField::number("id", lookup->id)});
  return lookup->id;
}

// Copies the bytes with memcpy because a byte buffer need not be aligned for a float. A bf16 value
// is widened first, so the bits 0x3F80 give 1.0. Another dtype, or too few bytes, logs a warning
// and returns 0, so a 0 may mean that no value could be read.
float max_logit_value(std::span<const uint8_t> bytes, mlx::Dtype dtype) {
  if (dtype == mlx::Dtype::F32 && bytes.size() >= 4) {
    float v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
  }
  if (dtype == mlx::Dtype::Bf16 && bytes.size() >= 2) {
    uint16_t bits;
    std::memcpy(&bits, bytes.data(), 2);
    return common::bf16_to_f32(bits);
  }
  warn("unexpected logits dtype " + std::string(mlx::dtype_debug_name(dtype)), {});
  return 0.0f;
}

common::Result<ForwardProbe, std::string> run_forward_probe(const models::arch::Architecture& model,
                                                            mlx::Device device) {
  const uint32_t token = kForwardProbeToken;
  // The span points at the local token, which lives until the function returns. The first step
  // that fails ends the probe with that step's name in front of the error.
  const mlx::Array logits = TRY(step("forward_seq", forward_without_caches(model, {&token, 1}, device)));
  const auto vocab = static_cast<int32_t>(model.vocab_size());
  // A reshape keeps the number of elements, so this step succeeds only if the forward returned
  // exactly vocab values for the one token.
  const mlx::Array row = TRY(step("reshape logits", logits.reshape({1, vocab}, device)));
  // MLX arrays are lazy, so this is where the forward is computed and its runtime errors appear.
  // Evaluating here reports them as "eval logits" rather than under the argmax or max that follow.
  TRY_VOID(check("eval logits", row.eval()));
  const mlx::Array top = TRY(step("argmax", mlx::ops::arith::argmax(row, -1, device)));
  TRY_VOID(check("eval top", top.eval()));
  const mlx::Array max = TRY(step("max_axis", mlx::ops::arith::max_axis(row, device)));
  TRY_VOID(check("eval max", max.eval()));
  const std::vector<uint8_t> top_bytes = TRY(step("to_bytes top", top.to_bytes()));
  const std::vector<uint8_t> max_bytes = TRY(step("to_bytes max", max.to_bytes()));
  // Guards the 4-byte copy below. max_bytes needs no such check because max_logit_value tests the
  // length itself.
  if (top_bytes.size() < 4) return common::fail(std::string("to_bytes top: no index was returned"));
  ForwardProbe probe;
  std::memcpy(&probe.top_token, top_bytes.data(), 4);
  probe.max_logit = max_logit_value(max_bytes, max.dtype());
  return probe;
}

common::Result<std::string, std::string> run_decode_probe(const std::filesystem::path& model_dir,
                                                          const loader::ShardIndex& index,
                                                          const std::vector<ResolvedTensor>& resolved,
                                                          const InfoEventSource& events) {
  // The shard set stays open until the function returns, so the views taken in the loop are used
  // while it is still alive.
  auto shards = loader::ShardSet::open(model_dir, index);
  if (!shards.ok()) return common::fail("ShardSet::open: " + shards.error().display());
  std::vector<const ResolvedTensor*> sampled;
  for (const ResolvedTensor& t : resolved) {
    // Stops at three tensors, taken in the order of resolved. A model with 200 matching tensors
    // has its first three sampled, and one with two has both.
    if (sampled.size() == kDecodeProbeSamples) break;
    if (t.kind == TensorKind::Mxfp) sampled.push_back(&t);
  }
  // Having nothing to sample is a success with its own text, so the caller prints it without the
  // error wording.
  if (sampled.empty()) return std::string("skipped (no mxfp tensors found)");

  bool nan_seen = false;
  for (const ResolvedTensor* t : sampled) {
    loader::MappedTensor views[2];
    const std::string names[2] = {t->base + ".weight", t->base + ".scales"};
    for (size_t i = 0; i < 2; ++i) {
      auto view = loader::view(shards->shards, index.weight_map, names[i]);
      if (!view.ok()) return common::fail("view " + names[i] + ": " + view.error().display());
      views[i] = std::move(view).value();
    }
    std::string error;
    const std::optional<size_t> nan_count = decode_first_row(t->base, views[0], views[1], error);
    // Both a failure and a skip return nullopt, so error has to be tested first. A failure ends
    // the probe; a skipped tensor is passed over and records no event.
    if (!error.empty()) return common::fail(error);
    if (!nan_count) continue;
    if (*nan_count != 0) {
      warn("decode probe: NaN values detected", {{"tensor", t->base}, LogField::number("nan_count", *nan_count)});
      nan_seen = true;
    }
    // Counts of zero are recorded too, so a tensor that was decoded without NaN still leaves an
    // event. A recorder failure here comes back as the probe's error string, which run_info prints
    // instead of ending the command.
    auto recorded = events.record("stage1", "probe_decode_nan", "count", t->base, static_cast<double>(*nan_count));
    if (!recorded.ok()) return common::fail("metrics record probe: " + std::string(recorded.error().text()));
  }
  return std::string(nan_seen ? "nan_detected (" : "ok (") + std::to_string(sampled.size()) +
         " mxfp tensors, first row each)";
}

SmokeVerdictRow smoke_verdict_row(models::SmokeVerdict::Kind kind) {
  using Kind = models::SmokeVerdict::Kind;
  switch (kind) {
    case Kind::Ok:
      return {"ok", 0, 0};
    case Kind::BrokenPunctLoop:
      return {"broken_punct_loop", 1, 1};
    case Kind::BrokenNan:
      return {"broken_nan", 2, 1};
    case Kind::Inconclusive:
      return {"inconclusive", 3, 4};
  }
  // Reached only by a value outside the listed enumerators, which is treated like Inconclusive.
  return {"inconclusive", 3, 4};
}

// Status 5 covers both the Model and the ArchUnsupported kinds, and other load errors give 3. The
// caller compares with 5 to choose between "skipped" and "load-fail", so the two places must
// agree.
int smoke_load_failure_status(const Error& load_error) {
  const Error::Kind kind = load_error.kind();
  return kind == Error::Kind::Model || kind == Error::Kind::ArchUnsupported ? 5 : 3;
}

float smoke_max_abs_logit(const std::vector<models::ProbeStep>& steps) {
  // Starting at zero makes an empty run give 0. Steps of 12.5, NaN and 14.0 give 14.0, so NaN
  // steps show up through their nan count and not here.
  float most = 0.0f;
  for (const auto& s : steps)
    if (s.max_abs_logit > most) most = s.max_abs_logit;  // a NaN compares false
  return most;
}

// Steps are numbered from 0. The seed is quoted as JSON, so special characters in it cannot break
// the line, while each token's text is inserted as it is.
std::string smoke_report_text(const models::SmokeVerdict& verdict, uint32_t bos_id, size_t prompt_len,
                              const std::vector<models::ProbeStep>& steps) {
  std::string out = "smoke_probe: " + std::string(smoke_verdict_row(verdict.kind).label) + "\n";
  out += "  prompt: bos=" + std::to_string(bos_id) + " seed=" + common::json::debug_quoted(models::arch::kSmokeSeed) +
         " (" + std::to_string(prompt_len) + " tokens)\n";
  out += "  generated:\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    out += "    step " + std::to_string(i) + ": " + std::to_string(s.token_id) + " '" + s.piece + "'  |max|=" +
           fixed_decimals(s.max_abs_logit, 4) + "  nan=" + std::to_string(s.nan_count) + "\n";
  }
  out += "  verdict: " + verdict.debug() + "\n";
  return out;
}

CommandResult<int> run_smoke_probe_report(const SmokeProbeInputs& in, const InfoEventSource& events,
                                          std::ostream& out) {
  info("smoke_probe: loading model via arch::load_model", {{"arch", in.arch}, {"device", std::string(device_name(in.device))}});
  auto model = models::arch::load_model(in.model_dir, in.device == mlx::Device::Gpu);
  if (!model.ok()) {
    // A load failure returns a status as a normal result rather than a CommandError, so the reason
    // is printed as part of the report and run_info passes the status on.
    const int status = smoke_load_failure_status(model.error());
    const std::string why = model.error().display();
    if (status == 5) {
      warn("smoke_probe: architecture not supported", {{"error", why}});
      out << "smoke_probe: skipped (unsupported arch: " << why << ")\n" << std::flush;
    } else {
      warn("smoke_probe: supported arch failed to load", {{"error", why}});
      out << "smoke_probe: load-fail (" << why << ")\n" << std::flush;
    }
    return status;
  }
  print_load_phases_json(out);
  // Resolved even when the chat template later supplies the prompt, because the report prints this
  // id. A vocabulary without a matching token therefore ends the command here.
  const uint32_t bos = TRY(load_bos_id(in.model_dir));
  info("smoke_probe: resolved BOS token id", {LogField::number("bos_id", bos)});
  auto tokenizer = tokenizer::Tokenizer::from_file(in.model_dir / "tokenizer.json");
  if (!tokenizer.ok()) return common::fail(CommandError("smoke_probe: load tokenizer: " + tokenizer.error().message));

  std::vector<uint32_t> prompt;
  // The templated prompt is preferred. If there is none, or it is empty, the prompt is built from
  // the start token and the seed, and a failure there ends the command.
  if (auto templated = server::smoke_prompt_ids(in.model_dir, **tokenizer); templated && !templated->empty()) {
    prompt = std::move(*templated);
  } else {
    auto bare = models::arch::smoke_prompt_ids(**tokenizer, bos);
    if (!bare.ok()) return common::fail(CommandError("smoke_probe: build seed prompt: " + bare.error().display()));
    prompt = std::move(bare).value();
  }
  info("smoke_probe: running 8-token greedy generation from seeded prompt",
       {{"kv_quant_override", in.kv_quant ? in.kv_quant->fmt() : "none"},
        {"max_ctx_override", in.max_ctx ? std::to_string(*in.max_ctx) : "none"},
        LogField::number("prompt_len", prompt.size()),
        {"seed", std::string(models::arch::kSmokeSeed)}});
  std::optional<int32_t> max_ctx;
  // Limits the value before narrowing it to a signed type: 4000000000 becomes 2147483647 instead
  // of turning negative. An unset option stays unset.
  if (in.max_ctx) max_ctx = static_cast<int32_t>(std::min<uint32_t>(*in.max_ctx, INT32_MAX));
  auto steps = models::arch::run_smoke_steps(*model, **tokenizer, prompt, in.device, in.kv_quant, max_ctx, 1);
  if (!steps.ok()) return common::fail(CommandError("smoke_probe: generate_greedy: " + steps.error().display()));
  const models::SmokeVerdict verdict = models::arch::classify_smoke(*steps);
  // Printed before the events are recorded, so a recorder failure does not cost the user the
  // report.
  out << smoke_report_text(verdict, bos, prompt.size(), *steps) << std::flush;

  const SmokeVerdictRow row = smoke_verdict_row(verdict.kind);
  const float max_abs = smoke_max_abs_logit(*steps);
  struct Event {
    const char* op;
    const char* unit;
    std::string_view notes;
    double value;
  };
  const Event rows[] = {{"smoke_steps", "count", "", static_cast<double>(steps->size())},
                        {"smoke_verdict", "enum", row.label, row.event_value},
                        {"smoke_max_abs_logit", "abs", "", static_cast<double>(max_abs)}};
  // Recorded in array order, and the first failure stops the loop, so events before it may already
  // be stored.
  for (const Event& e : rows) {
    auto recorded = events.record("stage1", e.op, e.unit, e.notes, e.value);
    if (!recorded.ok())
      return common::fail(CommandError("metrics record " + std::string(e.op) + ": " + std::string(recorded.error().text())));
  }
  info("smoke_probe complete", {{"verdict", std::string(row.label)}, LogField::number("n_steps", steps->size()),
                                LogField::number("max_abs_overall", max_abs)});
  return row.status;
}

}  // namespace tessel::commands
