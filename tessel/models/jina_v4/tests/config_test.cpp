/*
 * Checks how the model's JSON settings are read and how a model folder is loaded, from defaults
 * and odd values to the exact text of errors. The config tests parse inline JSON or write a lone
 * config.json, while the load tests generate a tiny model in a temporary folder and change one
 * thing in it before loading. Cases are mostly table-driven, with a scoped trace that names the
 * failing entry. Messages are compared in full wherever the text is fixed, so rewording an error
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "jina_folder.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "testkit/result_checks.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace tessel::models::jina_v4 {
namespace {

loader::Json parse(const char* text) { return loader::Json::parse(text); }

TEST(JinaV4Config, EmptySectionsGiveEveryDefault) {
  // A text_config that is not an object still counts as present.
  for (const char* text : {R"({"text_config": {}, "vision_config": {}})", R"({"text_config": null, "vision_config": 3})"}) {
    SCOPED_TRACE(text);
    const JinaV4Config c = JinaV4Config::from_json(parse(text)).value();
    EXPECT_EQ(c.text.hidden_size, 2048u);
    EXPECT_EQ(c.text.num_hidden_layers, 36u);
    EXPECT_EQ(c.text.head_dim, 128u);
    EXPECT_EQ(c.text.num_key_value_heads, 2u);
    EXPECT_FLOAT_EQ(c.text.rope_theta, 1000000.0f);
    // An absent section must stay distinguishable from an empty one, so the optional itself is
    // checked.
    EXPECT_FALSE(c.text.mrope_section.has_value());
    EXPECT_EQ(c.vision.head_dim(), 80u);
    // The same product that load_vision_tower stores as the merger's input width.
    EXPECT_EQ(c.vision.hidden_size * c.vision.merge_unit(), 5120u);
    EXPECT_EQ(c.vision.patch_width(), 1176u);
    EXPECT_EQ(c.vision.fullatt_block_indexes, (std::vector<uint64_t>{7, 15, 23, 31}));
    EXPECT_EQ(c.matryoshka_dims, (std::vector<uint64_t>{128, 256, 512, 1024, 2048}));
    EXPECT_EQ(c.image_token_id, 151654u);
    EXPECT_EQ(c.vision_start_token_id, 151652u);
    EXPECT_EQ(c.single_vector_pool_strategy, "mean");
    EXPECT_TRUE(c.check_runnable().ok());
  }
}

TEST(JinaV4Config, KeyReadingRules) {
  // Mixes valid and invalid values in one document. A bad scalar falls back to its default, while
  // a bad list entry is dropped by itself and its neighbours stay.
  const JinaV4Config c = JinaV4Config::from_json(parse(R"({
    "text_config": {"hidden_size": -5, "num_hidden_layers": 28.0, "num_attention_heads": 8, "head_dim": 96,
                    "rope_theta": 5e5, "rope_scaling": {"mrope_section": [8, "x", 20, -1, 20]}},
    "vision_config": {"in_chans": 1, "fullatt_block_indexes": [2, 2.5, 4]},
    "matryoshka_dims": [64, -3, "128", 256, 1.5, 512],
    "vision_token_id": 5, "vision_start_token_id": 4294967299,
    "task_names": ["retrieval", 3, "code"]})")).value();
  EXPECT_EQ(c.text.hidden_size, 2048u);
  // 28.0 is a whole number but written as a float, and it is not taken as a count, so the default
  // of 36 remains.
  EXPECT_EQ(c.text.num_hidden_layers, 36u);
  EXPECT_EQ(c.text.head_dim, 96u);  // given wins over 2048 / 8
  EXPECT_FLOAT_EQ(c.text.rope_theta, 500000.0f);
  // The string and the negative entry go; the repeated 20 stays, so lists are filtered but not
  // made unique.
  EXPECT_EQ(c.text.mrope_section, (std::vector<uint64_t>{8, 20, 20}));
  EXPECT_EQ(c.vision.in_channels, 1u);
  EXPECT_EQ(c.vision.fullatt_block_indexes, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(c.matryoshka_dims, (std::vector<uint64_t>{64, 256, 512}));
  // The field is filled from the key vision_token_id, not from a key of its own name.
  EXPECT_EQ(c.image_token_id, 5u);
  // 4294967299 is 2^32 + 3.
  EXPECT_EQ(c.vision_start_token_id, 3u);  // low 32 bits
  EXPECT_EQ(c.task_names, (std::vector<std::string>{"retrieval", "code"}));
  // A list given as empty is kept empty and does not bring the defaults back. With such a config
  // validate_truncate_dim refuses every size.
  const JinaV4Config empty = JinaV4Config::from_json(parse(R"({"text_config": {}, "vision_config": {},
    "matryoshka_dims": [], "in_channels": 4})")).value();
  EXPECT_TRUE(empty.matryoshka_dims.empty());
  EXPECT_EQ(empty.vision.in_channels, 3u);  // in_channels belongs to vision_config
}

TEST(JinaV4Config, MalformedRootsAndZeroSizesAreConfigErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The case with zero attention heads also supplies head_dim, which shows that the count is
  // checked even when no head width has to be derived from it. The pair 16 and 3 covers two valid
  // counts that do not divide.
  const Case cases[] = {
      {R"([1, 2])", "jina-v4: config.json root is not a JSON object"},
      {R"({"vision_config": {}})", "jina-v4: missing text_config in config.json"},
      {R"({"text_config": {}})", "jina-v4: missing vision_config in config.json"},
      {R"({"text_config": {"num_attention_heads": 0, "head_dim": 64}, "vision_config": {}})",
       "jina-v4: text_config.num_attention_heads must be at least 1"},
      {R"({"text_config": {"num_key_value_heads": 0}, "vision_config": {}})",
       "jina-v4: text_config.num_key_value_heads must be at least 1"},
      {R"({"text_config": {"num_attention_heads": 16, "num_key_value_heads": 3}, "vision_config": {}})",
       "jina-v4: text_config.num_attention_heads 16 is not a multiple of text_config.num_key_value_heads 3"},
      {R"({"text_config": {}, "vision_config": {"num_heads": 0}})", "jina-v4: vision_config.num_heads must be at least 1"},
      {R"({"text_config": {}, "vision_config": {"spatial_merge_size": 0}})",
       "jina-v4: vision_config.spatial_merge_size must be at least 1"},
      {R"({"text_config": {}, "vision_config": {"patch_size": 0}})", "jina-v4: vision_config.patch_size must be at least 1"},
      {R"({"text_config": {}, "vision_config": {"temporal_patch_size": 0}})",
       "jina-v4: vision_config.temporal_patch_size must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testkit::TempDir dir;
    dir.write("config.json", c.json);
    // Goes through a real file, so reading, parsing and checking are covered together.
    ASSERT_ERROR_AND_MOVE(error, read_config(dir.path()));
    EXPECT_EQ(error.kind(), Error::Kind::Config);
    EXPECT_EQ(error.text(), c.message);
  }
  testkit::TempDir dir;
  // Cut off after the colon, so this fails in the parser and not in the checks on the keys.
  dir.write("config.json", "{\"text_config\": ");
  ASSERT_ERROR_AND_MOVE(malformed, read_config(dir.path()));
  EXPECT_EQ(malformed.kind(), Error::Kind::Config);
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(malformed.text().starts_with("jina-v4: malformed config.json at " + (dir / "config.json").string() + ": "));
  // This folder stays empty, so the read itself fails before any parsing.
  testkit::TempDir missing;
  ASSERT_ERROR_AND_MOVE(unreadable, read_config(missing.path()));
  EXPECT_TRUE(unreadable.text().starts_with("jina-v4: cannot read " + (missing / "config.json").string() + ": "));
}

TEST(JinaV4Load, LoadsTheTinyFolderWithRetrievalAttached) {
  testkit::TempDir dir;
  test::write_tiny(dir.path());
  auto model = load_from_path(dir.path());
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->active_task, JinaV4Task::Retrieval);
  EXPECT_EQ(model->text.layers.size(), 2u);
  // Decoder entries grow with the layers, 21 for each of the two, while the projector's count of
  // three does not depend on depth.
  EXPECT_EQ(model->adapters.decoder.size(), 2u * 21u);
  EXPECT_EQ(model->adapters.projector.size(), 3u);
  EXPECT_FLOAT_EQ(model->adapters.scaling(), 2.0f);
  EXPECT_EQ(model->vision.blocks.size(), 2u);
  // The loader flattens the stored kernel to two axes: 16 outputs by 24 input samples per patch.
  EXPECT_EQ(model->vision.patch_embed.shape(), (std::vector<int32_t>{16, 24}));
  EXPECT_EQ(model->vision.patch_embed.dtype(), mlx::Dtype::F32);
  const DecoderLayer& layer = model->text.layers[1];
  // Looks at the last layer, which also shows that the loop over layers reached the end. The
  // output projection has no bias, unlike the query projection.
  EXPECT_TRUE(layer.self_attn.q_proj.bias.has_value());
  EXPECT_FALSE(layer.self_attn.o_proj.bias.has_value());
  // Samples one attention layer, one MLP layer and the projector, since each is reached by a
  // different path in the model.
  for (const Linear* l : std::vector<const Linear*>{&layer.self_attn.q_proj, &layer.mlp.down_proj, &model->projector}) {
    ASSERT_TRUE(l->lora.has_value());
    EXPECT_FLOAT_EQ(l->lora_scale, 2.0f);
  }
  // The first LoRA factor is stored rank first, then input width: rank 2 over a hidden size of 32.
  EXPECT_EQ(model->projector.lora->a.shape(), (std::vector<int32_t>{2, 32}));
}

// An adapter or base-weight fault in the folder and the error it gives at load.
TEST(JinaV4Load, AdapterAndWeightFaultsFailTheLoad) {
  // Each change edits the recipe before the folder is written, so the fault is in the files on
  // disk and the loader meets it as it would in a real model.
  struct Case {
    const char* name;
    std::function<void(testkit::ModelFolderRecipe&)> change;
    Error::Kind kind;
    std::string message;
  };
  // The name is used both to leave the tensor out and to build the expected message, so the two
  // cannot drift apart. Retrieval is the task active after a load, yet a missing text-matching
  // tensor still fails it, so the adapters of the other tasks are needed up front too.
  const std::string tm = "base_model.model.model.language_model.layers.1.mlp.up_proj.lora_B.text-matching.weight";
  // In the exclude case the pattern holds one backslash, and the message shows it doubled because
  // the value is printed in escaped form. The projector case shows that its bias is required,
  // whereas a vision linear layer may lack one.
  const Case cases[] = {
      {"visual tensor", [](auto& r) { r.jina_v4.adapter_extra_names = {"base_model.model.visual.blocks.0.x"}; },
       Error::Kind::Loader,
       "jina-v4: adapter unexpectedly contains 1 visual.* LoRA tensors (exclude_modules=None says there should be "
       "none)"},
      {"visual with exclude",
       [](auto& r) {
         r.jina_v4.adapter_extra_names = {"visual.a", "visual.b"};
         r.jina_v4.adapter_config = {{"exclude_modules", "visual\\..*"}};
       },
       Error::Kind::Loader,
       "jina-v4: adapter unexpectedly contains 2 visual.* LoRA tensors (exclude_modules=Some(\"visual\\\\..*\") says "
       "there should be none)"},
      {"text-matching pair of one layer", [&](auto& r) { r.jina_v4.adapter_omit = {tm}; }, Error::Kind::Loader,
       "jina-v4: adapter tensor '" + tm + "' not found: no such tensor in adapter_model.safetensors"},
      {"r zero", [](auto& r) { r.jina_v4.adapter_config = {{"r", 0}}; }, Error::Kind::Config,
       "jina-v4: adapter_config.json has r = 0"},
      {"projector bias", [](auto& r) { r.omit = {"multi_vector_projector.bias"}; }, Error::Kind::Loader,
       "jina-v4: tensor 'multi_vector_projector.bias' not found in any shard"},
      {"vision norm", [](auto& r) { r.omit = {"visual.blocks.1.norm2.weight"}; }, Error::Kind::Loader,
       "jina-v4 vision: tensor 'visual.blocks.1.norm2.weight' not found in any shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // A fresh recipe for each case keeps one fault from leaking into the next.
    auto recipe = test::tiny_recipe();
    c.change(recipe);
    test::write_tiny(dir.path(), recipe);
    ASSERT_ERROR_AND_MOVE(error, load_from_path(dir.path()));
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), c.message);
  }
}

TEST(JinaV4Load, AdapterConfigValuesAndDefaults) {
  struct Case {
    const char* json;
    uint64_t r, alpha;
    float scaling;
  };
  // The scale is alpha over r. An alpha of 16.5 is not a whole number, so it falls back to 32 and
  // gives 32 / 2 = 16, the same as leaving it out. An alpha of 3 gives 3 / 2 = 1.5, so the
  // division is not an integer one.
  const Case cases[] = {
      {R"({"r": 2, "lora_alpha": 16.5})", 2, 32, 16.0f},
      {R"({"r": 2})", 2, 32, 16.0f},
      {R"([2, 4])", 32, 32, 1.0f},  // a root that is not an object: every default, scale exactly 1
      {R"({"r": 2, "lora_alpha": 3})", 2, 3, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    testkit::TempDir dir;
    test::write_tiny(dir.path());
    // Must come after write_tiny, whose own adapter config it replaces.
    dir.write("adapters/adapter_config.json", c.json);
    auto adapters = JinaV4Adapters::load(dir.path(), 2);
    ASSERT_TRUE(adapters.ok()) << adapters.error().display();
    EXPECT_EQ(adapters->r, c.r);
    EXPECT_EQ(adapters->lora_alpha, c.alpha);
    // Exact comparison is fine here, since 16, 1 and 1.5 are all represented exactly in a float.
    EXPECT_EQ(adapters->scaling(), c.scaling);
  }
}

TEST(JinaV4Load, ATensorInTwoShardsComesFromTheFirstByName) {
  testkit::TempDir dir;
  auto recipe = test::tiny_recipe();
  recipe.shards = 2;
  test::write_tiny(dir.path(), recipe);
  // A shard whose name sorts before the others holds a zero norm under the same name.
  testkit::SafetensorsWriter writer;
  // 32 values of four bytes each, all zero, so the copy can be told apart from the norm that the
  // recipe writes.
  writer.add("model.norm.weight", "F32", {32}, std::string(32 * 4, '\0'));
  writer.write(dir / "a-first.safetensors");
  auto index = nlohmann::json::parse(testkit::read_file(dir / "model.safetensors.index.json"));
  // The made-up name only serves to get the new shard listed in the index. The entry for
  // model.norm.weight itself is left as it was, so the result shows that shard order decides and
  // not that entry.
  index["weight_map"]["model.norm.weight.copy"] = "a-first.safetensors";
  dir.write("model.safetensors.index.json", index.dump());
  auto text = load_text_tower(dir.path(), read_config(dir.path()).value());
  ASSERT_TRUE(text.ok()) << text.error().display();
  const auto bytes = text->norm.weight.to_bytes().value();
  // All bytes being zero means the norm came from a-first.safetensors.
  EXPECT_EQ(bytes, std::vector<uint8_t>(32 * 4, 0));
}

}  // namespace
}  // namespace tessel::models::jina_v4
