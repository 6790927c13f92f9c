// The image and audio encoders loaded beside a model: which bundle each folder gets, and the one
// warning (and text-only model) each kind of broken folder gets.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/log.h"
#include "media_fixtures.h"
#include "tessel/models/gemma4/vision/config.h"
#include "tessel/models/gemma4_audio/config.h"
#include "tessel/server/engine/arch_generator.h"
#include "tessel/server/engine/media_bundles.h"
#include "testkit/temp_dir.h"

namespace tessel::server::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = models::arch::Architecture::Kind;
using common::LogLevel;

// Warnings are matched by this log target as well as by level, so a warning from another component
// doesn't disturb the expected lists.
constexpr const char* kVisionWarnTarget = "tessel_server::engine::arch_generator";

struct BundleCase {
  const char* name;
  testkit::ModelFolderRecipe recipe;
  Kind kind;
  // Runs after the folder is written and before either encoder is loaded, so it can break or
  // remove a file that the recipe produced.
  std::function<void(const fs::path&)> damage;  // may be empty
  // In the cases below, 0 is the unified Gemma 4 vision variant, 1 its vision tower, 2 Gemma 3 and
  // 3 Qwen3-VL. For audio, 0 is unified and 1 the tower. Reordering the alternatives of either
  // variant type changes these numbers.
  int vision = -1;                              // the variant index, -1 for none
  int audio = -1;
  std::vector<std::string> warnings;            // in order
};

// The recipe is taken by value, so the caller's copy keeps its settings. The assignment replaces
// whatever extra_config held before instead of merging into it.
testkit::ModelFolderRecipe with_extra(testkit::ModelFolderRecipe recipe, nlohmann::ordered_json extra) {
  recipe.extra_config = std::move(extra);
  return recipe;
}

// Opening the stream truncates an existing file, and the temporary closes it before the function
// returns, so the loader sees only the new text.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(MediaBundles, EachFolderGetsItsBundlesOrOneWarningPerEncoder) {
  // These are compared as whole strings, dash included, so a change of wording in the loader has
  // to be repeated here.
  const std::string vision_off = "vision tower load failed \u2014 image input disabled";
  const std::string processor_off = "image processor load failed \u2014 image input disabled";
  const std::string audio_off = "audio tower load failed \u2014 audio input disabled";
  // The encoders fail separately: a Gemma 4 vision tower with missing layers still leaves audio at
  // index 1. A broken processor_config.json or config.json is shared by both, so it costs both
  // bundles and gives two warnings. A folder that never had an encoder gives no warning. Neither
  // does the broken Qwen3-VL preprocessor file, because that family falls back to default image
  // settings and keeps its bundle.
  const std::vector<BundleCase> cases = {
      {"gemma4 text only", gemma4_media_recipe(false, false), Kind::Gemma4, {}, -1, -1, {}},
      {"gemma4 vision and audio", gemma4_media_recipe(true, true), Kind::Gemma4, {}, 1, 1, {}},
      {"gemma4 tower missing layers",
       with_extra(gemma4_media_recipe(true, true), {{"vision_config", {{"num_hidden_layers", 5}}}}), Kind::Gemma4,
       {}, -1, 1, {vision_off}},
      {"gemma4 malformed processor_config.json", gemma4_media_recipe(true, true), Kind::Gemma4,
       [](const fs::path& dir) { write_text(dir / "processor_config.json", "{not json"); }, -1, -1,
       {processor_off, audio_off}},
      {"gemma4 audio tower missing layers",
       with_extra(gemma4_media_recipe(false, true), {{"audio_config", {{"num_hidden_layers", 5}}}}), Kind::Gemma4,
       {}, -1, -1, {audio_off}},
      {"gemma4 unified", gemma4_media_recipe(true, true, true), Kind::Gemma4, {}, 0, 0, {}},
      {"gemma4 unified with model patch 0",
       with_extra(gemma4_media_recipe(true, false, true), {{"vision_config", {{"model_patch_size", 0}}}}),
       Kind::Gemma4, {}, -1, -1, {"unified vision embedder load failed \u2014 image input disabled"}},
      {"gemma4 unreadable config.json for the encoders", gemma4_media_recipe(true, true), Kind::Gemma4,
       [](const fs::path& dir) { write_text(dir / "config.json", "{"); }, -1, -1,
       {"vision_config parse failed \u2014 image input disabled", audio_off}},
      {"gemma3 vision", gemma3_media_recipe(), Kind::Gemma3, {}, 2, -1, {}},
      {"gemma3 without preprocessor_config.json", gemma3_media_recipe(), Kind::Gemma3,
       [](const fs::path& dir) { fs::remove(dir / "preprocessor_config.json"); }, -1, -1, {processor_off}},
      {"gemma3 patch size 0", with_extra(gemma3_media_recipe(), {{"vision_config", {{"patch_size", 0}}}}),
       Kind::Gemma3, {}, -1, -1, {vision_off}},
      {"qwen3-vl with a broken preprocessor file", qwen3_vl_media_recipe(), Kind::Qwen3VlMoe,
       [](const fs::path& dir) { write_text(dir / "preprocessor_config.json", "{\"patch_size\": 0}"); }, 3, -1, {}},
      {"gemma4 folder loaded as another family", gemma4_media_recipe(true, true), Kind::Qwen3, {}, -1, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("tessel-engine-bundles");
    testkit::write_model_folder(dir.path(), c.recipe);
    if (c.damage) c.damage(dir.path());
    // Capture starts once the folder is written and damaged, so it records only the two loads.
    common::LogCapture logs;
    // Vision loads before audio, and that order fixes the order of the expected warnings. The
    // family comes from the caller: the last case has complete Gemma 4 files but is loaded as
    // Qwen3, and gets neither bundle.
    const auto vision = load_vision_bundle(dir.path(), c.kind, "tiny");
    const auto audio = load_audio_bundle(dir.path(), c.kind, "tiny");
    EXPECT_EQ(vision ? static_cast<int>(vision->index()) : -1, c.vision);
    EXPECT_EQ(audio ? static_cast<int>(audio->index()) : -1, c.audio);
    std::vector<std::string> warnings;
    for (const auto& event : logs.events()) {
      if (event.level != LogLevel::Warn || event.target != kVisionWarnTarget) continue;
      warnings.push_back(event.message);
      // field() gives a null pointer for a missing field, so this has to stop the test before the
      // next line dereferences it.
      ASSERT_NE(event.field("error"), nullptr) << event.message;
      EXPECT_FALSE(event.field("error")->empty());
      EXPECT_EQ(*event.field("model_id"), "tiny");
    }
    // Comparing the whole list checks number, order and text together; an empty list means the
    // load must not warn under this target.
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The fallbacks a bundle keeps: Qwen3-VL's published image settings, the default log-mel
// extractor, the model's own placeholder ids.
TEST(MediaBundles, DefaultsAndConfiguredIds) {
  testkit::TempDir qwen("tessel-engine-bundles");
  testkit::write_model_folder(qwen.path(), with_extra(qwen3_vl_media_recipe(), {{"image_token_id", 151700},
                                                                                {"vision_start_token_id", 151701},
                                                                                {"vision_end_token_id", 151702}}));
  // With this file unparseable, patch size 16 and the pixel limit below can only be the built-in
  // defaults. The three token ids are set through the recipe's extra config, so the damage doesn't
  // touch them.
  std::ofstream(qwen / "preprocessor_config.json") << "{not json";
  const auto vision = load_vision_bundle(qwen.path(), Kind::Qwen3VlMoe, "tiny");
  ASSERT_TRUE(vision.has_value());
  const auto& qwen_vision = std::get<Qwen3VlVision>(*vision);
  EXPECT_EQ(qwen_vision.image.patch_size, 16u);
  EXPECT_EQ(qwen_vision.image.max_pixels, 1003520u);
  EXPECT_EQ(qwen_vision.image_pad_id, 151700u);
  EXPECT_EQ(qwen_vision.vision_start_id, 151701u);
  EXPECT_EQ(qwen_vision.vision_end_id, 151702u);

  testkit::TempDir gemma("tessel-engine-bundles");
  testkit::write_model_folder(gemma.path(), gemma4_media_recipe(false, true));
  // A missing processor_config.json is treated differently from a malformed one: here audio still
  // loads with the default extractor of 128 features, while the malformed file in the table above
  // turns audio off.
  fs::remove(gemma / "processor_config.json");
  const auto audio = load_audio_bundle(gemma.path(), Kind::Gemma4, "tiny");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(std::get<Gemma4Audio>(*audio).extractor.feature_size(), 128u) << "the default extractor";
  EXPECT_EQ(std::get<Gemma4Audio>(*audio).audio_token_id, 258881u);
}

TEST(MediaBundles, SettingsTakeTheirDefaultsForValuesOfTheWrongKind) {
  namespace g4 = models::gemma4;
  const auto vision = g4::vision::Gemma4VisionConfig::from_json({{"hidden_size", "768"}, {"patch_size", -4}});
  EXPECT_EQ(vision.hidden_size, 768u);
  // A patch size of -4 is a number but can't be a size, so it gives way to the default of 16.
  EXPECT_EQ(vision.patch_size, 16u);
  // Unusable entries are dropped one at a time: 64, "x", 16 leaves 64, 16, and -1, 8 leaves 8.
  // Only when nothing usable remains, as with "x" alone, does the default pair 128, 32 take over.
  const std::vector<std::pair<nlohmann::ordered_json, std::vector<uint64_t>>> channels = {
      {nlohmann::ordered_json::array({64, "x", 16}), {64, 16}},
      {nlohmann::ordered_json::array({"x"}), {128, 32}},
      {nlohmann::ordered_json::array({-1, 8}), {8}},
  };
  for (const auto& [value, expected] : channels) {
    const auto audio = g4::audio::Gemma4AudioConfig::from_config_json({{"audio_config", {{"subsampling_conv_channels", value}}}});
    EXPECT_EQ(audio.subsampling_conv_channels, expected) << value.dump();
  }
}

// The ready event and the generator's answers to the handlers follow the bundles.
TEST(MediaBundles, TheGeneratorReportsWhatItAccepts) {
  struct Case {
    testkit::ModelFolderRecipe recipe;
    bool images, audio;
  };
  for (const auto& c : {Case{gemma4_media_recipe(true, true), true, true}, Case{gemma4_media_recipe(false, false), false, false},
                        Case{gemma3_media_recipe(), true, false}}) {
    testkit::TempDir dir("tessel-engine-bundles");
    testkit::write_model_folder(dir.path(), c.recipe);
    // The bundle tests above load encoders without tokenizer files; building a whole generator is
    // the case that adds them.
    testkit::write_tokenizer_files(dir.path(), 320);
    // The ready event is logged while the generator is built, so the capture has to exist before
    // that call.
    common::LogCapture logs;
    ModelLoadConfig load;
    load.device = mlx::Device::Cpu;
    auto generator = ArchGenerator::from_snapshot_with_id(dir.path(), "tiny", load, std::make_shared<std::mutex>());
    ASSERT_TRUE(generator.ok()) << generator.error().display();
    EXPECT_EQ((*generator)->accepts_images(), c.images);
    EXPECT_EQ((*generator)->accepts_audio(), c.audio);
    const auto ready = logs.find("ArchGenerator: ready");
    ASSERT_EQ(ready.size(), 1u);
    // Log fields are compared as text, hence the strings "true" and "false" in place of a bool.
    EXPECT_EQ(*ready[0].field("has_vision"), c.images ? "true" : "false");
  }
}

TEST(MediaBundles, TheCacheSignatureCoversTheModelIdAndItsFolder) {
  testkit::TempDir dir("tessel-engine-bundles");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const uint64_t a = media_model_signature("m", dir / "a");
  // The folder x is never created, so the path has to be folded to its plain form without needing
  // every part of it to exist.
  EXPECT_EQ(a, media_model_signature("m", dir / "x" / ".." / "a")) << "the same folder by another spelling";
  // Both folders are empty, so only their paths can make the two signatures differ.
  EXPECT_NE(a, media_model_signature("m", dir / "b"));
  EXPECT_NE(a, media_model_signature("n", dir / "a"));
}

}  // namespace
}  // namespace tessel::server::engine
