/*
 * Loads a verifier and a draft model, checks that they can work as a pair, and routes each
 * generation request to the greedy or the sampling loop. The verifier is loaded and tested first,
 * so one that cannot serve is refused before the draft is read from disk. Both models end up in
 * shared, const ownership inside the dispatcher, which is itself handed out as const. A dispatcher
 * can also be built from a verifier alone, in which case that model fills both roles.
 */
#include "tessel/models/speculative/dispatcher.h"

#include <cmath>

#include "common/log.h"
#include "tessel/models/arch/loader.h"

namespace tessel::models::speculative {
namespace {

constexpr const char* kTarget = "tessel_models::speculative";

// Gpu alone sets the loader's flag; another device loads with it off. Shared ownership lets one
// loaded model stand on both sides of a pair, as load_verifier needs.
Result<std::shared_ptr<const arch::Architecture>> load_shared(const std::filesystem::path& dir, mlx::Device device) {
  arch::Architecture model = TRY(arch::load_model(dir, device == mlx::Device::Gpu));
  return std::make_shared<const arch::Architecture>(std::move(model));
}

}  // namespace

Result<std::shared_ptr<const SpeculativeDispatcher>> SpeculativeDispatcher::load_speculative(
    const std::filesystem::path& verifier_dir, const std::filesystem::path& draft_dir, mlx::Device device) {
  common::log(common::LogLevel::Info, kTarget, "speculative: load_speculative \xE2\x80\x94 loading verifier",
              {{"verifier", verifier_dir.string()}, {"draft", draft_dir.string()}});
  auto verifier = TRY(load_shared(verifier_dir, device));
  // Refused here rather than on every request: each round runs the verifier over several rows
  // and the draft over its own caches.
  if (!verifier->has_verify_pass()) {
    return common::fail(Error::model("speculative: --draft-model needs a target whose family has a several-row verify "
                                     "pass; " + std::string(arch::display_name(verifier->kind())) + " (" +
                                     verifier_dir.string() + ") has none (served: " + arch::verify_pass_families() +
                                     ")"));
  }
  common::log(common::LogLevel::Info, kTarget, "speculative: load_speculative \xE2\x80\x94 loading draft",
              {{"verifier", verifier_dir.string()}});
  auto draft = TRY(load_shared(draft_dir, device));
  if (!draft->forwards_over_caller_caches()) {
    return common::fail(Error::model("speculative: the draft model's family " +
                                     std::string(arch::display_name(draft->kind())) + " (" + draft_dir.string() +
                                     ") cannot run over the pairing's caches (served: " +
                                     arch::verify_pass_families() + ")"));
  }
  common::log(common::LogLevel::Info, kTarget, "speculative: load_speculative \xE2\x80\x94 both loaded",
              {{"verifier_summary", verifier->config_summary()}, {"draft_summary", draft->config_summary()}});
  if (verifier->vocab_size() != draft->vocab_size()) {
    return common::fail(Error::model("speculative: vocab mismatch \xE2\x80\x94 verifier=" +
                                     std::to_string(verifier->vocab_size()) +
                                     " draft=" + std::to_string(draft->vocab_size())));
  }
  // Both pointers are moved away here, so the error texts above must read the models first and
  // later steps must go through pair.
  auto pair = std::make_shared<const SpeculativeDispatcher>(std::move(verifier), std::move(draft), device);
  // The draft's copy for its greedy steps is made with the models, not on the first request.
  TRY_VOID(prepare_cold_rows(pair->draft(), pair->draft_rows(), {}, device));
  return pair;
}

Result<std::shared_ptr<const SpeculativeDispatcher>> SpeculativeDispatcher::load_verifier(
    const std::filesystem::path& verifier_dir, mlx::Device device) {
  common::log(common::LogLevel::Info, kTarget, "speculative: load_speculative \xE2\x80\x94 loading verifier",
              {{"verifier", verifier_dir.string()}, {"draft", verifier_dir.string()}});
  auto verifier = TRY(load_shared(verifier_dir, device));
  // The same pointer is passed twice, so the weights are loaded once and the vocabularies agree by
  // construction.
  return std::make_shared<const SpeculativeDispatcher>(verifier, verifier, device);
}

Result<std::vector<ProbeStep>> SpeculativeDispatcher::spec_generate_greedy(const SpecRequest& request) const {
  // The order of these tests shows in the result: k == 0 fails even when max_tokens is 0, while an
  // empty prompt with max_tokens 0 gives an empty list, not an error.
  if (request.k == 0) return common::fail(Error::model("spec_generate_greedy: k must be >= 1"));
  if (request.max_tokens == 0) return std::vector<ProbeStep>{};
  if (request.prompt.empty()) return common::fail(Error::model("spec_generate_greedy: empty prompt_ids"));
  const float t = request.sampling.temperature;
  // A temperature of 0.7 samples; 0, a negative value or NaN all take the greedy loop.
  if (!std::isnan(t) && t > 0.0f) return spec_generate_stochastic_cached(request);
  return spec_generate_greedy_cached(request);
}

}  // namespace tessel::models::speculative
