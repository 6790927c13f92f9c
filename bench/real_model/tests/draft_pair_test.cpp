// Published weights as a speculative pair: HuggingFaceTB/SmolLM2-135M-Instruct drafting for
// HuggingFaceTB/SmolLM2-360M-Instruct (Llama checkpoints, which tessel runs as published).
// Speculative greedy decoding gives plain greedy decoding's tokens exactly, whatever the draft
// proposes. Needs the hub (the weights are downloaded once into the model cache); without it the
// check skips off CI and fails in CI.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "published_model.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/tokenizer/tokenizer.h"
#include "testkit/required_check.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel;

constexpr const char* kDraftRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr const char* kTargetRepo = "HuggingFaceTB/SmolLM2-360M-Instruct";
constexpr uint32_t kImEnd = 2;  // <|im_end|>, the end of an assistant turn
constexpr size_t kSteps = 64;

// The bf16 form of a published model, or why it is not there.
struct Form {
  fs::path bf16;
  std::string missing;
};

Form bf16_form(const std::string& repo) {
  Form out;
  std::ostringstream progress;
  auto fetched = real_model::fetch(repo, progress, false);
  if (!fetched.ok()) {
    out.missing = "the model hub does not serve " + repo + " here (" + fetched.error().message + ")";
    return out;
  }
  out.bf16 = real_model::ensure_forms(repo, *fetched, progress);
  return out;
}

std::vector<std::string> prompts() {
  std::vector<std::string> out;
  for (const char* q : {"What is the capital of France?", "Write a haiku about the sea.",
                        "Explain in two sentences why the sky is blue."})
    out.push_back("<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
                  "<|im_start|>user\n" + std::string(q) + "<|im_end|>\n<|im_start|>assistant\n");
  return out;
}

std::vector<uint32_t> ids_of(const std::vector<models::ProbeStep>& steps) {
  std::vector<uint32_t> out;
  for (const auto& s : steps) out.push_back(s.token_id);
  return out;
}

}  // namespace

// Both with float caches in the middle layers and with the default k8v8 throughout, on the
// device `tessel serve` uses by default.
TEST(RealModelSpeculative, SmolLm2PairGivesPlainGreedyTokens) {
  const Form target = bf16_form(kTargetRepo);
  if (!target.missing.empty()) TESTKIT_SKIP_OR_FAIL(target.missing);
  const Form draft = bf16_form(kDraftRepo);
  if (!draft.missing.empty()) TESTKIT_SKIP_OR_FAIL(draft.missing);
  const auto device = mlx::Device::Gpu;
  auto pair = models::speculative::SpeculativeDispatcher::load_speculative(target.bf16, draft.bf16, device);
  ASSERT_TRUE(pair.ok()) << pair.error().display();
  auto tokenizer = tokenizer::Tokenizer::from_file(target.bf16 / "tokenizer.json");
  ASSERT_TRUE(tokenizer.ok());
  const uint32_t eos[] = {kImEnd};
  for (const auto kind : {kv_quant::KvQuant::Kind::None, kv_quant::KvQuant::Kind::K8V8}) {
    const kv_quant::KvQuant quant(kind);
    for (const std::string& text : prompts()) {
      SCOPED_TRACE(quant.fmt() + " " + text);
      auto prompt = (*tokenizer)->encode(text);
      ASSERT_TRUE(prompt.ok());
      models::GenerateArgs args;
      args.prompt = *prompt;
      args.max_tokens = kSteps;
      args.device = device;
      args.eos_ids = eos;
      args.prompt_cache_slots = 0;
      auto plain = (*pair)->verifier().generate_greedy(args, quant);
      ASSERT_TRUE(plain.ok()) << plain.error().display();
      models::speculative::SpecRequest request;
      request.prompt = *prompt;
      request.max_tokens = kSteps;
      request.k = 4;
      request.kv_quant = quant;
      request.eos_ids = eos;
      auto drafted = (*pair)->spec_generate_greedy(request);
      ASSERT_TRUE(drafted.ok()) << drafted.error().display();
      EXPECT_EQ(ids_of(*drafted), ids_of(*plain));
    }
  }
}
