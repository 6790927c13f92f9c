/*
 * Tests how audio settings are read and which model folders load, for both the encoder path and
 * the encoder-free one. The load tests write a small model folder into a temporary directory from
 * a recipe, load it, and compare either the loaded state or the exact error text. Settings shape
 * the checkpoint, while extra configuration and omitted tensors make the folder disagree with
 * itself. The cases sit in tables, and each row's name is put on the trace so that a failure shows
 * which row it came from.
 */
#include <gtest/gtest.h>

#include "tessel/models/gemma4_audio/prompt_embeds.h"
#include "tessel/models/gemma4_audio/tower.h"
#include "tessel/models/gemma4_audio/unified.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::models::gemma4::audio {
namespace {

using testkit::AudioSettings;
using testkit::ModelFolderRecipe;

// The base for every folder in this file. F32 weights are used throughout; callers then adjust the
// returned recipe before writing it.
ModelFolderRecipe audio_recipe(const AudioSettings& audio) {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.audio = audio;
  return recipe;
}

// Lets a table row change a few fields inside an expression and leave the others at their
// defaults. The callable receives the settings by reference.
template <typename Change>
AudioSettings settings(Change&& change) {
  AudioSettings a;
  change(a);
  return a;
}

TEST(Gemma4AudioConfig, KeysTakeTheirValueOrTheirDefault) {
  // The check is a function because each row looks at different fields of the parsed
  // configuration.
  struct Case {
    const char* name;
    const char* config;
    std::function<void(const Gemma4AudioConfig&)> check;
  };
  const Case cases[] = {
      {"empty section gives the default tower", R"({"audio_config": {}})",
       [](const Gemma4AudioConfig& c) {
         EXPECT_EQ(c.num_hidden_layers, 12u);
         EXPECT_EQ(c.hidden_size, 1024u);
         EXPECT_EQ(c.num_attention_heads, 8u);
         EXPECT_EQ(c.subsampling_conv_channels, (std::vector<uint64_t>{128, 32}));
         // No projection width is the default, and it is kept apart from a width of 0 by being an
         // empty optional.
         EXPECT_FALSE(c.output_proj_dims.has_value());
         EXPECT_TRUE(c.use_clipped_linears);
         EXPECT_EQ(c.audio_token_id, 258881u);
         EXPECT_FLOAT_EQ(c.attention_invalid_logits_value, -1.0e9f);
         EXPECT_FLOAT_EQ(c.gradient_clipping, 1.0e10f);
       }},
      {"integers only as non-negative JSON integers",
       R"({"audio_config": {"num_attention_heads": 4.0, "num_hidden_layers": -2, "hidden_size": "64",
           "conv_kernel_size": 7, "attention_context_left": 0}})",
       [](const Gemma4AudioConfig& c) {
         // 4.0 is a floating-point number in JSON even though its value is whole, so it does not
         // count as an integer and the default 8 stays. The negative and the quoted value below
         // are turned down in the same way.
         EXPECT_EQ(c.num_attention_heads, 8u);
         EXPECT_EQ(c.num_hidden_layers, 12u);
         EXPECT_EQ(c.hidden_size, 1024u);
         EXPECT_EQ(c.conv_kernel_size, 7u);
         // Zero is a real value here and does not bring back the default. Parsing does not judge
         // ranges; the load test further down shows which zeros load_audio_tower refuses.
         EXPECT_EQ(c.attention_context_left, 0u);
       }},
      {"channel list keeps its integers", R"({"audio_config": {"subsampling_conv_channels": ["a", 64, -1, 2.5]}})",
       [](const Gemma4AudioConfig& c) { EXPECT_EQ(c.subsampling_conv_channels, (std::vector<uint64_t>{64})); }},
      {"channel list without integers", R"({"audio_config": {"subsampling_conv_channels": ["a"]}})",
       [](const Gemma4AudioConfig& c) {
         // When filtering leaves nothing, the whole default list returns instead of an empty one.
         // In the row before, one usable entry was enough to replace both defaults.
         EXPECT_EQ(c.subsampling_conv_channels, (std::vector<uint64_t>{128, 32}));
       }},
      {"floats take any number, booleans only booleans",
       R"({"audio_config": {"residual_weight": 1, "rms_norm_eps": 1e-5, "use_clipped_linears": "no",
           "output_proj_dims": 1536}, "audio_token_id": 7})",
       [](const Gemma4AudioConfig& c) {
         // An integer is accepted where a float is wanted, although the reverse is not.
         EXPECT_FLOAT_EQ(c.residual_weight, 1.0f);
         EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-5f);
         // The string "no" is not a JSON boolean, so the default true stays.
         EXPECT_TRUE(c.use_clipped_linears);
         EXPECT_EQ(c.output_proj_dims, std::optional<uint64_t>(1536));
         // This key stands beside audio_config at the top level, not inside it.
         EXPECT_EQ(c.audio_token_id, 7u);
       }},
      {"a section that is not an object", R"({"audio_config": null, "audio_token_id": 5000000000})",
       [](const Gemma4AudioConfig& c) {
         // A null section still counts as present, as the loop below expects for every row, and
         // leaves the tower at its defaults.
         EXPECT_EQ(c.hidden_size, 1024u);
         // 5000000000 is larger than a 32-bit id can hold (4294967295). The default must come
         // back, not the wrapped value 705032704.
         EXPECT_EQ(c.audio_token_id, 258881u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = loader::Json::parse(c.config);
    EXPECT_TRUE(has_audio_section(json));
    c.check(Gemma4AudioConfig::from_config_json(json));
  }
  // Only a configuration without the key counts as having no audio. load_audio_parts turns that
  // into an empty result.
  EXPECT_FALSE(has_audio_section(loader::Json::parse(R"({"vision_config": {}})")));

  const auto unified = UnifiedAudioConfig::from_config_json(
      loader::Json::parse(R"({"audio_config": {"audio_samples_per_token": 320, "audio_embed_dim": 1.5}})"));
  EXPECT_EQ(unified.audio_samples_per_token, 320u);
  // 1.5 is not an integer, so the default 640 stays, while the valid 320 beside it is kept. One
  // bad key does not discard its neighbours.
  EXPECT_EQ(unified.audio_embed_dim, 640u);
  EXPECT_EQ(unified.output_proj_dims, 640u);
}

TEST(Gemma4AudioLoad, CheckpointAndConfigurationDecideWhatLoads) {
  struct Case {
    const char* name;
    AudioSettings audio;
    nlohmann::ordered_json extra_audio;  // merged over audio_config
    std::set<std::string> omit;
    // The two flags are read from different layers: q_proj in layer 0 and k_proj in layer 1.
    bool q_clips, k_clips;
    bool output_proj;
    const char* error;  // the load's failure text, or nullptr
  };
  // Missing tensors are reported as loader errors and impossible settings as config errors. For
  // the row with 32 heads, a hidden size of 16 gives 16 / 32 = 0 in whole numbers, so no head
  // width is left.
  const Case cases[] = {
      {"plain linears", {}, {}, {}, false, false, false, nullptr},
      {"bounds where the checkpoint has them",
       settings([](AudioSettings& a) {
         a.clipped = true;
         // Bounds are written for these two stems only, so q_proj must come back with a clip and
         // k_proj without one, in the same checkpoint.
         a.clipped_stems = {"q_proj", "ffw_layer_2"};
       }),
       {}, {}, true, false, false, nullptr},
      {"bounds ignored without the flag", settings([](AudioSettings& a) { a.clipped = true; }),
       {{"use_clipped_linears", false}}, {}, false, false, false, nullptr},
      {"flag without bounds", settings([](AudioSettings& a) {
         a.clipped = true;
         // With no bound tensors at all the linears load unclipped in spite of the flag. The next
         // row removes just one bound, and that is an error: a partial set is not accepted.
         a.write_clip_tensors = false;
       }),
       {}, {}, false, false, false, nullptr},
      {"a bound missing", settings([](AudioSettings& a) { a.clipped = true; }), {},
       {"audio_tower.layers.0.self_attn.q_proj.output_max"}, false, false, false,
       "loader: gemma4 audio: tensor 'audio_tower.layers.0.self_attn.q_proj.output_max' not found in any shard"},
      {"output projection", settings([](AudioSettings& a) { a.output_proj_dims = 12; }), {}, {}, false, false, true,
       nullptr},
      {"output projection configured but absent", settings([](AudioSettings& a) {
         a.output_proj_dims = 12;
         // The width is configured but the weight is not written. The tower then loads without a
         // projection, and its output width stays at 16.
         a.write_output_proj = false;
       }),
       {}, {}, false, false, false, nullptr},
      {"output projection present but not configured", settings([](AudioSettings& a) {
         a.output_proj_dims = 12;
         // The configuration wins over the tensors here, so the tower puts out 16 values and not
         // 12. The embedder has to expect 16 as well, or the width check in load_audio_parts would
         // refuse the folder.
         a.embedder_input = 16;
       }),
       {{"output_proj_dims", nullptr}}, {}, false, false, false, nullptr},
      {"output bias missing", settings([](AudioSettings& a) { a.output_proj_dims = 12; }), {},
       {"audio_tower.output_proj.bias"}, false, false, false,
       "loader: gemma4 audio: tensor 'audio_tower.output_proj.bias' not found in any shard"},
      {"missing layer tensor", {}, {}, {"audio_tower.layers.1.lconv1d.conv_norm.weight"}, false, false, false,
       "loader: gemma4 audio: tensor 'audio_tower.layers.1.lconv1d.conv_norm.weight' not found in any shard"},
      {"no attention heads", {}, {{"num_attention_heads", 0}}, {}, false, false, false,
       "config: gemma4 audio: num_attention_heads must be at least 1"},
      {"heads wider than the layer", {}, {{"num_attention_heads", 32}}, {}, false, false, false,
       "config: gemma4 audio: hidden_size (16) leaves no head width for 32 attention heads"},
      {"query blocks of no frames", {}, {{"attention_chunk_size", 0}}, {}, false, false, false,
       "config: gemma4 audio: attention_chunk_size must be at least 1"},
      {"convolution kernel of 0", {}, {{"conv_kernel_size", 0}}, {}, false, false, false,
       "config: gemma4 audio: conv_kernel_size must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ModelFolderRecipe recipe = audio_recipe(c.audio);
    recipe.omit = c.omit;
    // An empty {} in a row makes a JSON null, which is replaced by an empty object so that the
    // section passed on is an object in every case.
    recipe.extra_config = {{"audio_config", c.extra_audio.is_null() ? nlohmann::ordered_json::object() : c.extra_audio}};
    testkit::write_model_folder(dir.path(), recipe);
    const auto config = Gemma4AudioConfig::from_config_json(read_model_config(dir.path(), "gemma4").value());
    auto tower = load_audio_tower(dir.path(), config);
    if (c.error != nullptr) {
      // A failed ASSERT leaves the whole test function, so the rows after it do not run; a failed
      // EXPECT lets them go on.
      ASSERT_FALSE(tower.ok());
      EXPECT_EQ(tower.error().display(), c.error);
      // A failed result holds no tower, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(tower.ok()) << tower.error().display();
    EXPECT_EQ(tower->layers.size(), 2u);
    EXPECT_EQ(tower->layers[0].self_attn.q_proj.clip.has_value(), c.q_clips);
    EXPECT_EQ(tower->layers[1].self_attn.k_proj.clip.has_value(), c.k_clips);
    EXPECT_EQ(tower->output_proj.has_value(), c.output_proj);
    // 12 is the projection width used in the table, and 16 is the hidden size the tower falls back
    // to.
    EXPECT_EQ(tower->output_width(), c.output_proj ? 12u : 16u);
    // Loads the same folder again through the full bundle, which adds the embedder's width check
    // and the extractor. Rows that expect an error never get here.
    auto parts = load_audio_parts(dir.path());
    ASSERT_TRUE(parts.ok()) << parts.error().display();
    ASSERT_TRUE(parts->has_value());
    // 16 shows that the folder's processor_config.json was read, because the extractor's default
    // is 128.
    EXPECT_EQ((*parts)->extractor.feature_size(), 16u);
    EXPECT_EQ((*parts)->audio_token_id, 258881u);
  }
}

// What the standard path's bundle refuses, so that the model loads without audio.
TEST(Gemma4AudioLoad, AudioPartsLoadTogetherOrNotAtAll) {
  {
    testkit::TempDir dir;
    ModelFolderRecipe recipe = audio_recipe({});
    // Without audio settings the folder describes a model that has no audio. The load must succeed
    // and return an empty optional, not an error.
    recipe.audio.reset();
    testkit::write_model_folder(dir.path(), recipe);
    auto parts = load_audio_parts(dir.path());
    ASSERT_TRUE(parts.ok()) << parts.error().display();
    EXPECT_FALSE(parts->has_value());
  }
  {
    testkit::TempDir dir;
    // The tower still puts out 16 values while the embedder now expects 24. Each part is fine
    // alone, so only the comparison in load_audio_parts can find this.
    testkit::write_model_folder(dir.path(), audio_recipe(settings([](AudioSettings& a) { a.embedder_input = 24; })));
    auto parts = load_audio_parts(dir.path());
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().display(),
              "loader: gemma4 audio: audio tower output width (16) != embed_audio.embedding_projection input dim (24) "
              "— config/checkpoint mismatch");
  }
  {
    testkit::TempDir dir;
    testkit::write_model_folder(dir.path(), audio_recipe({}));
    // A missing file is no error: the extractor is built from its defaults.
    std::filesystem::remove(dir.path() / "processor_config.json");
    auto parts = load_audio_parts(dir.path());
    ASSERT_TRUE(parts.ok()) << parts.error().display();
    EXPECT_EQ((*parts)->extractor.feature_size(), 128u);  // every default
    // The text breaks off after the colon but is valid UTF-8. It therefore reaches the parser and
    // fails, unlike the missing file above, which gave defaults.
    testkit::write_bytes(dir.path() / "processor_config.json", "{\"feature_extractor\": ");
    parts = load_audio_parts(dir.path());
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().display(),
              "config: gemma4 audio feature extractor: audio feature extractor config error: invalid JSON");
  }
}

TEST(Gemma4AudioLoad, UnifiedEmbedderWidthsAreCheckedAtLoad) {
  // projection_input sets the width in the checkpoint and audio_config sets what the configuration
  // claims. A row makes the two differ, or makes the chunk length differ from both.
  struct Case {
    const char* name;
    uint32_t projection_input;
    nlohmann::ordered_json audio_config;
    const char* error;
  };
  // The failing rows follow the order of the loader's checks. To reach the second check, the third
  // row sets output_proj_dims to 32 so that the first one passes, and audio_embed_dim stays at 40.
  // The last two rows keep every width at 40 and change only the chunk length; the 0 appears as 1
  // in the message because the loader raises it first.
  const Case cases[] = {
      {"widths agree", 40, nlohmann::ordered_json::object(), nullptr},
      {"projection narrower than configured", 32, nlohmann::ordered_json::object(),
       "loader: gemma4_unified audio: output_proj_dims (40) != embed_audio.embedding_projection input dim (32) — "
       "config/checkpoint mismatch"},
      {"chunk width differs", 32, {{"output_proj_dims", 32}, {"audio_samples_per_token", 32}},
       "loader: gemma4_unified audio: audio_embed_dim (40) != embed_audio.embedding_projection input dim (32) — "
       "config/checkpoint mismatch"},
      {"chunk length differs", 40, {{"audio_samples_per_token", 20}},
       "loader: gemma4_unified audio: audio_samples_per_token (20) != audio_embed_dim (40) — every chunk would be "
       "the wrong width"},
      {"chunk length 0 counts as 1", 40, {{"audio_samples_per_token", 0}},
       "loader: gemma4_unified audio: audio_samples_per_token (1) != audio_embed_dim (40) — every chunk would be "
       "the wrong width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // The lambda captures the row by reference and is called at once inside settings, so c is
    // still alive when it runs.
    ModelFolderRecipe recipe = audio_recipe(settings([&](AudioSettings& a) {
      a.unified = true;
      a.embedder_input = c.projection_input;
    }));
    recipe.extra_config = {{"audio_config", c.audio_config}};
    testkit::write_model_folder(dir.path(), recipe);
    const auto config = UnifiedAudioConfig::from_config_json(read_model_config(dir.path(), "gemma4_unified").value());
    auto embedder = load_unified_audio_embedder(dir.path(), config);
    if (c.error == nullptr) {
      ASSERT_TRUE(embedder.ok()) << embedder.error().display();
      // The embedder carries its configuration with it, and forward takes the row width from
      // there.
      EXPECT_EQ(embedder->config.audio_embed_dim, 40u);
    } else {
      ASSERT_FALSE(embedder.ok());
      EXPECT_EQ(embedder.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessel::models::gemma4::audio
