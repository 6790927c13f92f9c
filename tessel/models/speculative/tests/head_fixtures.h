#pragma once
// What the drafter-head tests share: a tiny Qwen3.5 hybrid verifier with a vocabulary of 16
// (so that random drafts agree now and then), its own greedy decoding, and a request.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/log.h"
#include "fixtures.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/speculative/drafter_loop.h"
#include "testkit/model_folder.h"

namespace head_fixture {

using namespace tessel;
using namespace tessel::models;

constexpr auto kCpu = mlx::Device::Cpu;
inline const kv_quant::KvQuant kBf16{kv_quant::KvQuant::Kind::None};

// Four layers, every second full attention (a gated-delta layer after an attention layer), a
// vocabulary of 16, f32 weights, untied head.
inline testkit::ModelFolderRecipe verifier_recipe(uint64_t seed = 3) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 4;
  r.shape.vocab_size = 16;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

inline std::shared_ptr<const arch::Architecture> load_verifier(const std::filesystem::path& dir,
                                                               const testkit::ModelFolderRecipe& r) {
  testkit::write_model_folder(dir, r);
  auto model = arch::load_model(dir, false);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::make_shared<const arch::Architecture>(std::move(model).value());
}

using speculative_fixture::ids_of;
using speculative_fixture::plain_greedy;

inline speculative::DrafterRequest request(std::span<const uint32_t> prompt, size_t n, size_t block) {
  speculative::DrafterRequest r;
  r.base.prompt = prompt;
  r.base.max_tokens = n;
  r.base.kv_quant = kBf16;
  r.block_size = block;
  return r;
}

// Runs a drafter loop at each block size, expects the verifier's greedy tokens from every run,
// and returns the accepted and drafted counts its "done" records add up to.
struct Tally {
  size_t accepted = 0;
  size_t drafted = 0;
};
template <class Loop>
Tally expect_plain_greedy(const std::string& done, const std::vector<uint32_t>& expected,
                          std::initializer_list<size_t> blocks, Loop&& loop) {
  Tally tally;
  for (size_t block : blocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    common::LogCapture logs;
    Result<std::vector<ProbeStep>> steps = loop(block);
    if (!steps.ok()) {
      ADD_FAILURE() << steps.error().display();
      continue;
    }
    EXPECT_EQ(ids_of(*steps), expected);
    const auto records = logs.find(done);
    if (records.size() != 1) {
      ADD_FAILURE() << records.size() << " records of " << done;
      continue;
    }
    tally.accepted += std::stoul(*records[0].field("total_accept"));
    tally.drafted += std::stoul(*records[0].field("total_draft"));
  }
  return tally;
}

inline const std::vector<uint32_t> kPrompt = {5, 1, 12, 7, 9, 3, 14, 2, 8, 11};

}  // namespace head_fixture
