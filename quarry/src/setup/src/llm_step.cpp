#include "llm_step.h"

#include <nlohmann/json.hpp>

#include "quarry/doctor/probes.h"
#include "quarry/embed/embedder.h"
#include "quarry/llm/llm_client.h"
#include "quarry/setup/setup.h"

namespace quarry::setup {
namespace {

constexpr std::chrono::seconds kModelListLimit{5};
constexpr std::chrono::seconds kVerifyLimit{300};
constexpr size_t kModelsShown = 15;
constexpr const char* kSkipping =
    "  Skipping — indexing still works; enrichment and `ask` will wait until the endpoint is up.\n\n";

void print_introduction(std::ostream& out) {
  out << "Step 2/4 — LLM backend (used to summarize and extract facts from\n"
         "every document, and for the `ask` tool)\n\n"
         "Any OpenAI-compatible inference server works: LM Studio, Ollama,\n"
         "llama.cpp, vLLM, or a hosted provider — point the base URL at\n"
         "whichever serves you best.\n\n"
         "Happy path on Linux: LM Studio (https://lmstudio.ai)\n"
         "  1. Install LM Studio and download a model in its UI\n"
         "  2. Open the Developer tab → Start Server (default port 1234)\n"
         "  3. If the server requires an API token, copy it from the same tab\n\n";
}

void print_models(std::ostream& out, const std::vector<std::string>& ids, bool large_memory) {
  out << "  ✓ endpoint answered with " << ids.size() << " model(s)\n";
  if (ids.empty()) {
    out << "  ! the server lists no models yet — download/load one in your server's UI (LM Studio: the "
           "search tab), "
           "then set [llm] model later\n";
  } else {
    out << "  available models:\n";
    for (size_t i = 0; i < ids.size() && i < kModelsShown; ++i) out << "    - " << ids[i] << "\n";
    if (ids.size() > kModelsShown) out << "    … and " << ids.size() - kModelsShown << " more\n";
  }
  if (large_memory) {
    out << "  suggestion for this machine (32 GB+): a gemma-4-12b variant — multimodal, so one model covers "
           "text "
           "and vision passes. Any instruction-tuned model works.\n";
  } else {
    out << "  pick any instruction-tuned model your hardware runs well; a multimodal one lets a single model "
           "cover "
           "text and vision passes, otherwise set a separate vision model.\n";
  }
}

// Asks the model what enrichment asks of it, a structured answer, so that a model that only
// ever fills its reasoning (and would fail every document) is found here and not in the scan.
void verify_model(std::ostream& out, const Config& config) {
  out << "  verifying the model answers (first call may load it — up to a minute)… ";
  out.flush();
  LlmLimits limits;
  limits.total = kVerifyLimit;
  auto answered = [&]() -> Result<void> {
    const LlmClient client = TRY(LlmClient::from_config(config, limits));
    const nlohmann::json schema = {{"type", "object"},
                                   {"properties", {{"ok", {{"type", "boolean"}}}}},
                                   {"required", {"ok"}},
                                   {"additionalProperties", false}};
    const nlohmann::json reply = TRY(client.chat_json("Reply with the JSON object {\"ok\": true}.",
                                                      {TextPart{"Are you there?"}}, "readiness", schema));
    if (!reply.is_object()) return common::fail(Error("the answer is not a JSON object: " + reply.dump()));
    return {};
  }();
  if (answered.ok()) {
    out << "✓\n\n";
    return;
  }
  out << "failed (" << answered.error().display()
      << ")\n  until the model gives a usable answer, enrichment fails on every document: check the model id "
         "and that the server is running, choose a model that answers without long reasoning or raise [llm] "
         "max_tokens, or turn enrichment off with enrich = false in [llm]\n\n";
}

Result<void> choose_models(Dialogue& dialogue, Config& config, const std::vector<std::string>& ids,
                           bool large_memory) {
  print_models(dialogue.out(), ids, large_memory);
  LlmConfig& llm = config.llm;
  llm.model = TRY(dialogue.prompt("enrichment model", default_model(ids, llm.model, large_memory)));
  llm.vision_model = TRY(dialogue.prompt("vision model (for PDF pages/images; same is fine if multimodal)",
                                         llm.vision_model.empty() ? llm.model : llm.vision_model));
  verify_model(dialogue.out(), config);
  return {};
}

}  // namespace

Result<void> step_llm(Dialogue& dialogue, Config& config, std::optional<uint64_t> memory_bytes) {
  std::ostream& out = dialogue.out();
  print_introduction(out);
  const std::string loaded_url = config.llm.base_url;
  while (true) {
    std::string url = TRY(dialogue.prompt("LLM base URL", config.llm.base_url));
    while (url.ends_with('/')) url.pop_back();
    config.llm.base_url = url;

    if (!config.privacy.allow_remote_endpoints && !is_loopback_url(url)) {
      out << "  ! " << url << " is not on this machine — enrichment sends document content there\n";
      if (TRY(dialogue.ask_yes_no("  Allow sending document content to this remote endpoint?", false))) {
        config.privacy.allow_remote_endpoints = true;
      } else {
        out << "  keeping loopback-only; enter a local URL instead\n\n";
        if (!dialogue.input_ended()) continue;
        // Nobody is left to type a local URL: the declined endpoint is not kept.
        config.llm.base_url = loaded_url;
        out << kSkipping;
        return {};
      }
    }

    auto answer = doctor::get_models(url, config.llm.api_key, kModelListLimit);
    if (answer.ok() && (answer->status == 401 || answer->status == 403)) {
      out << "  ! the endpoint rejected our credentials (HTTP 401/403)\n";
      const std::string token = TRY(dialogue.prompt("API token (LM Studio: Developer tab)", ""));
      if (token.empty()) {
        out << "  no token given; you can set [llm] api_key later\n\n";
        return {};
      }
      config.llm.api_key = token;
      continue;
    }
    if (!answer.ok() || !doctor::is_success(answer->status)) {
      out << "  ! could not reach " << url << ": "
          << (answer.ok() ? doctor::http_status_text(answer->status) : answer.error().display()) << "\n";
      const bool retry = TRY(dialogue.ask_yes_no("  Retry (server started now)?", true));
      if (retry && !dialogue.input_ended()) continue;
      out << kSkipping;
      return {};
    }
    return choose_models(dialogue, config, doctor::model_ids(answer->body), has_32_gb(memory_bytes));
  }
}

}  // namespace quarry::setup
