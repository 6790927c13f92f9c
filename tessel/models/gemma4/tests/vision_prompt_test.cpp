#include <gtest/gtest.h>

#include <cstring>

#include "tessel/models/test_support/logit_checks.h"

#include "tessel/models/gemma4/generate.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/gemma4/vision/prompt_embeds.h"
#include "tessel/models/gemma4/vision/tower.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace tessel::models::gemma4::vision {
namespace {

constexpr mlx::Device kCpu = mlx::Device::Cpu;

// A Gemma 4 folder small enough to write in a test whose vocabulary still holds the image ids,
// with a clipped, standardized vision tower and its processor file.
struct ImageModel {
  testkit::TempDir dir;
  Gemma4Text text;
  VisionModel tower;
  MultimodalEmbedder embedder;
  Gemma4ImageProcessor processor;

  ImageModel() {
    testkit::ModelFolderRecipe recipe;
    recipe.family = testkit::ModelFamily::Gemma4;
    recipe.dtype = testkit::WeightDtype::BF16;
    recipe.shape.hidden_size = 32;
    recipe.shape.vocab_size = 262144;
    recipe.gemma4.per_layer_input = 0;
    testkit::VisionSettings vision;
    vision.clipped = true;
    vision.standardize = true;
    recipe.vision = vision;
    testkit::write_model_folder(dir.path(), recipe);
    text = std::move(load_from_path(dir.path()).value());
    const auto config = Gemma4VisionConfig::from_json(*read_vision_section(dir.path()).value());
    std::tie(tower, embedder) = std::move(load_vision_tower(dir.path(), config).value());
    processor = std::move(Gemma4ImageProcessor::from_model_dir(dir.path()).value());
  }
};

// The prompt of one image: text, the image block, text.
std::vector<uint32_t> image_prompt(uint64_t soft_tokens) {
  std::vector<uint32_t> ids = {2, 40, 41, kImageBeginId};
  ids.insert(ids.end(), soft_tokens, kImageSoftTokenId);
  ids.insert(ids.end(), {kImageEndId, 42, 43});
  return ids;
}

std::vector<uint32_t> generate(const Gemma4Text& text, const std::vector<uint32_t>& prompt,
                               const std::pair<mlx::Array, mlx::Array>& embeds) {
  PromptEmbeddings input{embeds.first.try_clone().value(), embeds.second.try_clone().value()};
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = 4;
  args.device = kCpu;
  args.kv_quant = kv_quant::KvQuant::Kind::None;
  args.embeddings = &input;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = generate_greedy(text, args);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  return out;
}

// A picture file through the processor, the tower and the splice into a prompt the text model
// generates from; the same picture again comes from the cache and changes nothing.
TEST(Gemma4ImagePrompt, PictureFileToGeneratedTokens) {
  ImageModel m;
  auto prepared = m.processor.preprocess(testkit::vision_fixture_bytes("images/photo.jpg"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  const auto& [pixels, soft_tokens] = *prepared;
  // 30 x 40 under a budget of 16 pooled cells of 8 pixels: 24 x 32, 3 x 4 soft tokens.
  EXPECT_EQ(pixels.height, 24u);
  EXPECT_EQ(pixels.width, 32u);
  ASSERT_EQ(soft_tokens, 12u);
  const std::vector<ImageInput> images = {*prepared};
  const std::vector<uint32_t> prompt = image_prompt(soft_tokens);
  const uint64_t sig = multimodal_cache::model_sig("gemma4-image-test");

  multimodal_cache::MultimodalCache cache(1 << 20);
  auto first = build_inputs_embeds(m.text, m.tower, m.embedder, images, prompt, kCpu, &cache, sig);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->first.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(prompt.size()), 32}));
  EXPECT_EQ(first->first.dtype(), mlx::Dtype::Bf16);
  const std::vector<int32_t> ids = logit_checks::host_i32(first->second);
  for (size_t i = 0; i < prompt.size(); ++i) {
    EXPECT_EQ(ids[i], prompt[i] == kImageSoftTokenId ? 0 : static_cast<int32_t>(prompt[i])) << i;
  }
  // The image rows are the encoder's output in the embeddings' element type.
  const auto encoded = encode_image(m.embedder, m.tower, pixels, kCpu).value();
  const auto as_bf16 = logit_checks::host_floats(encoded.astype(mlx::Dtype::Bf16, kCpu).value());
  const auto rows = logit_checks::host_floats(first->first);
  const size_t start = 4 * 32;  // the first soft token follows three text ids and the begin id
  ASSERT_EQ(as_bf16.size(), 12u * 32u);
  EXPECT_EQ(std::vector<float>(rows.begin() + start, rows.begin() + start + as_bf16.size()), as_bf16);
  EXPECT_EQ(cache.entry_count(), 1u);

  const std::vector<uint32_t> tokens = generate(m.text, prompt, *first);
  ASSERT_EQ(tokens.size(), 4u);
  for (uint32_t t : tokens) EXPECT_LT(t, 262144u);

  auto again = build_inputs_embeds(m.text, m.tower, m.embedder, images, prompt, kCpu, &cache, sig);
  auto uncached = build_inputs_embeds(m.text, m.tower, m.embedder, images, prompt, kCpu, nullptr, sig);
  ASSERT_TRUE(again.ok() && uncached.ok());
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(logit_checks::host_floats(again->first), rows);
  EXPECT_EQ(logit_checks::host_floats(uncached->first), rows);
  EXPECT_EQ(generate(m.text, prompt, *again), tokens);

  // A prompt one placeholder short fails before the tower runs: a fresh cache stays empty.
  std::vector<uint32_t> short_prompt = prompt;
  short_prompt.erase(short_prompt.begin() + 4);
  multimodal_cache::MultimodalCache fresh(1 << 20);
  auto refused = build_inputs_embeds(m.text, m.tower, m.embedder, images, short_prompt, kCpu, &fresh, sig);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "gemma4 image: 11 image-token (258880) positions in prompt != 12 vision soft tokens (1 image(s)) — "
            "scatter would misalign");
  EXPECT_EQ(fresh.entry_count(), 0u);
}

}  // namespace
}  // namespace tessel::models::gemma4::vision
