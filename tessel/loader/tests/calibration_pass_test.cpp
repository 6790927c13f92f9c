/*
 * Checks the calibration pass that ranks each attention head's key and value channels by the norm
 * of their weights, and the two JSON files that hold calibration results. Most pass tests write a
 * small model folder into their own temporary directory, run calibrate_model on it, and compare
 * the lists with reference_top_k, which computes the ranking independently. HandFolder takes over
 * where exact weights matter, as with ties and NaNs. Steps such as name detection, override lookup
 * and number conversion are also called directly. The file tests write a structure, read it back,
 * and then check what the writers refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <bit>
#include <functional>
#include <numeric>

#include "common/log.h"
#include "common/read_file.h"
#include "tessel/loader/calibration.h"
#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::loader;
using testkit::TempDir;

using Lists = std::vector<std::vector<uint32_t>>;

// The channels a weight [heads * head_dim, in] keeps: its rows' norms summed in order in f32,
// larger first, lower channel first among equals.
Lists reference_top_k(const std::vector<float>& w, size_t heads, size_t head_dim, size_t k) {
  // The input width is not passed in but follows from the size: 8192 values with 2 heads of 64
  // channels give 64 inputs per row.
  const size_t in = w.size() / (heads * head_dim);
  Lists out;
  for (size_t h = 0; h < heads; ++h) {
    std::vector<std::pair<float, uint32_t>> ranked;
    for (size_t d = 0; d < head_dim; ++d) {
      float sum = 0.0f;
      for (size_t j = 0; j < in; ++j) {
        const float x = w[(h * head_dim + d) * in + j];
        // Float addition is not associative, so another summation order could round differently
        // and swap two channels whose norms nearly tie. The comparisons with this list are exact.
        sum += x * x;
      }
      ranked.push_back({std::sqrt(sum), static_cast<uint32_t>(d)});
    }
    // Channels were pushed in ascending order, so a stable sort on the norm alone leaves equal
    // norms with the lower channel first. The weights must hold no NaN, because the comparison
    // would then not be a valid ordering.
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<uint32_t> kept;
    // Needs k <= head_dim, since ranked has one entry per channel.
    for (size_t i = 0; i < k; ++i) kept.push_back(ranked[i].second);
    // The rank order is dropped here: the pass reports kept channels by ascending index, and the
    // lists are compared element by element.
    std::sort(kept.begin(), kept.end());
    out.push_back(kept);
  }
  return out;
}

// head_dim is set to 64 although hidden_size / num_heads is 16, so a pass that derived the head
// size instead of reading it would produce other counts. The two key/value heads give k_proj and
// v_proj 2 * 64 = 128 rows.
testkit::ModelFolderRecipe qwen3_recipe() {
  testkit::ModelFolderRecipe recipe;
  recipe.shape.hidden_size = 64;
  recipe.shape.num_heads = 4;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 64;
  return recipe;
}

TEST(WeightNormPass, OutlierCountsFollowTheRecipeAndHeadSize) {
  struct Case {
    const char* recipe;
    uint64_t head_dim;
    uint64_t k;
  };
  // The counts fit a quarter of the head for turbo2 and half for the others, rounded to the
  // nearest multiple of 16 with halfway cases going up. For head size 96, a quarter is 24 and
  // becomes 32; for 80, a quarter is 20 and becomes 16, while a half is 40 and becomes 48.
  for (const Case& c : {Case{"turbo2", 128, 32}, Case{"turbo4", 128, 64}, Case{"turbo3_tcq", 128, 64},
                        Case{"turbo2", 96, 32}, Case{"turbo3", 96, 48}, Case{"turbo2", 80, 16}, Case{"turbo3", 80, 48},
                        Case{"turbo2", 16, 0}, Case{"turbo3", 16, 16}}) {
    const auto internal = weight_norm_internal_recipe(c.recipe);
    // The assertion guards the dereference on the next line, as an unknown recipe yields an empty
    // result.
    ASSERT_TRUE(internal) << c.recipe;
    EXPECT_EQ(aligned_outlier_count(*outlier_fraction(*internal), c.head_dim), c.k) << c.recipe << " " << c.head_dim;
  }
  // Recipe names are matched with their case, and a name without an internal recipe gives an empty
  // result rather than a default.
  EXPECT_FALSE(weight_norm_internal_recipe("Turbo2"));
  EXPECT_FALSE(weight_norm_internal_recipe("head_budget"));

  // Head size 16 leaves no valid count for either recipe.
  TempDir dir;
  auto recipe = qwen3_recipe();
  // A quarter of 16 is 4, which rounds to 0 channels; a half is 8, which rounds up to 16, the
  // whole head. Neither splits the head into two groups.
  recipe.shape.head_dim = 16;
  testkit::write_model_folder(dir / "m", recipe);
  for (const char* internal : {"turboquant25", "turboquant35"}) {
    auto refused = calibrate_model(dir / "m", "turbo", internal);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("unsupported head_dim 16 for " + std::string(internal) +
                                             ": aligned outlier count"),
              std::string::npos)
        << refused.error().display();
  }
  // The folder still has the unusable head size, so this message also shows that an unknown
  // internal recipe is reported ahead of the count error.
  EXPECT_EQ(calibrate_model(dir / "m", "x", "turboquant99").error().display(),
            "config: unknown internal recipe 'turboquant99'");
}

TEST(WeightNormPass, PatternsAndLayerKeys) {
  // Every name maps to the same shard because the cases differ only in their keys. The map sorts
  // them, so a scan meets them in byte order and not in the order listed here.
  auto map_of = [](std::initializer_list<const char*> names) {
    std::map<std::string, std::string> m;
    for (const char* n : names) m[n] = "s.safetensors";
    return m;
  };
  EXPECT_EQ(detect_kv_weight_pattern(map_of({"model.layers.0.self_attn.k_proj.weight"}), "k_proj"),
            "model.layers.{}.self_attn.k_proj.weight");
  EXPECT_EQ(detect_kv_weight_pattern(map_of({"language_model.model.layers.0.self_attn.k_proj.weight"}), "k_proj"),
            "language_model.model.layers.{}.self_attn.k_proj.weight");
  // The tower sorts first and is passed over by the scan.
  EXPECT_EQ(detect_kv_weight_pattern(
                map_of({"audio_tower.layers.0.k_proj.weight", "backbone.layers.0.mixer.k_proj.weight"}), "k_proj"),
            "backbone.layers.{}.mixer.k_proj.weight");
  // Here the tower sorts last, and the match has a layer number of two digits: the whole component
  // 12 becomes the {} slot, not just one digit.
  EXPECT_EQ(detect_kv_weight_pattern(map_of({"x.vision_tower.layers.0.k_proj.weight", "gpt.h.12.attn_x.k_proj.weight"}),
                                     "k_proj"),
            "gpt.h.{}.attn_x.k_proj.weight");
  // A checkpoint without the projection name gives no pattern, and so does one whose layer
  // component is not a number, as there is nothing to turn into {}.
  EXPECT_FALSE(detect_kv_weight_pattern(map_of({"model.layers.0.attention.wk.weight"}), "k_proj"));
  EXPECT_FALSE(detect_kv_weight_pattern(map_of({"model.layers.x.k_proj.weight"}), "k_proj"));

  // The key is the pattern with the layer number filled in and the last two components dropped. It
  // names the attention module, so the k_proj and v_proj lists of one layer share an entry.
  EXPECT_EQ(layer_key_from_pattern("model.layers.{}.self_attn.k_proj.weight", 3), "model.layers.3.self_attn");
  EXPECT_EQ(layer_key_from_pattern("transformer.h.{}.attn.k_proj.weight", 3), "transformer.h.3.attn");
  EXPECT_EQ(layer_key_from_pattern("model.layers.{}.attention.k_proj.weight", 3), "model.layers.3.attention");
  EXPECT_EQ(layer_key_from_pattern("backbone.layers.{}.mixer.k_proj.weight", 3), "backbone.layers.3.mixer");
  // Short names are the edge cases: a single component comes back whole, while a name of exactly
  // two components leaves an empty key.
  EXPECT_EQ(layer_key_from_pattern("k_proj", 0), "k_proj");
  EXPECT_EQ(layer_key_from_pattern("k_proj.weight", 0), "");
}

TEST(WeightNormPass, RanksChannelsOfPlainAndQuantizedWeights) {
  struct Case {
    const char* what;
    testkit::WeightDtype dtype;
    std::optional<testkit::AffineSettings> quant;
  };
  // Group size 32 divides the 64 inputs of a row into two groups. The same exact ranking is
  // expected of every storage form, so dequantization must not disturb the order of the norms.
  const std::vector<Case> cases = {
      {"f32", testkit::WeightDtype::F32, std::nullopt},
      {"f16", testkit::WeightDtype::F16, std::nullopt},
      {"bf16", testkit::WeightDtype::BF16, std::nullopt},
      {"affine 4-bit", testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32, "affine"}},
      {"affine 8-bit", testkit::WeightDtype::BF16, testkit::AffineSettings{8, 32, "affine"}},
      {"mxfp8", testkit::WeightDtype::BF16, testkit::AffineSettings{8, 32, "mxfp8"}},
      {"mxfp4", testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32, "mxfp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto recipe = qwen3_recipe();
    recipe.dtype = c.dtype;
    recipe.quant = c.quant;
    const auto folder = testkit::write_model_folder(dir / "m", recipe);
    // On head size 64 this recipe keeps 32 channels per head, the k given to reference_top_k
    // below.
    auto calibration = calibrate_model(folder.dir, "turbo3", "turboquant35");
    ASSERT_TRUE(calibration.ok()) << calibration.error().display();
    ASSERT_EQ(calibration->layers.size(), 2u);
    for (uint32_t layer = 0; layer < 2; ++layer) {
      const std::string stem = "model.layers." + std::to_string(layer) + ".self_attn.";
      const LayerCalib& got = calibration->layers.at("model.layers." + std::to_string(layer) + ".self_attn");
      // The reference works from the values that the folder writer reports for the tensor, so it
      // needs no dequantizer of its own.
      EXPECT_EQ(got.key_high_precision_indices, reference_top_k(folder.find(stem + "k_proj.weight")->values, 2, 64, 32));
      EXPECT_EQ(got.value_high_precision_indices,
                reference_top_k(folder.find(stem + "v_proj.weight")->values, 2, 64, 32));
      EXPECT_FALSE(got.codebook);
    }
    EXPECT_EQ(calibration->head_size, 64u);
    // The result records the internal recipe name, not the turbo3 that was passed beside it. The
    // model name is the last component of the folder path.
    EXPECT_EQ(calibration->recipe, "turboquant35");
    EXPECT_EQ(calibration->model_name, "m");
  }
}

// A one-layer folder written by hand: k_proj and v_proj of 2 heads × head_dim 32 over 32 inputs.
struct HandFolder {
  TempDir dir;
  fs::path path() const { return dir / "hand"; }

  // Values in k are laid out row by row over 64 rows, so its size must be a multiple of 64. With
  // U8 the values are ignored and 64 * 32 bytes of 1 are stored instead, which is why that caller
  // passes an empty vector.
  void write(const std::vector<float>& k, const std::string& config_extra = "", const std::string& k_dtype = "F32") {
    testkit::SafetensorsWriter w;
    std::string bytes = testkit::bytes_of(k);
    if (k_dtype == "U8") bytes = std::string(64 * 32, 1);
    w.add("model.layers.0.self_attn.k_proj.weight", k_dtype, {64, k_dtype == "U8" ? 32u : k.size() / 64},
          bytes);
    // All rows of v_proj are equal and finite, so this tensor reads without error and any refusal
    // comes from k_proj or the config.
    w.add("model.layers.0.self_attn.v_proj.weight", "F32", {64, 32}, testkit::bytes_of(std::vector<float>(64 * 32, 1)));
    w.write(path() / "model.safetensors");
    // config_extra is pasted just before the closing brace, so text given there has to begin with
    // a comma to keep the JSON valid.
    testkit::write_bytes(path() / "config.json", R"({"architectures": ["Qwen3ForCausalLM"], "num_hidden_layers": 1,
      "num_key_value_heads": 2, "head_dim": 32)" + config_extra + "}");
  }
};

TEST(WeightNormPass, TiesGoToTheLowerChannelAndNaNsRankLast) {
  HandFolder folder;
  std::vector<float> k(64 * 32, 0.0f);
  // Head 0: channels 5 and 3 tie at the top; every other channel of the head is NaN but 9.
  for (size_t d = 0; d < 32; ++d) k[d * 32] = std::numeric_limits<float>::quiet_NaN();
  // Only the first input of a row is non-zero, so a channel's norm is simply the size of that one
  // value: 2 for channels 3 and 5, and 1 for channel 9.
  k[5 * 32] = 2.0f, k[3 * 32] = 2.0f, k[9 * 32] = 1.0f;
  for (size_t d = 0; d < 32; ++d) k[(32 + d) * 32] = static_cast<float>(d);  // head 1: higher channels larger
  folder.write(k);
  // A quarter of head size 32 is 8, halfway between 0 and 16, so the count goes up to 16 channels
  // per head.
  auto calibration = calibrate_model(folder.path(), "turbo2", "turboquant25");
  ASSERT_TRUE(calibration.ok()) << calibration.error().display();
  // Head 0 has three numbers for 16 places, so 13 NaN channels fill the rest: 0, 1, 2, 4, 6, 7, 8
  // and 10 to 15. Together with 3, 5 and 9 they sort to 0 through 15.
  const LayerCalib& layer = calibration->layers.at("model.layers.0.self_attn");
  // The numbers first (3 and 5 tied, then 9), then NaN channels by index.
  EXPECT_EQ(layer.key_high_precision_indices[0],
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // The norms of head 1 run from 0 to 31 with the channel number, so the larger half is 16 to 31.
  // It also shows that NaNs in one head leave the ranking of another alone.
  EXPECT_EQ(layer.key_high_precision_indices[1],
            (std::vector<uint32_t>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));

  // With k = 1 of a tie, the lower channel wins; with NaNs present it is still a number.
  auto shards = ShardSet::open_dir(folder.path());
  ASSERT_TRUE(shards.ok());
  auto index = load_shard_index(folder.path());
  // Calling the ranking step directly allows a k that is no multiple of 16. The calibration above
  // keeps so many channels that it cannot tell which of 3 and 5 ranks first.
  auto top1 = top_k_norm_indices(*shards, index->weight_map, "model.layers.0.self_attn.k_proj.weight", 2, 32, 1,
                                 std::nullopt);
  ASSERT_TRUE(top1.ok()) << top1.error().display();
  EXPECT_EQ((*top1)[0], std::vector<uint32_t>{3});
  EXPECT_EQ((*top1)[1], std::vector<uint32_t>{31});
  auto top3 = top_k_norm_indices(*shards, index->weight_map, "model.layers.0.self_attn.k_proj.weight", 2, 32, 3,
                                 std::nullopt);
  // Three places are exactly enough for the three numbers, so a NaN ranked above any of them would
  // push 9 out.
  EXPECT_EQ((*top3)[0], (std::vector<uint32_t>{3, 5, 9}));
}

TEST(WeightNormPass, OverridesMatchWholePathComponents) {
  QuantConfig block;
  block.bits = 4;
  block.group_size = 64;
  // The overrides are optional, and the map has to exist before entries are added through the
  // dereference below.
  block.tensor_overrides.emplace();
  QuantConfig one;
  one.bits = 8;
  one.group_size = 32;
  // This is a copy of the 8-bit entry with 6 bits, so each of the three possible sources has its
  // own bit count and the result tells which one was picked.
  QuantConfig one_attn = one;
  one_attn.bits = 6;
  (*block.tensor_overrides)["model.layers.1"] = one;
  (*block.tensor_overrides)["model.layers.1.self_attn.k_proj"] = one_attn;
  // A plain prefix test would take layers.1 as a match for layers.10. The match has to end at a
  // dot or at the end of the name, so layer 10 falls back to the block's 4 bits.
  EXPECT_EQ(quant_settings_for(block, "model.layers.10.self_attn.k_proj.weight").bits, 4);
  EXPECT_EQ(quant_settings_for(block, "model.layers.1.mlp.up_proj.weight").bits, 8);
  // Both overrides match this name, and the longer path wins whatever the order in the map.
  EXPECT_EQ(quant_settings_for(block, "model.layers.1.self_attn.k_proj.weight").bits, 6);
  EXPECT_EQ(quant_settings_for(block, "model.layers.1").bits, 8);

  // End to end: layer 1's k_proj stored at 8 bits, group 32, named by its module path; the
  // other projections at 4 bits, group 64.
  TempDir dir;
  auto recipe = qwen3_recipe();
  // A row of 128 inputs splits evenly both ways: two groups of 64 or four groups of 32.
  recipe.shape.hidden_size = 128;
  recipe.quant = testkit::AffineSettings{4, 64, "affine"};
  recipe.quant_overrides["model.layers.1.self_attn.k_proj"] = testkit::AffineSettings{8, 32, "affine"};
  const auto folder = testkit::write_model_folder(dir / "m", recipe);
  auto calibration = calibrate_model(folder.dir, "turbo3", "turboquant35");
  ASSERT_TRUE(calibration.ok()) << calibration.error().display();
  // Reading this tensor with the block's 4 bits and group 64 would misinterpret its packed bytes,
  // so an equal list shows that the override was applied.
  EXPECT_EQ(calibration->layers.at("model.layers.1.self_attn").key_high_precision_indices,
            reference_top_k(folder.find("model.layers.1.self_attn.k_proj.weight")->values, 2, 64, 32));
}

TEST(WeightNormPass, MissingLayersAndTensorsAndBadInputs) {
  {
    // Four layers declared, layer 1 without its k_proj: skipped with a debug event.
    TempDir dir;
    auto recipe = qwen3_recipe();
    recipe.shape.num_layers = 4;
    recipe.omit = {"model.layers.1.self_attn.k_proj.weight"};
    testkit::write_model_folder(dir / "m", recipe);
    common::LogCapture logs;
    const common::LogLevel before = common::min_log_level();
    // The skip is logged at debug level, so the threshold has to be lowered before the call for
    // the capture to see it.
    common::set_min_log_level(common::LogLevel::Debug);
    auto calibration = calibrate_model(dir / "m", "turbo3", "turboquant35");
    // The old level is restored before the assertions, because a failing ASSERT returns at once
    // and would leave the changed level to later tests.
    common::set_min_log_level(before);
    ASSERT_TRUE(calibration.ok()) << calibration.error().display();
    EXPECT_EQ(calibration->layers.size(), 3u);
    EXPECT_FALSE(calibration->layers.count("model.layers.1.self_attn"));
    auto skipped = logs.find("kv-calibrate: no k_proj weight for this layer \u2014 skipping");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(*skipped[0].field("layer_idx"), "1");
  }
  {
    TempDir dir;
    auto recipe = qwen3_recipe();
    // Unlike a missing k_proj, which skips the layer, a missing v_proj fails the whole pass once
    // k_proj is present. The message wraps the inner loader error, so the loader prefix appears
    // twice.
    recipe.omit = {"model.layers.0.self_attn.v_proj.weight"};
    testkit::write_model_folder(dir / "m", recipe);
    auto refused = calibrate_model(dir / "m", "turbo3", "turboquant35");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "loader: kv-calibrate layer 0 v_proj: loader: tensor 'model.layers.0.self_attn.v_proj.weight' not found "
              "in shard index");
  }
  {
    HandFolder folder;
    // The folder has no quantization block, so U8 bytes reach the plain conversion, which takes
    // float types only.
    folder.write({}, "", "U8");
    auto refused = calibrate_model(folder.path(), "turbo3", "turboquant35");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find(
                  "kv-calibrate layer 0 k_proj: loader: dtype conversion for 'model.layers.0.self_attn.k_proj.weight' "
                  "(U8): unsupported dtype U8 for kv-calibrate (expected F32, BF16, or F16)"),
              std::string::npos)
        << refused.error().display();
  }
  {
    // A quantized weight without a quantization block, and one in a mode nobody dequantizes.
    TempDir dir;
    auto recipe = qwen3_recipe();
    recipe.quant = testkit::AffineSettings{4, 32, "affine"};
    // The null takes the place of the block that the recipe would write, while the weights
    // themselves stay quantized.
    recipe.extra_config = {{"quantization", nullptr}};
    testkit::write_model_folder(dir / "m", recipe);
    auto refused = calibrate_model(dir / "m", "turbo3", "turboquant35");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("config.json has no `quantization` block"), std::string::npos)
        << refused.error().display();

    // Group size and bits still fit the weights, so the mode is the only thing left to refuse.
    recipe.extra_config = {{"quantization", {{"group_size", 32}, {"bits", 4}, {"mode", "q4_k"}}}};
    testkit::write_model_folder(dir / "n", recipe);
    refused = calibrate_model(dir / "n", "turbo3", "turboquant35");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("unsupported quantization mode 'q4_k'"), std::string::npos)
        << refused.error().display();
  }
  {
    HandFolder folder;
    folder.write(std::vector<float>(64 * 32, 1.0f));
    // The weights stay valid while config.json is overwritten in turn, each version lacking one
    // required value. No layer count is given here.
    testkit::write_bytes(folder.path() / "config.json", R"({"architectures": ["X"], "num_key_value_heads": 2,
      "head_dim": 32})");
    EXPECT_EQ(calibrate_model(folder.path(), "turbo3", "turboquant35").error().display(),
              "config: num_hidden_layers missing from config.json");
    testkit::write_bytes(folder.path() / "config.json", R"({"num_hidden_layers": 1, "head_dim": 32})");
    EXPECT_EQ(calibrate_model(folder.path(), "turbo3", "turboquant35").error().display(),
              "config: num_key_value_heads (or num_attention_heads) missing from config.json");
    // num_attention_heads stands in for the missing key/value head count, so the check moves on to
    // head_dim. Without a hidden size that cannot be derived either.
    testkit::write_bytes(folder.path() / "config.json", R"({"num_hidden_layers": 1, "num_attention_heads": 2})");
    EXPECT_EQ(calibrate_model(folder.path(), "turbo3", "turboquant35").error().display(),
              "config: head_dim cannot be determined from config.json");
    // A checkpoint whose keys match no layout.
    testkit::SafetensorsWriter w;
    // This replaces the good shard, and the config written next is complete again, so the failure
    // can only come from the tensor names.
    w.add("model.layers.0.attention.wk.weight", "F32", {1}, testkit::bytes_of(std::vector<float>{1}));
    w.write(folder.path() / "model.safetensors");
    testkit::write_bytes(folder.path() / "config.json", R"({"num_hidden_layers": 1, "num_key_value_heads": 2,
      "head_dim": 32})");
    EXPECT_NE(calibrate_model(folder.path(), "turbo3", "turboquant35")
                  .error()
                  .display()
                  .find("cannot detect k_proj weight naming convention"),
              std::string::npos);
  }
}

TEST(WeightNormPass, ConversionsAreExact) {
  // F16: a subnormal, infinity and a NaN; BF16: the upper half of the float.
  const std::vector<uint8_t> f16 = {0x01, 0x00, 0x00, 0x7c, 0x00, 0x7e, 0x00, 0x3c};
  auto halves = bytes_to_f32(f16, StDtype::F16);
  ASSERT_TRUE(halves.ok());
  // The bytes are little-endian, so the first pair is 0x0001, the smallest subnormal, worth 2^-24.
  // The others are 0x7c00, 0x7e00 and 0x3c00.
  EXPECT_EQ((*halves)[0], std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf((*halves)[1]));
  EXPECT_TRUE(std::isnan((*halves)[2]));
  EXPECT_EQ((*halves)[3], 1.0f);
  auto bf = bytes_to_f32(std::vector<uint8_t>{0x80, 0x3f}, StDtype::BF16);
  EXPECT_EQ((*bf)[0], 1.0f);
  // A byte count that is not a whole number of elements is refused instead of having its tail
  // dropped.
  EXPECT_EQ(bytes_to_f32(std::vector<uint8_t>{1, 2, 3}, StDtype::F32).error(), "F32 byte count 3 not divisible by 4");
  EXPECT_EQ(bytes_to_f32(std::vector<uint8_t>{1}, StDtype::BF16).error(), "BF16 byte count 1 not divisible by 2");

  // Scales to bfloat16: nearest, ties to even.
  const std::vector<float> scales = {1.0f, std::bit_cast<float>(0x3f808000u), std::bit_cast<float>(0x3f818000u),
                                     std::bit_cast<float>(0x3f808001u)};
  auto bf16 = scales_to_bf16_le(
      std::span(reinterpret_cast<const uint8_t*>(scales.data()), scales.size() * 4), StDtype::F32);
  ASSERT_TRUE(bf16.ok());
  // bfloat16 keeps the upper 16 bits, so a lower half of 0x8000 is a tie. 0x3f808000 goes down to
  // the even 0x3f80 and 0x3f818000 up to the even 0x3f82, while 0x3f808001 lies past the middle
  // and becomes 0x3f81. Truncation or rounding ties upward would change at least one of them.
  EXPECT_EQ(*bf16, (std::vector<uint8_t>{0x80, 0x3f, 0x80, 0x3f, 0x82, 0x3f, 0x81, 0x3f}));
}

TEST(KvCalibrationFile, WritesThePrettyLayoutAndReadsBack) {
  TempDir dir;
  KvCalibration c;
  c.version = 1;
  c.recipe = "turboquant35";
  c.head_size = 128;
  c.model_name = "m";
  c.transform_version = "structured_hadamard_v1";
  c.codebook_version = "lloyd_beta_v1";
  c.layers["model.layers.2.self_attn"] = LayerCalib{{{1, 2}}, {{}}, std::nullopt};
  // The codebook is present but empty, which has to stay distinct from the absent one in the entry
  // above, both in the text and after reading back.
  c.layers["model.layers.10.self_attn"] = LayerCalib{{}, {}, CodebookOverride{}};
  c.calibration.method = "weight_norm";
  c.calibration.device = "cpu";
  // Neither parent folder exists yet, so the writer has to create both.
  const fs::path path = dir / "new" / "folder" / "kv_calib.json";
  ASSERT_TRUE(write_kv_calibration(path, c).ok());
  const std::string text = *common::read_whole_file(path);
  EXPECT_NE(text.back(), '\n');
  // Layers are ordered by the bytes of their keys, not by number: the 1 of 10 sorts before 2.
  EXPECT_LT(text.find("model.layers.10.self_attn"), text.find("model.layers.2.self_attn"));
  EXPECT_NE(text.find("\"key_high_precision_indices\": []"), std::string::npos);
  EXPECT_NE(text.find("\"codebook\": {}"), std::string::npos);
  // Searching backwards from position 0 makes this a prefix test. It pins the two-space indent and
  // the order of the first fields.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"recipe\": \"turboquant35\",", 0), 0u) << text;

  auto back = parse_kv_calibration(text, path);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->layers.at("model.layers.2.self_attn").key_high_precision_indices, Lists({{1, 2}}));
  EXPECT_TRUE(back->layers.at("model.layers.10.self_attn").codebook);

  // An infinite level is written as null, which the reader then refuses.
  c.layers["model.layers.2.self_attn"].codebook = CodebookOverride{std::vector<float>{0.5f, INFINITY}};
  // The write succeeds even though the level has no JSON form, so a good write status does not
  // promise a file that can be read back.
  ASSERT_TRUE(write_kv_calibration(dir / "inf.json", c).ok());
  EXPECT_NE(common::read_whole_file(dir / "inf.json")->find("null"), std::string::npos);
  EXPECT_FALSE(parse_kv_calibration(*common::read_whole_file(dir / "inf.json"), dir / "inf.json").ok());

  // A parent that cannot be made.
  testkit::write_bytes(dir / "file", "x");
  auto refused = write_kv_calibration(dir / "file" / "kv_calib.json", c);
  ASSERT_FALSE(refused.ok());
  // Only the start of the message is compared, as the rest depends on the system's error text.
  EXPECT_EQ(refused.error().display().rfind("loader: cannot create parent dir " + (dir / "file").string() + ": ", 0),
            0u);
}

TEST(KvCalibrationFile, ThePassOutputIsFoundBesideTheModel) {
  TempDir dir;
  const auto folder = testkit::write_model_folder(dir / "m", qwen3_recipe());
  auto calibration = calibrate_model(folder.dir, "turbo2", "turboquant25");
  ASSERT_TRUE(calibration.ok());
  ASSERT_TRUE(write_kv_calibration(folder.dir / "kv_calib.json", *calibration).ok());
  // The 64 is the head size of the recipe's folder, the same one the pass stored in its result.
  auto found = discover_kv_calibration(folder.dir, 64);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->layers.size(), calibration->layers.size());
  for (const auto& [key, layer] : calibration->layers) {
    EXPECT_EQ(found->layers.at(key).key_high_precision_indices, layer.key_high_precision_indices);
    EXPECT_EQ(found->layers.at(key).value_high_precision_indices, layer.value_high_precision_indices);
  }
  EXPECT_EQ(found->calibration.dtype, "bfloat16");
  EXPECT_EQ(found->calibration.method, "weight_norm");
  // The recipe keeps a quarter of each head, and 64 / 4 = 16 is already a multiple of 16.
  EXPECT_EQ(found->layers.begin()->second.key_high_precision_indices[0].size(), 16u);
}

TEST(HeadBudgetsFile, WriteChecksTheStructureAndReadsBack) {
  TempDir dir;
  HeadBudgets b;
  b.version = 2;
  b.model_name = "m";
  b.num_layers = 2;
  b.num_heads = 2;
  b.calibration.method = "softmax_mass";
  b.calibration.mass_threshold = 0.95f;
  b.calibration.recipe = "softmax_mass";
  b.calibration.target_mass_budget_floor = 16;
  b.calibration.prompts_provenance = std::vector<std::string>{"set.json"};
  b.per_layer_per_head_budget = {{16, 17}, {18, 16}};
  ASSERT_TRUE(write_head_budgets(dir / "head_budgets.json", b).ok());
  const std::string text = *common::read_whole_file(dir / "head_budgets.json");
  // The float 0.95f widened to double is about 0.94999999, so the writer must print the shortest
  // float form and not the widened value.
  EXPECT_NE(text.find("\"mass_threshold\": 0.95,"), std::string::npos) << text;
  // The unset target mass is left out entirely. The closing quote in the searched text keeps
  // target_mass_budget_floor, which is written, from matching.
  EXPECT_EQ(text.find("target_mass\""), std::string::npos);
  auto back = load_head_budgets(dir / "head_budgets.json");
  // Loading can succeed and still hold no budgets, so both the result and the optional inside it
  // are checked before use.
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->per_layer_per_head_budget, b.per_layer_per_head_budget);
  EXPECT_EQ((*back)->calibration.prompts_provenance, b.calibration.prompts_provenance);

  struct Case {
    std::function<void(HeadBudgets&)> spoil;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[](HeadBudgets& x) { x.version = 3; }, "unsupported schema version 3 (expected 1 or 2)"},
           {[](HeadBudgets& x) { x.num_layers = 3; }, "per_layer_per_head_budget has 2 rows, expected num_layers=3"},
           {[](HeadBudgets& x) { x.per_layer_per_head_budget[1].pop_back(); },
            "per_layer_per_head_budget[1] has 1 columns, expected num_heads=2"},
           {[](HeadBudgets& x) { x.per_layer_per_head_budget[1][0] = 0; },
            "per_layer_per_head_budget[1][0] is zero (every (layer, head) must attend to at least one KV slot)"}}) {
    // Each case spoils a fresh copy, so exactly one fault is present and the message can be
    // compared in full.
    HeadBudgets bad = b;
    c.spoil(bad);
    auto refused = write_head_budgets(dir / "bad.json", bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "config: write_head_budgets: structural check failed: " + c.message);
  }
  // The structure is checked before the file is opened, so four refused writes leave nothing on
  // disk.
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
  // No folder is made for it.
  auto refused = write_head_budgets(dir / "missing" / "head_budgets.json", b);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("cannot write head_budgets.json to "), std::string::npos);
}

}  // namespace
