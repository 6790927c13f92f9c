// ArchGenerator built from tiny random-weight model folders, and requests through a real model.

#include <gtest/gtest.h>

#include <fstream>

#include "common/log.h"
#include "engine_fixtures.h"
#include "tessel/mlx/memory.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server::engine {
namespace {

using namespace testing;
using Kind = kv_quant::KvQuant::Kind;

// Each test builds its own folder, because several of them delete or rewrite files in it before
// the load.
struct Folder {
  testkit::TempDir tmp{"tessel-engine-model"};
  testkit::ModelFolder built;

  explicit Folder(testkit::ModelFamily family = testkit::ModelFamily::Qwen3, uint32_t max_positions = 32768) {
    testkit::ModelFolderRecipe recipe;
    recipe.family = family;
    recipe.shape.max_position_embeddings = max_positions;
    recipe.tokenizer = true;
    built = testkit::write_model_folder(tmp / "model", recipe);
  }

  // Overwrites the stored bytes of one tensor with bf16 NaN values.
  void poison(const std::string& tensor) const {
    // A failed ASSERT returns from poison only, so the calling test would go on with an unpoisoned
    // folder and fail at its own checks.
    const testkit::BuiltTensor* t = built.find(tensor);
    ASSERT_NE(t, nullptr);
    const auto path = built.dir / t->shard;
    std::string bytes = testkit::read_file(path);
    // The tensor is located by its content, not by an offset, so the first matching run of bytes
    // in the shard is the one overwritten.
    const size_t at = bytes.find(t->bytes);
    ASSERT_NE(at, std::string::npos);
    // Each bf16 value takes two bytes, low byte first, so C0 7F reads as 0x7FC0: an exponent of
    // all ones with a non-zero mantissa, which is a NaN. The length stays the same, so nothing
    // else in the shard moves.
    for (size_t i = 0; i + 1 < t->bytes.size(); i += 2) {
      bytes[at + i] = static_cast<char>(0xC0);
      bytes[at + i + 1] = static_cast<char>(0x7F);
    }
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

ModelLoadConfig cpu_load(std::optional<uint32_t> max_ctx = std::nullopt) {
  ModelLoadConfig load;
  load.device = mlx::Device::Cpu;
  load.max_ctx = max_ctx;
  return load;
}

Result<std::shared_ptr<ArchGenerator>> build(const Folder& folder, const ModelLoadConfig& load) {
  // A fresh mutex for each generator, so no two generators in these tests wait for each other.
  return ArchGenerator::from_snapshot_with_id(folder.built.dir, "tiny", load, std::make_shared<std::mutex>());
}

GenerationRequest request_for(std::string_view prompt, uint32_t max_tokens) {
  GenerationRequest request;
  request.model_id = "tiny";
  request.prompt_ids = ids_of(prompt);
  request.max_tokens = max_tokens;
  return request;
}

TEST(ArchGeneratorLoad, EffectiveContextFromTheModelAndTheOverride) {
  const Folder qwen3;
  // Without an override, and with an override of 0, the context is 4096. 8192 is taken as given,
  // and 65536 is cut to the 32768 positions the folder's config declares.
  for (auto [max_ctx, expected] : std::vector<std::pair<std::optional<uint32_t>, size_t>>{
           {std::nullopt, 4096}, {8192, 8192}, {65536, 32768}, {0, 4096}}) {
    auto generator = build(qwen3, cpu_load(max_ctx));
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    EXPECT_EQ((*generator)->effective_max_ctx(), expected);
  }
  const Folder qwen2(testkit::ModelFamily::Qwen2);
  // This folder declares the same 32768 positions, yet 65536 gives 4096 here and not 32768.
  EXPECT_EQ(build(qwen2, cpu_load(65536)).value()->effective_max_ctx(), 4096u) << "Qwen2 keeps no ceiling";
}

TEST(ArchGeneratorLoad, CacheTypeTokenizerFamilyAndLoadPhases) {
  const Folder folder;
  // The capture spans both builds, so the count of 1 after the second build proves that it added
  // no line of its own.
  common::LogCapture logs;
  auto automatic = build(folder, cpu_load()).value();
  EXPECT_EQ(automatic->kv_quant(), kv_quant::KvQuant(Kind::K8V8));
  EXPECT_FALSE(automatic->kv_quant_explicit());
  EXPECT_EQ(automatic->tokenizer_kind(), TokenizerKind::ByteLevel);
  EXPECT_EQ(logs.find("kv-quant=auto resolved via per-arch default table").size(), 1u);
  EXPECT_TRUE(automatic->load_phases().has_value());

  ModelLoadConfig requested = cpu_load();
  requested.kv_quant = kv_quant::KvQuant(Kind::Planar);
  auto chosen = build(folder, requested).value();
  EXPECT_EQ(chosen->kv_quant(), kv_quant::KvQuant(Kind::Planar));
  EXPECT_TRUE(chosen->kv_quant_explicit());
  EXPECT_EQ(logs.find("kv-quant=auto resolved").size(), 1u) << "a requested type is not resolved again";
}

TEST(ArchGeneratorLoad, OnlyConfigModelAndTokenizerFailTheLoad) {
  const Folder no_tokenizer;
  std::filesystem::remove(no_tokenizer.built.dir / "tokenizer.json");
  auto missing = build(no_tokenizer, cpu_load());
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that leaves the rest of the message free.
  EXPECT_EQ(missing.error().display().rfind("other: load tokenizer: ", 0), 0u) << missing.error().display();

  const Folder no_config;
  std::filesystem::remove(no_config.built.dir / "config.json");
  auto config = build(no_config, cpu_load());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().display().rfind("other: load_config: ", 0), 0u) << config.error().display();

  const Folder unknown;
  const auto path = unknown.built.dir / "config.json";
  auto text = testkit::read_file(path);
  // Both names are 16 characters long. If the name were not in the config, replace would throw
  // out_of_range, so the test cannot pass on an unchanged file.
  text.replace(text.find("Qwen3ForCausalLM"), 16, "Qwen9ForCausalLM");
  std::ofstream(path) << text;
  auto arch = build(unknown, cpu_load());
  ASSERT_FALSE(arch.ok());
  EXPECT_EQ(arch.error().kind(), Error::Kind::Model) << "the model load's own error";
}

TEST(ArchGeneratorEndToEnd, ARequestThroughATinyQwen3) {
  const Folder folder;
  auto generator = build(folder, cpu_load()).value();
  GenerationRequest request = request_for("hello there", 6);
  request.sampling.top_logprobs = 2;
  request.enable_thinking = false;
  auto stream = generator->generate(std::move(request));
  const auto got = drain(stream);
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_GE(got.tokens.size(), 2u);
  const auto& final_token = got.tokens.back();
  EXPECT_TRUE(final_token.is_final);
  ASSERT_TRUE(final_token.finish_reason);
  // The weights are random, so whether an end token turns up within the 6 tokens is not known in
  // advance, and both endings are accepted.
  EXPECT_TRUE(*final_token.finish_reason == "length" || *final_token.finish_reason == "stop");
  for (size_t i = 0; i + 1 < got.tokens.size(); ++i) {
    // The detokenizer's tail sits just before the final item, repeats the last token's id and has
    // no log-probability. An ordinary last token with that id is skipped too, because the two look
    // alike here.
    if (got.tokens[i].token_id == final_token.token_id && i + 2 == got.tokens.size()) continue;  // a tail
    EXPECT_TRUE(got.tokens[i].logprob.has_value()) << i;
    EXPECT_FALSE(got.tokens[i].is_thinking);
  }
  EXPECT_GT(generator->kv_cache_bytes(), 0u);
  EXPECT_TRUE(generator->cache_stats().has_value());
}

// A run's freed temporaries are not kept once it ends: a server between turns holds its weights
// and its prompt cache, not the runtime's cache of buffers each turn's sizes add to.
TEST(ArchGeneratorEndToEnd, ARunLeavesNoFreedBuffersBehind) {
  const Folder folder;
  auto generator = build(folder, cpu_load()).value();
  // Two prompts of different lengths make the runs need buffers of different sizes, which is what
  // would let a cache grow from turn to turn.
  for (const char* prompt : {"hello there", "hello there, and a longer question after it"}) {
    auto stream = generator->generate(request_for(prompt, 4));
    const auto got = drain(stream);
    ASSERT_FALSE(got.error) << *got.error;
    // Drain returns once the stream has closed, so the buffers have to be given back before the
    // close for this to hold without waiting.
    EXPECT_EQ(mlx::memory::cache_memory().value(), 0u) << prompt;
  }
  // Giving back freed buffers must leave the prompt cache alone: its bytes are still in use.
  EXPECT_GT(generator->kv_cache_bytes(), 0u);
}

// Every generated token carries its log-probability entry, the first one included, in every
// family and on a replay of the prompt cache's stored first token.
TEST(ArchGeneratorEndToEnd, EveryFamilyGivesEachTokenItsLogProbability) {
  using F = testkit::ModelFamily;
  const std::pair<F, const char*> families[] = {{F::Qwen3, "Qwen3"},   {F::Qwen2, "Qwen2"},   {F::Gemma3, "Gemma3"},
                                                {F::Gemma4, "Gemma4"}, {F::BitNet, "BitNet"}, {F::Laguna, "Laguna"},
                                                {F::Qwen3_5Moe, "Qwen3.5"}, {F::Qwen3VlMoe, "Qwen3-VL-MoE"}};
  for (const auto& [family, name] : families) {
    SCOPED_TRACE(name);
    const Folder folder(family);
    auto generator = build(folder, cpu_load());
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    // Both runs go through the same generator with the same prompt, so the second one finds the
    // entry the first one left in the prompt cache.
    for (const char* run : {"fresh", "replayed from the prompt cache"}) {
      SCOPED_TRACE(run);
      GenerationRequest request = request_for("hello there", 5);
      request.sampling.top_logprobs = 2;
      request.enable_thinking = false;
      auto stream = (*generator)->generate(std::move(request));
      const auto got = drain(stream);
      ASSERT_FALSE(got.error) << *got.error;
      size_t generated = 0, with_entry = 0;
      for (const auto& t : got.tokens) {
        // The final item and the tail stand for no newly generated token, so counting them would
        // make the two sums differ.
        if (t.is_final || t.is_tail) continue;
        ++generated;
        with_entry += t.logprob ? 1 : 0;
      }
      // Without this check a run that generated nothing would pass the next one as 0 == 0.
      EXPECT_GT(generated, 0u);
      EXPECT_EQ(with_entry, generated);
    }
  }
}

// Qwen3 reasons inside think tags; a budget of 0 closes the reasoning right after the first
// token, which the model then reads as its next input.
TEST(ArchGeneratorEndToEnd, AThinkingBudgetOfZeroForcesTheClosingMarkerNext) {
  const Folder folder;
  // This has to come before build, which reads the tokenizer. The two markers take the ids just
  // below the three special tokens: in a vocabulary of 320 those are 317 to 319, so the opening
  // marker is 315 and the closing one 316.
  testkit::write_tokenizer_files(folder.built.dir, 320, {"<think>", "</think>"});
  auto generator = build(folder, cpu_load()).value();
  const uint32_t close_id = 320 - 4;
  GenerationRequest request = request_for("why?", 4);
  request.thinking_budget = 0;
  request.think_end_id = close_id;
  auto stream = generator->generate(std::move(request));
  const auto got = drain(stream);
  ASSERT_FALSE(got.error) << *got.error;
  // At least three items are due: the first token, which the model picks itself, the forced
  // marker, and the final item.
  ASSERT_GE(got.tokens.size(), 3u);
  EXPECT_TRUE(got.tokens[0].is_thinking);
  EXPECT_EQ(got.tokens[1].token_id, close_id);
  EXPECT_EQ(got.tokens[1].text, "");
  EXPECT_FALSE(got.tokens[1].is_thinking);
}

// A request that does not say whether to think follows its prompt: after a template's empty
// closed thought the text is the answer, after an opened one it is reasoning.
TEST(ArchGeneratorEndToEnd, ThePromptsLastMarkerSaysWhereTheOutputStarts) {
  const Folder folder;
  testkit::write_tokenizer_files(folder.built.dir, 320, {"<think>", "</think>"});
  auto generator = build(folder, cpu_load()).value();
  const uint32_t open_id = 320 - 5, close_id = 320 - 4;
  // The last marker decides, not the mere presence of one: open then close means an answer, close
  // then open means reasoning. A prompt with no marker falls back to reasoning for this family.
  for (const auto& [ending, thinking] : std::vector<std::pair<std::vector<uint32_t>, bool>>{
           {{open_id, close_id}, false}, {{close_id, open_id}, true}, {{}, true}}) {
    GenerationRequest request = request_for("why?", 3);
    request.prompt_ids.insert(request.prompt_ids.end(), ending.begin(), ending.end());
    // The random weights could otherwise pick a marker and flip is_thinking halfway through the
    // output.
    request.penalties.logit_bias = {{open_id, -100.0f}, {close_id, -100.0f}};  // no marker of its own
    auto stream = generator->generate(std::move(request));
    const auto got = drain(stream);
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_FALSE(got.tokens.empty());
    for (const auto& token : got.tokens) {
      if (!token.is_final) {
        EXPECT_EQ(token.is_thinking, thinking) << ending.size() << ": " << token.token_id;
      }
    }
  }
}

// A model whose logits turn NaN ends the stream with an error item, never with a finish.
TEST(ArchGeneratorEndToEnd, NanLogitsEndWithAnError) {
  const Folder folder;
  // The damage has to be done before build loads the folder. The final norm feeds the logits of
  // every position, so the NaN values do not depend on the prompt.
  folder.poison("model.norm.weight");
  auto generator = build(folder, cpu_load()).value();
  auto stream = generator->generate(request_for("hi", 6));
  const auto got = drain(stream);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->find("NaN"), std::string::npos) << *got.error;
  // Tokens may come before the error, but none of them may claim that the answer finished.
  for (const auto& t : got.tokens) EXPECT_FALSE(t.is_final);
}

}  // namespace
}  // namespace tessel::server::engine
