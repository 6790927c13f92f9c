// SpeculativeGenerator: which draft folders each kind loads, and requests streamed through the
// plain pairing, the Gemma 4 assistant and the Qwen3.5 drafter heads against the single-model
// generator's answers.

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine_fixtures.h"
#include "tessel/server/engine/admission.h"
#include "tessel/server/engine/speculative_generator.h"
#include "tessel/models/constraint/constraint.h"
#include "testkit/drafter_folders.h"
#include "testkit/gemma4_assistant_folder.h"

namespace tessel::server::engine {
namespace {

using namespace testing;
using models::speculative::DraftKind;

// Without a `max_ctx` the generator chooses the context limit itself, which the load test relies
// on. Caches stay unquantized so that comparing two generators' answers is not disturbed by
// rounding in the cache.
ModelLoadConfig cpu_load(std::optional<uint32_t> max_ctx = std::nullopt) {
  ModelLoadConfig load;
  load.device = mlx::Device::Cpu;
  load.max_ctx = max_ctx;
  load.kv_quant = kv_quant::KvQuant(kv_quant::KvQuant::Kind::None);
  return load;
}

// A Gemma 4 verifier with a tokenizer and a huge configured context, a plain draft of the same
// vocabulary, and an assistant folder.
struct Folders {
  // Has to stay the first member: the paths below are built from it, and members are initialized
  // in the order they are declared.
  testkit::TempDir tmp{"tessel-speculative"};
  std::filesystem::path verifier = tmp / "verifier";
  std::filesystem::path draft = tmp / "draft";
  std::filesystem::path assistant = tmp / "assistant";

  Folders() {
    // One recipe is written twice with small changes, so verifier and draft keep the same family,
    // shape and vocabulary. A draft token id must mean the same token to both.
    testkit::ModelFolderRecipe r;
    r.family = testkit::ModelFamily::Gemma4;
    r.dtype = testkit::WeightDtype::F32;
    r.shape.vocab_size = kVocab;
    r.shape.max_position_embeddings = 262144;
    r.tokenizer = true;
    testkit::write_model_folder(verifier, r);
    // Another seed gives the draft other weights. With the verifier's own seed the two would be
    // the same model, and the draft's proposals would hardly ever be rejected.
    r.seed = 9;
    // The draft folder goes without a tokenizer, and the plain pairing must still load.
    r.tokenizer = false;
    testkit::write_model_folder(draft, r);
    testkit::AssistantFolderRecipe a;
    a.vocab_size = kVocab;
    a.num_centroids = 15;  // 20 tokens each
    testkit::write_assistant_folder(assistant, a);
  }

  // Writes a config and no weights, so a case built on such a folder has to be refused from what
  // the config says. It can be const because it changes the disk and no member.
  void config(const std::string& name, const nlohmann::ordered_json& json) const {
    std::filesystem::create_directories(tmp / name);
    testkit::write_bytes(tmp / name / "config.json", json.dump());
  }
};

// Verifier, model id and device stay fixed; the draft, its kind and the block size vary. Each
// generator gets a mutex of its own, so generators built here do not wait for each other.
Result<std::shared_ptr<SpeculativeGenerator>> build(const Folders& f, const std::filesystem::path& draft,
                                                    std::optional<DraftKind> kind,
                                                    std::optional<size_t> block = std::nullopt) {
  return SpeculativeGenerator::from_snapshots_with_id(f.verifier, "tiny", cpu_load(), std::make_shared<std::mutex>(),
                                                      DraftSettings{draft, kind, block});
}

// The id has to be the one `build` passes, or the request is refused as a mismatch before any
// decoding.
GenerationRequest request_for(std::string_view prompt, uint32_t max_tokens) {
  GenerationRequest request;
  request.model_id = "tiny";
  request.prompt_ids = ids_of(prompt);
  request.max_tokens = max_tokens;
  request.enable_thinking = false;
  return request;
}

TEST(SpeculativeGeneratorLoad, EachKindLoadsItsDraftOrIsRefused) {
  const Folders f;
  f.config("plain-gemma4", {{"architectures", {"Gemma4ForConditionalGeneration"}}, {"model_type", "gemma4"}});
  f.config("llama", {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}});
  // An empty config names no architecture, so the refusal comes from the sidecar loader, which
  // looks for `text_config`.
  f.config("bare", nlohmann::ordered_json::object());
  // Differs from a known name in letter case, and the refusal below shows that the model type is
  // matched exactly.
  f.config("case", {{"architectures", {"SomethingElse"}}, {"model_type", "Gemma4_Assistant"}});
  struct Case {
    const char* name;
    std::filesystem::path draft;
    std::optional<DraftKind> kind;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"plain pairing", f.draft, std::nullopt, ""},
      {"assistant", f.assistant, DraftKind::Mtp, ""},
      // A folder of another kind is refused by that kind's loader.
      {"dflash", f.draft, DraftKind::DFlash, "DFlashDrafter: drafter hidden_size 2048 != verifier hidden_size 64"},
      {"eagle3", f.draft, DraftKind::Eagle3, "Eagle3Drafter: drafter hidden_size 2048 != verifier hidden_size 64"},
      {"sidecar", f.tmp / "bare", DraftKind::Mtp, "MtpDrafter: config.json missing `text_config`"},
      {"plain gemma4 as mtp", f.tmp / "plain-gemma4", DraftKind::Mtp,
       "draft model architecture 'Gemma4ForConditionalGeneration' is a plain Gemma4 model"},
      {"llama as mtp", f.tmp / "llama", DraftKind::Mtp,
       "draft model architecture 'LlamaForCausalLM' (model_type 'llama') is not a supported --draft-kind mtp family"},
      {"letter case", f.tmp / "case", DraftKind::Mtp, "(model_type 'Gemma4_Assistant') is not a supported"},
      {"unreadable draft config", f.tmp / "missing", DraftKind::Mtp, "load_config (draft): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto generator = build(f, c.draft, c.kind);
    if (!c.error.empty()) {
      ASSERT_FALSE(generator.ok());
      // Looks for the text anywhere in the message, because some cases pin a piece from the middle
      // of it.
      EXPECT_NE(generator.error().display().find(c.error), std::string::npos) << generator.error().display();
      continue;
    }
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    // Of the cases that load, the plain pairing has no kind and the assistant has one, so having a
    // kind stands for having an assistant here.
    EXPECT_EQ((*generator)->has_assistant(), c.kind.has_value());
    // The verifier's config allows 262144 positions, but with no limit asked for the generator
    // settles on 4096.
    EXPECT_EQ((*generator)->effective_max_ctx(), 4096u);
  }
  // The default block is 5. An asked block of 1 is raised to 2 on the next line.
  EXPECT_EQ(build(f, f.draft, std::nullopt).value()->block_size(), 5u);
  EXPECT_EQ(build(f, f.draft, std::nullopt, 1).value()->block_size(), 2u);
}

// Greedy answers equal the single-model generator's, through both loops; the finish reason is
// "length" at the budget and "stop" at an end-of-sequence id.
TEST(SpeculativeGeneratorStream, AnswersEqualThePlainGenerator) {
  const Folders f;
  // The baseline is built from the same folder and load settings as the speculative generators, so
  // a difference in the answer can come only from the speculative loop.
  auto plain = ArchGenerator::from_snapshot_with_id(f.verifier, "tiny", cpu_load(), std::make_shared<std::mutex>());
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  auto stream = (*plain)->generate(request_for("hello there, model", 12));
  const Drained expected = drain(stream);
  ASSERT_FALSE(expected.error) << *expected.error;
  // Guards against an empty comparison, and `back()` below needs at least one token.
  ASSERT_FALSE(expected.tokens.empty());

  // No kind takes the plain draft loop, and `Mtp` with the assistant folder takes the other one.
  for (auto [draft, kind] : {std::pair{f.draft, std::optional<DraftKind>()},
                             std::pair{f.assistant, std::optional<DraftKind>(DraftKind::Mtp)}}) {
    auto generator = build(f, draft, kind);
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    auto s = (*generator)->generate(request_for("hello there, model", 12));
    const Drained got = drain(s);
    ASSERT_FALSE(got.error) << *got.error;
    // Texts are compared whole and not token by token, so the streams may split the answer into
    // different pieces.
    EXPECT_EQ(got.text(), expected.text());
    ASSERT_FALSE(got.tokens.empty());
    // The finish reason is read from the last token of each stream, so both must stop for the same
    // reason as well as with the same text.
    EXPECT_EQ(got.tokens.back().finish_reason, expected.tokens.back().finish_reason);
  }
}

// A Qwen3.5 hybrid verifier with a tokenizer and a drafter folder of each kind.
struct HybridFolders {
  testkit::TempDir tmp{"tessel-drafter-heads"};
  std::filesystem::path verifier = tmp / "verifier";

  HybridFolders() {
    testkit::write_model_folder(verifier, recipe());
    testkit::MtpSidecarRecipe sidecar;
    // The sidecar is built from the verifier's own recipe, so its sizes match the model it drafts
    // for.
    sidecar.verifier = recipe();
    // The three folder names must equal `display(kind)`, because the test below builds its draft
    // path from that string.
    testkit::write_mtp_sidecar_folder(tmp / "mtp", sidecar);
    testkit::write_dflash_folder(tmp / "dflash", testkit::DFlashRecipe{});
    testkit::Eagle3Recipe eagle;
    eagle.vocab_size = kVocab;
    // The draft vocabulary is as large as the verifier's, so no token the verifier may choose is
    // out of the drafter's reach by size.
    eagle.draft_vocab_size = kVocab;
    testkit::write_eagle3_folder(tmp / "eagle3", eagle);
  }

  // Returns a fresh copy at each call, so the verifier folder and the sidecar start from equal
  // values and neither can change the other's.
  static testkit::ModelFolderRecipe recipe() {
    testkit::ModelFolderRecipe r;
    r.family = testkit::ModelFamily::Qwen3_5Moe;
    r.shape.num_layers = 4;
    r.shape.vocab_size = kVocab;
    r.dtype = testkit::WeightDtype::F32;
    r.tie_word_embeddings = false;
    r.tokenizer = true;
    return r;
  }
};

// Each drafter head answers what the single-model generator answers.
TEST(SpeculativeGeneratorStream, DrafterHeadsAnswerAsThePlainGenerator) {
  const HybridFolders f;
  auto plain = ArchGenerator::from_snapshot_with_id(f.verifier, "tiny", cpu_load(), std::make_shared<std::mutex>());
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  auto stream = (*plain)->generate(request_for("hello there, model", 10));
  const Drained expected = drain(stream);
  ASSERT_FALSE(expected.error) << *expected.error;
  ASSERT_FALSE(expected.tokens.empty());

  for (DraftKind kind : {DraftKind::Mtp, DraftKind::DFlash, DraftKind::Eagle3}) {
    SCOPED_TRACE(std::string(models::speculative::display(kind)));
    auto generator = SpeculativeGenerator::from_snapshots_with_id(
        f.verifier, "tiny", cpu_load(), std::make_shared<std::mutex>(),
        DraftSettings{f.tmp / std::string(models::speculative::display(kind)), kind, std::nullopt});
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    const DrafterHeads& heads = (*generator)->heads();
    // The three checks together say that the head of the asked kind is loaded and the other two
    // stay null.
    EXPECT_EQ(heads.mtp != nullptr, kind == DraftKind::Mtp);
    EXPECT_EQ(heads.dflash != nullptr, kind == DraftKind::DFlash);
    EXPECT_EQ(heads.eagle3 != nullptr, kind == DraftKind::Eagle3);
    common::LogCapture logs;
    auto s = (*generator)->generate(request_for("hello there, model", 10));
    const Drained got = drain(s);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.text(), expected.text());
    // Equal text alone would also come from a plain loop without a drafter. The one "done" event
    // under the kind's own name shows that its loop served the request.
    EXPECT_EQ(logs.find(std::string(models::speculative::display(kind)) + "_generate_greedy: done").size(), 1u);
  }
}

TEST(SpeculativeGeneratorStream, RefusalsAndEmptyBudgets) {
  const Folders f;
  auto generator = build(f, f.draft, std::nullopt).value();
  struct Case {
    const char* name;
    // Each case starts from a request that would be served and spoils one thing in it, so the
    // error can be traced to that change.
    std::function<void(GenerationRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other model", [](GenerationRequest& r) { r.model_id = "other"; },
       "model id mismatch: generator serves 'tiny', got 'other'"},
      {"empty prompt", [](GenerationRequest& r) { r.prompt_ids.clear(); }, "empty prompt"},
      {"response format",
       [](GenerationRequest& r) { r.constraint = std::make_unique<models::NoOpConstraint>(); },
       "speculative_decode_with_response_format_unsupported"},
      {"zero tokens", [](GenerationRequest& r) { r.max_tokens = 0; }, "speculative generation produced zero tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationRequest request = request_for("abc", 4);
    // A single permit makes a leak visible: while the request holds it, nothing is available.
    async::Semaphore queue(1);
    auto admitted = admit_request(queue, std::make_shared<std::atomic<uint64_t>>(0), 0);
    ASSERT_TRUE(admitted.ok());
    // From here the request owns the permit, and it travels with the request into `generate`. A
    // refusal on any of these paths has to give it back.
    request.admission = std::move(admitted->admission);
    c.change(request);
    auto s = generator->generate(std::move(request));
    const Drained got = drain(s);
    EXPECT_TRUE(got.tokens.empty());
    // Refusals arrive as an error on the stream, since `generate` returns a stream even for a
    // request it will not serve. A budget of zero tokens ends the same way and not as an empty
    // answer.
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->find(c.error), std::string::npos) << *got.error;
    EXPECT_EQ(queue.available(), 1u) << "the GPU queue permit is released";
  }
}

// A reader that goes away ends the loop after the current round: the next request does not wait
// for the first one's budget.
TEST(SpeculativeGeneratorStream, AGoneReaderEndsTheLoop) {
  const Folders f;
  auto generator = build(f, f.draft, std::nullopt).value();
  common::LogCapture logs;
  {
    // The budget is far larger than the test needs but below the 4096 context, so the request is
    // accepted and would go on for long if nothing stopped it.
    auto s = generator->generate(request_for("abc", 3000));
    // Waiting for a first value proves that the loop is running before the reader leaves;
    // otherwise the request might be dropped before it started. The time limit turns a stuck
    // generator into a failed check.
    auto first = s.receive(async::Wait::after(std::chrono::seconds(30)));
    ASSERT_EQ(first.status, async::ReceiveStatus::Value);
  }
  // Leaving the block above destroyed the first stream, which is how the reader goes away. This
  // request uses the same generator, so its answer shows that the generator is usable again.
  auto s = generator->generate(request_for("abc", 2));
  const Drained got = drain(s);
  ASSERT_FALSE(got.error) << *got.error;
  // Checked after the second request has drained, because the first loop may still be finishing
  // its round when its reader leaves.
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "spec_generate_greedy_cached: cancelled"));
}

}  // namespace
}  // namespace tessel::server::engine
