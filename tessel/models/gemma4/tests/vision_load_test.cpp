/*
 * Writes small model folders to disk, loads their vision parts back and inspects what was built.
 * The path is the same in most tests: a recipe shapes the folder, read_vision_section and
 * from_json give the configuration, and a loader combines that with the tensors. Successful loads
 * also encode a noise picture on the CPU, which shows that the parts fit together by shape.
 * Refused loads are compared with their full message, so the texts are part of what is checked.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "tessel/models/gemma4/vision/tower.h"
#include "tessel/models/gemma4/vision/unified.h"
#include "tessel/mlx/ops.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::models::gemma4::vision {
namespace {

using testkit::ModelFolderRecipe;
using testkit::VisionSettings;

ModelFolderRecipe vision_recipe(const VisionSettings& vision) {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  // Full-precision weights unless a test adds quantization to the recipe.
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.vision = vision;
  return recipe;
}

Gemma4PixelValues noise_image(uint64_t height, uint64_t width) {
  // A fixed seed gives the same picture on every run. The values lie in [0, 1) and fill three
  // planes of height * width.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Gemma4PixelValues image{std::vector<float>(3 * height * width), height, width};
  for (float& v : image.pixels) v = unit(random);
  return image;
}

// Which of a block's seven linears clip, in the order q, k, v, o, gate, up, down.
std::array<bool, 7> clipping(const Block& b) {
  return {b.self_attn.q_proj.clip.has_value(),  b.self_attn.k_proj.clip.has_value(),
          b.self_attn.v_proj.clip.has_value(),  b.self_attn.o_proj.clip.has_value(),
          b.mlp.gate_proj.clip.has_value(),     b.mlp.up_proj.clip.has_value(),
          b.mlp.down_proj.clip.has_value()};
}

TEST(Gemma4VisionLoad, CheckpointDecidesWhatClipsAndWhatLoads) {
  constexpr std::array<bool, 7> kNone{};
  constexpr std::array<bool, 7> kAll{true, true, true, true, true, true, true};
  struct Case {
    const char* name;
    VisionSettings vision;
    nlohmann::ordered_json extra_vision;  // merged over vision_config
    std::set<std::string> omit;
    std::array<bool, 7> clips;
    bool standardized;
    const char* error;  // the load's failure text, or nullptr
  };
  // Applies a change to otherwise default settings, so each row states just what sets it apart.
  const auto settings = [](auto&& change) {
    VisionSettings v;
    change(v);
    return v;
  };
  // Two things decide clipping: the flag in the configuration and the bounds among the tensors. A
  // linear clips when both are there, so the flag alone or the bounds alone leave it plain.
  // Standardization is stricter: once switched on, a missing bias fails the load.
  const Case cases[] = {
      {"plain linears", {}, {}, {}, kNone, false, nullptr},
      {"every linear has bounds", settings([](VisionSettings& v) { v.clipped = true; }), {}, {}, kAll, false, nullptr},
      {"only linears with bounds clip",
       settings([](VisionSettings& v) {
         v.clipped = true;
         // Bounds are written for these two alone, which sets the first and last entries of the
         // expected array, q_proj and down_proj.
         v.clipped_stems = {"q_proj", "down_proj"};
       }),
       {}, {}, {true, false, false, false, false, false, true}, false, nullptr},
      {"flag without any bounds",
       settings([](VisionSettings& v) {
         v.clipped = true;
         // Keeps the flag in the configuration but leaves the bounds out of the checkpoint.
         v.write_clip_tensors = false;
       }),
       {}, {}, kNone, false, nullptr},
      {"bounds ignored without the flag", settings([](VisionSettings& v) { v.clipped = true; }),
       {{"use_clipped_linears", false}}, {}, kNone, false, nullptr},
      {"standardized", settings([](VisionSettings& v) { v.standardize = true; }), {}, {}, kNone, true, nullptr},
      {"standardize without its bias", settings([](VisionSettings& v) { v.standardize = true; }), {},
       {"vision_tower.std_bias"}, kNone, false, "loader: gemma4 vision: tensor 'vision_tower.std_bias' not found in any shard"},
      {"missing projection", {}, {}, {"embed_vision.embedding_projection.weight"}, kNone, false,
       "loader: gemma4 embedder: tensor 'embed_vision.embedding_projection.weight' not found in any shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ModelFolderRecipe recipe = vision_recipe(c.vision);
    // A row without extras holds a null json; skipping it leaves vision_config as the recipe
    // writes it.
    if (!c.extra_vision.is_null()) recipe.extra_config["vision_config"] = c.extra_vision;
    recipe.omit = c.omit;
    testkit::write_model_folder(dir.path(), recipe);
    const auto config = Gemma4VisionConfig::from_json(*read_vision_section(dir.path()).value());
    auto loaded = load_vision_tower(dir.path(), config);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().display(), c.error);
      // A refused load has no model to inspect, so the checks below are for the other rows.
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const auto& [model, embedder] = *loaded;
    ASSERT_EQ(model.blocks.size(), 2u);
    // Checked on both blocks, so that bounds applied to the first one alone would be noticed.
    for (const Block& b : model.blocks) EXPECT_EQ(clipping(b), c.clips);
    EXPECT_EQ(model.standardization.has_value(), c.standardized);
    // The folder has four query heads, so two key/value heads show that grouped heads survive
    // loading.
    EXPECT_EQ(model.blocks[0].self_attn.num_kv_heads, 2);
    // 16 x 24 pixels: a 4 x 6 patch grid pooled 2 x 2 into 6 soft tokens of the text width.
    auto out = encode_image(embedder, model, noise_image(16, 24), mlx::Device::Cpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 6, 64}));
  }
}

TEST(Gemma4VisionLoad, ConfigurationKeysTakeOnlyTheirOwnKinds) {
  // An empty object stands for a configuration that sets nothing, so these are the built-in
  // defaults.
  const auto d = Gemma4VisionConfig::from_json(nlohmann::ordered_json::object());
  EXPECT_EQ(std::vector<uint64_t>({d.hidden_size, d.intermediate_size, d.num_hidden_layers, d.num_attention_heads,
                                   d.num_key_value_heads, d.head_dim, d.patch_size, d.position_embedding_size,
                                   d.pooling_kernel_size, d.default_output_length}),
            std::vector<uint64_t>({768, 3072, 16, 12, 12, 64, 16, 10240, 3, 280}));
  EXPECT_FLOAT_EQ(d.rms_norm_eps, 1e-6f);
  EXPECT_FLOAT_EQ(d.rope_theta, 100.0f);
  EXPECT_FALSE(d.use_clipped_linears || d.standardize);

  // Integer settings refuse 16.0 and -4 and keep their defaults, and flags refuse both 1 and
  // "true". Floating-point settings take the integers 1 and 50, the latter from the nested
  // rope_parameters.
  const auto c = Gemma4VisionConfig::from_json(nlohmann::ordered_json::parse(R"({
      "hidden_size": 16.0, "intermediate_size": -4, "num_attention_heads": 8, "rms_norm_eps": 1,
      "rope_parameters": {"rope_theta": 50}, "use_clipped_linears": 1, "standardize": "true"})"));
  EXPECT_EQ(c.hidden_size, 768u);
  EXPECT_EQ(c.intermediate_size, 3072u);
  EXPECT_EQ(c.num_key_value_heads, 8u);  // follows the query heads when absent
  EXPECT_FLOAT_EQ(c.rms_norm_eps, 1.0f);
  EXPECT_FLOAT_EQ(c.rope_theta, 50.0f);
  EXPECT_FALSE(c.use_clipped_linears || c.standardize);
}

// Sizes no tower can be built with fail the load, before any image could divide by them.
TEST(Gemma4VisionLoad, UnbuildableSizesFailTheLoad) {
  struct Case {
    nlohmann::ordered_json vision;
    const char* message;
  };
  // The rows reach the checks one at a time. With both head counts at zero the query heads are
  // reported, so that check comes before the one for key/value heads. A head of 6 fails the
  // multiple-of-4 rule although it is not zero, and 4 heads cannot be split over 3.
  const Case cases[] = {
      {{{"patch_size", 0}}, "config: gemma4 vision: patch_size must be at least 1"},
      {{{"pooling_kernel_size", 0}}, "config: gemma4 vision: pooling_kernel_size must be at least 1"},
      {{{"num_attention_heads", 0}, {"num_key_value_heads", 0}},
       "config: gemma4 vision: num_attention_heads must be at least 1"},
      {{{"num_key_value_heads", 0}}, "config: gemma4 vision: num_key_value_heads must be at least 1"},
      {{{"head_dim", 0}}, "config: gemma4 vision: head_dim must be at least 1"},
      {{{"head_dim", 6}}, "config: gemma4 vision: head_dim (6) is not a multiple of 4"},
      {{{"num_key_value_heads", 3}}, "config: gemma4 vision: num_attention_heads (4) is not a multiple of "
                                     "num_key_value_heads (3)"},
  };
  // The folder is written once with sizes that work; the bad sizes exist only in the configuration
  // handed to the loader.
  testkit::TempDir dir;
  testkit::write_model_folder(dir.path(), vision_recipe({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Read afresh for each row, so that one row's bad value does not carry over into the next.
    auto section = *read_vision_section(dir.path()).value();
    // Replaces the named keys and keeps the rest, so a row fails for its own value and nothing
    // else.
    section.merge_patch(c.vision);
    auto loaded = load_vision_tower(dir.path(), Gemma4VisionConfig::from_json(section));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), c.message);
  }
  // The unified configuration is checked directly, without a folder or a loader.
  UnifiedVisionConfig unified;
  unified.model_patch_size = 0;
  EXPECT_EQ(unified.check_buildable().error().display(),
            "config: gemma4_unified vision: model_patch_size must be at least 1");
}

TEST(Gemma4VisionLoad, QuantizedProjectionTakesTheFoldersQuantization) {
  struct Case {
    const char* name;
    std::optional<testkit::AffineSettings> model_quant;     // the whole folder's, in config.json
    std::optional<testkit::AffineSettings> embedder_quant;  // the projection alone, no config entry
    layers::QuantMode mode;
    int32_t bits;
    bool biases;
  };
  // The first row quantizes the whole folder and says so in config.json. The second quantizes the
  // projection alone without an entry there, and the loader must still arrive at mxfp8 with 8 bits
  // and groups of 32. Affine weights carry biases and mxfp8 weights do not, which the last column
  // records.
  const Case cases[] = {
      {"affine folder", testkit::AffineSettings{4, 32, "affine"}, std::nullopt, layers::QuantMode::Affine, 4, true},
      {"no quantization entry", std::nullopt, testkit::AffineSettings{8, 32, "mxfp8"}, layers::QuantMode::Mxfp8, 8,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisionSettings vision;
    vision.hidden_size = 32;  // one group of 32 per projection row
    vision.embedder_quant = c.embedder_quant;
    ModelFolderRecipe recipe = vision_recipe(vision);
    recipe.quant = c.model_quant;
    testkit::TempDir dir;
    testkit::write_model_folder(dir.path(), recipe);
    const auto config = Gemma4VisionConfig::from_json(*read_vision_section(dir.path()).value());
    auto loaded = load_vision_tower(dir.path(), config);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const auto& [model, embedder] = *loaded;
    // get_if gives null if the projection was loaded as a dense layer, hence the assertion before
    // q is used.
    const auto* q = std::get_if<layers::Linear::Quantized>(&embedder.embedding_projection.kind);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->mode, c.mode);
    EXPECT_EQ(q->bits, c.bits);
    EXPECT_EQ(q->group_size, 32);
    EXPECT_EQ(q->biases.has_value(), c.biases);
    // The width counts unpacked values: 32 inputs at 4 bits occupy 128 bits of storage, yet the
    // answer must be 32 in both rows.
    EXPECT_EQ(embedder.projection_input_dim(), 32);
    auto out = encode_image(embedder, model, noise_image(16, 16), mlx::Device::Cpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // 16 x 16 pixels make a 4 x 4 patch grid, pooled 2 x 2 into 4 soft tokens.
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 4, 64}));
  }
}

TEST(Gemma4VisionLoad, UnifiedEmbedderChecksTheProjectionWidth) {
  VisionSettings vision;
  vision.unified = true;
  testkit::TempDir dir;
  ModelFolderRecipe recipe = vision_recipe(vision);
  testkit::write_model_folder(dir.path(), recipe);
  // Confirms that the folder is recognised as unified before the unified loader is tried on it.
  ASSERT_TRUE(is_unified_arch(dir.path()));
  const auto config = UnifiedVisionConfig::from_json(*read_vision_section(dir.path()).value());
  auto embedder = load_unified_vision_embedder(dir.path(), config);
  ASSERT_TRUE(embedder.ok()) << embedder.error().display();
  auto out = embedder->forward(noise_image(16, 24), mlx::Device::Cpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Six tokens from 16 x 24 pixels means one per 8 x 8 square, 2 rows of 3, with no separate
  // pooling step in the count.
  EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, 6, 64}));

  // In a prompt the image takes one placeholder per model patch, whatever count it announces.
  Gemma4Text text;
  text.config.hidden_size = 64;
  // The table needs a row for kImageEndId itself, hence the plus one. Zeros are enough because
  // only the shape of the result is checked.
  text.embed_tokens = layers::Embedding::dense(
      mlx::ops::arith::zeros({static_cast<int32_t>(kImageEndId) + 1, 64}, mlx::Dtype::F32, mlx::Device::Cpu).value());
  // The picture announces 99 soft tokens but yields 6, and the prompt holds 6 placeholders. The
  // splice has to go by the real count to succeed.
  const std::vector<ImageInput> images = {{noise_image(16, 24), 99}};
  std::vector<uint32_t> ids = {2, kImageBeginId};
  ids.insert(ids.end(), 6, kImageSoftTokenId);
  ids.push_back(kImageEndId);
  auto spliced = build_unified_inputs_embeds(text, *embedder, images, ids, mlx::Device::Cpu, nullptr, 1);
  ASSERT_TRUE(spliced.ok()) << spliced.error().display();
  // Two leading ids, six image tokens and the end marker make 9 positions; splicing replaces
  // placeholders and does not lengthen the prompt.
  EXPECT_EQ(spliced->first.shape(), (std::vector<int32_t>{1, 9, 64}));

  // Changes the configuration while the projection in the checkpoint still takes 12 inputs, so the
  // two disagree. The loader must refuse at that point, and the message names both widths.
  recipe.extra_config["vision_config"] = {{"output_proj_dims", 20}};
  testkit::TempDir wider;
  testkit::write_model_folder(wider.path(), recipe);
  auto refused = load_unified_vision_embedder(
      wider.path(), UnifiedVisionConfig::from_json(*read_vision_section(wider.path()).value()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "loader: gemma4_unified vision: output_proj_dims (20) != embed_vision.embedding_projection input dim (12) "
            "— config/checkpoint mismatch");
}

}  // namespace
}  // namespace tessel::models::gemma4::vision
