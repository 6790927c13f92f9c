/*
 * Builds the callback that decides whether a model may be loaded. model_smoke_run supplies the
 * model side, which renders a prompt, loads a separate copy and decodes with it; make_load_probe
 * wraps any such run, logs its progress and translates the outcome into success or a refusal text.
 * Keeping the two apart lets a run without a real model be put in its place.
 */
#include "tessel/server/smoke_probe/smoke_probe.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/smoke.h"
#include "tessel/server/chat_template/chat_template.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::openai::state";

using Verdict = models::SmokeVerdict;

}  // namespace

std::optional<std::vector<uint32_t>> templated_smoke_prompt(const std::filesystem::path& folder) {
  // A tokenizer that does not load leaves the probe on the bare question.
  auto tokenizer = load_tokenizer(folder);
  // None is a normal result here, so the probe still runs when the tokenizer can't be loaded.
  if (!tokenizer.ok()) return std::nullopt;
  return smoke_prompt_ids(folder, **tokenizer);
}

SmokeRun model_smoke_run(mlx::Device device, uint64_t prompt_cache_slots) {
  // Device and slot count are captured by value, so the returned function can be called long after
  // this one has ended.
  return [device, prompt_cache_slots](const std::filesystem::path& folder) -> Result<Verdict> {
    // A missing template is passed on as none, whereas a failed load leaves through TRY and
    // reaches make_load_probe as an error.
    std::optional<std::vector<uint32_t>> templated = templated_smoke_prompt(folder);
    // A copy of its own, for the device the server's copy will run on: a model that only
    // breaks on one device must be judged there.
    models::arch::Architecture probe_model =
        TRY(models::arch::load_model(folder, device == mlx::Device::Gpu));
    // The probe model is a local of this lambda, so its copy is released when the call returns,
    // before the server goes on to its own load.
    return models::arch::run_smoke_probe(probe_model, folder, device, std::nullopt, std::nullopt,
                                         std::move(templated), prompt_cache_slots);
  };
}

LoadProbe make_load_probe(SmokeRun run) {
  return [run = std::move(run)](const std::string& model_id,
                                const std::filesystem::path& folder) -> common::Result<void, std::string> {
    common::log(common::LogLevel::Info, kTarget, "B5: running smoke probe before first load",
                {{"model_id", model_id}, {"path", folder.string()}});
    // The start is logged before the run, so even a run that ends in an error leaves a trace of
    // which model was probed.
    auto verdict = run(folder);
    // An error means no verdict was reached. It blocks the load just as a broken verdict does, but
    // with its own prefix, so callers can tell them apart.
    if (!verdict.ok()) return common::fail("smoke probe error for '" + model_id + "': " + verdict.error().display());
    const Verdict& v = *verdict;
    switch (v.kind) {
      case Verdict::Kind::BrokenPunctLoop:
        common::log(common::LogLevel::Error, kTarget, "B5: smoke probe FAILED — BrokenPunctLoop; refusing to serve",
                    {{"model_id", model_id},
                     {"dominant_piece", v.dominant_piece},
                     common::LogField::number("distinct_ids", v.distinct_ids)});
        return common::fail("smoke probe failed for '" + model_id + "': broken_punct_loop (dominant='" +
                            v.dominant_piece + "', distinct_ids=" + std::to_string(v.distinct_ids) + ")");
      case Verdict::Kind::BrokenNan:
        common::log(common::LogLevel::Error, kTarget, "B5: smoke probe FAILED — BrokenNan; refusing to serve",
                    {{"model_id", model_id}, common::LogField::number("at_step", v.at_step)});
        return common::fail("smoke probe failed for '" + model_id + "': broken_nan at step " +
                            std::to_string(v.at_step));
      // Inconclusive lets the load go ahead: only a verdict of broken refuses a model. The logged
      // verdict keeps the two apart.
      case Verdict::Kind::Ok:
      case Verdict::Kind::Inconclusive:
        common::log(common::LogLevel::Info, kTarget, "B5: smoke probe passed",
                    {{"model_id", model_id}, {"verdict", v.debug()}});
        return {};
    }
    return {};
  };
}

LoadProbe load_time_smoke_probe(const engine::ModelLoadConfig& load) {
  // Both values are copied out of the config here, so the probe keeps no reference to it.
  return make_load_probe(model_smoke_run(load.device, load.prompt_cache_slots));
}

}  // namespace tessel::server
