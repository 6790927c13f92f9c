/*
 * Checks how a cache preset is picked from model size, context length and memory, and how the
 * choice is logged. The tests feed `resolve_preset_arg` a config parsed from inline JSON and a
 * memory reading made by `memory`, so the results don't depend on the host machine. A `LogCapture`
 * opened before a call collects its events, which tell a preset that fits from a best effort. The
 * remaining tests cover the weight size read from shard files and the printed table of cache
 * types.
 */
#include "tessel/cli/commands/preset_select.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

using common::LogLevel;
using tessel::cli::KvPresetArg;
using tessel::commands::AutoPresetInputs;
using Kind = tessel::kv_quant::KvQuant::Kind;

tessel::loader::ModelConfig config(const std::string& json) {
  auto parsed = tessel::loader::parse_config(json, "config.json");
  if (!parsed.ok()) ADD_FAILURE() << parsed.error().display();
  return std::move(parsed).value();
}

// The memory reading is a callable, and one that returns nothing stands for a failed reading.
// Without `weight_bytes` the weights are estimated from the parameter count.
AutoPresetInputs memory(std::optional<uint64_t> bytes, std::optional<uint64_t> weight_bytes = std::nullopt) {
  return {[bytes] { return bytes; }, weight_bytes};
}

constexpr uint64_t k16GiB = 17179869184, k36GiB = 38654705664, k48GiB = 51539607552, k64GiB = 68719476736;
// 4096 wide, 32 layers, no text section: 6.44e9 parameters, context 4096.
const char* kSevenB = R"({"architectures":["Qwen3ForCausalLM"],"hidden_size":4096,"num_hidden_layers":32})";

TEST(AutoPreset, MemoryBandsChooseTheLeastCompressedPresetThatFits) {
  struct Case {
    std::string json;
    std::optional<uint32_t> max_ctx;
    AutoPresetInputs inputs;
    Kind kind;
    const char* event;  // "chose" or "may not fit"
  };
  // At 2 bytes per parameter `kSevenB` has 12.9e9 bytes of weights. That leaves too little of 16
  // GiB (17.2e9) even for the most compressed choice, while 64 GiB needs no compression. The last
  // two rows differ just in `weight_bytes`: at 48 GiB, 3.6e9 bytes of weights free enough room to
  // move from K8V8 to None.
  const Case cases[] = {
      {kSevenB, std::nullopt, memory(k16GiB), Kind::TurboSym4, "may not fit"},
      {kSevenB, std::nullopt, memory(k36GiB), Kind::K8V8, "chose"},
      {kSevenB, std::nullopt, memory(k64GiB), Kind::None, "chose"},
      {R"({"architectures":["Qwen3ForCausalLM"],"hidden_size":2560,"num_hidden_layers":34})", 16384,
       memory(k16GiB), Kind::TurboSym4, "chose"},
      // Quantized weights are counted by their files: 3.6e9 bytes instead of 2 per parameter.
      {kSevenB, std::nullopt, memory(k48GiB), Kind::K8V8, "chose"},
      {kSevenB, std::nullopt, memory(k48GiB, 3'600'000'000), Kind::None, "chose"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the counts of exactly one event from adding up over the
    // loop.
    common::LogCapture log;
    const auto got =
        tessel::commands::resolve_preset_arg(KvPresetArg::automatic(), config(c.json), c.max_ctx, c.inputs);
    EXPECT_EQ(got.kind(), c.kind) << c.json;
    // Wrapped in a string because comparing two `const char*` would compare addresses.
    if (std::string(c.event) == "chose") {
      ASSERT_EQ(log.find("auto-selector chose preset").size(), 1u) << c.json;
    } else {
      auto warned = log.find("auto-selector: model may not fit in VRAM; using best available preset");
      ASSERT_EQ(warned.size(), 1u);
      // These values are fixed because one row warns; another warning row with a different preset
      // or context would need them in `Case`.
      EXPECT_EQ(*warned[0].field("chosen"), "quality");
      EXPECT_EQ(*warned[0].field("context_tokens"), "4096");
    }
  }
}

TEST(AutoPreset, FallbacksAndContext) {
  common::LogCapture log;
  // No size anywhere and no memory reading: 7.0 B parameters on 8.0 GB.
  auto got = tessel::commands::resolve_preset_arg(KvPresetArg::automatic(), config("{}"), std::nullopt,
                                                  memory(std::nullopt));
  // 7.0e9 parameters at 2 bytes are 14 GB, well over the assumed 8.0 GB, so the choice ends at the
  // most compressed preset.
  EXPECT_EQ(got.kind(), Kind::TurboSym4);
  EXPECT_EQ(log.find("estimate_params_billions() returned None").size(), 1u);
  EXPECT_TRUE(
      log.contains(LogLevel::Warn, "unified_memory_gb() returned None \xE2\x80\x94 falling back to 8.0 GB"));

  // The text section's context counts; the top-level one does not.
  common::LogCapture ctx;
  (void)tessel::commands::resolve_preset_arg(
      KvPresetArg::automatic(),
      config(
          R"({"max_position_embeddings":131072,"text_config":{"hidden_size":1024,"num_hidden_layers":8}})"),
      std::nullopt, memory(k64GiB));
  // 131072 would show here if the top-level value were used; 4096 is the default for a text
  // section that names no context.
  EXPECT_EQ(*ctx.find("auto-selector chose preset")[0].field("context_tokens"), "4096");

  // A named preset is returned as it is, without looking at anything.
  common::LogCapture named;
  EXPECT_EQ(
      tessel::commands::resolve_preset_arg(KvPresetArg::of(Kind::Planar3), config("{}"), std::nullopt, {})
          .kind(),
      Kind::Planar3);
  EXPECT_TRUE(named.events().empty());
}

TEST(AutoPreset, NeverChoosesAPresetTheArchitectureRefuses) {
  // The band that fits is "quality" (tsym4), which the Qwen MoE family refuses.
  const std::string moe =
      R"({"architectures":["Qwen3_5MoeForConditionalGeneration"],"text_config":{"hidden_size":2560,"num_hidden_layers":34}})";
  common::LogCapture log;
  // Same width, layers, context and memory as the fourth row of the bands test, which gets
  // TurboSym4 and "chose". Only the architecture differs, and it turns the result into K8V8 with a
  // warning that it may not fit.
  const auto got =
      tessel::commands::resolve_preset_arg(KvPresetArg::automatic(), config(moe), 16384, memory(k16GiB));
  EXPECT_EQ(got.kind(), Kind::K8V8);
  auto warned = log.find("auto-selector: model may not fit in VRAM");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("chosen"), "q8");
  EXPECT_TRUE(log.find("rejecting").empty()) << "the probe of the architecture logs nothing";
}

TEST(AutoPreset, WeightBytesComeFromTheShardFiles) {
  testkit::TempDir dir;
  testkit::ModelFolderRecipe recipe;
  // Two shards show that the sizes are summed, not taken from the first file.
  recipe.shards = 2;
  const auto folder = testkit::write_model_folder(dir / "model", recipe);
  uint64_t expected = 0;
  for (const auto& shard : folder.shard_files) expected += std::filesystem::file_size(folder.dir / shard);
  EXPECT_EQ(tessel::commands::model_weight_bytes(folder.dir), expected);
  // A missing folder gives no value instead of 0, which would count the weights as free.
  EXPECT_EQ(tessel::commands::model_weight_bytes(dir / "missing"), std::nullopt);
}

TEST(CacheTypeTable, HeaderDashesAndOneRowPerTag) {
  const std::string table = tessel::commands::cache_type_table();
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two heading lines and 28 tags. The check must end the test on failure, since the lines below
  // index up to 29.
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "tag        codec                        bits  group  sides");
  EXPECT_EQ(lines[1], "---        -----                        ----  -----  -----");
  // The escapes are the UTF-8 bytes of one dash. It takes three bytes but is padded as one column,
  // so these rows line up with the numeric ones.
  EXPECT_EQ(lines[2], "auto       auto (engine picks)          \xE2\x80\x94     \xE2\x80\x94      K, V");
  EXPECT_EQ(lines[4], "q8_g128    tessel MSL affine            8     128    K, V");
  EXPECT_EQ(lines[16], "planar3    PlanarQuant rotation (3-bit) \xE2\x80\x94     \xE2\x80\x94      V");
  // This codec name is longer than its column. It is printed whole with one space after it, which
  // pushes the rest of the row to the right.
  EXPECT_EQ(lines[28], "rotor_k_4  Clifford rotor K-side (4-bit, +QJL) \xE2\x80\x94     \xE2\x80\x94      K");
  EXPECT_EQ(lines[29], "tsym3      TurboQuant sym K+V (3-bit)   \xE2\x80\x94     \xE2\x80\x94      K, V");
}

}  // namespace
