/*
 * Tests how the head-budget and KV-calibration JSON files are loaded, refused or skipped. Two
 * helpers build file texts from raw JSON fragments, so a case can break one part and leave the
 * rest intact; the tests write these texts into a temporary folder and load them. The two loaders
 * treat bad input differently: load_head_budgets returns an error whose text is checked, while
 * discover_kv_calibration returns nothing and logs a warning, which LogCapture records.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/loader/head_budgets.h"
#include "tessel/loader/kv_calibration.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::loader;
using testkit::TempDir;

// Fragments are pasted in unchecked, so rows and layers can disagree on purpose. num_heads is
// fixed at 2, so valid rows have two columns. The default calibration leaves out recipe and the
// members after it, and the version 1 file in the first test loads without them.
std::string budgets_text(std::string_view version, std::string_view rows, std::string_view layers = "2",
                         std::string_view calibration = R"({"method": "k_norm", "prompt_set_sha256": "ab",
      "num_prompts": 3, "max_seq_len": 512, "mass_threshold": 0.9})") {
  return R"({"version": )" + std::string(version) + R"(, "model_name": "m", "num_layers": )" + std::string(layers) +
         R"(, "num_heads": 2, "calibration": )" + std::string(calibration) +
         R"(, "per_layer_per_head_budget": )" + std::string(rows) + "}";
}

TEST(HeadBudgets, LoadsValidFilesAndWarnsOnVersionOne) {
  TempDir dir;
  // The star takes the value out of a successful result; what must be false is the optional inside
  // it.
  EXPECT_FALSE(*load_head_budgets(dir / "head_budgets.json"));  // no file: nothing, no error

  testkit::write_bytes(dir / "v2.json", budgets_text("2", "[[4, 8], [16, 32]]", "2",
                                                    R"({"method": "softmax_mass", "prompt_set_sha256": "ab",
      "num_prompts": 3, "max_seq_len": 512, "mass_threshold": 0.95, "recipe": "softmax_mass", "target_mass": null,
      "prompts_provenance": ["a.json"], "extra": {}})"));
  testkit::write_bytes(dir / "v1.json", budgets_text("1", "[[1, 1], [1, 1]]"));
  // Capture starts before both loads, so the check that version 2 gives no warning must come
  // before the version 1 file is read.
  common::LogCapture logs;
  auto v2 = load_head_budgets(dir / "v2.json");
  ASSERT_TRUE(v2.ok() && *v2) << (v2.ok() ? "" : v2.error().display());
  EXPECT_EQ((*v2)->per_layer_per_head_budget, (std::vector<std::vector<uint32_t>>{{4, 8}, {16, 32}}));
  EXPECT_EQ((*v2)->calibration.recipe, "softmax_mass");
  EXPECT_FALSE((*v2)->calibration.target_mass);
  EXPECT_FLOAT_EQ((*v2)->calibration.mass_threshold, 0.95f);
  EXPECT_TRUE(logs.find("loaded v1 head_budgets").empty());

  ASSERT_TRUE(load_head_budgets(dir / "v1.json").ok());
  auto warned = logs.find("loaded v1 head_budgets");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("path"), (dir / "v1.json").string());
}

TEST(HeadBudgets, RefusesMalformedAndInvalidFiles) {
  TempDir dir;
  const fs::path path = dir / "head_budgets.json";
  // The two prefixes separate the stages: malformed is for text that does not parse into the
  // expected fields, invalid for values that parse and then break a rule.
  const std::string malformed = "config: malformed head_budgets.json at " + path.string() + ": ";
  const std::string invalid = "config: head_budgets.json at " + path.string() + " failed validation: ";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // Some cases hold two faults and so fix which is reported first: in [[1], [1, 0]] the width of
  // row 0 comes before the zero in row 1. Rows and columns count from zero.
  const Case cases[] = {
      {budgets_text("3", "[[1, 1], [1, 1]]"), invalid + "unsupported schema version 3 (expected 1 or 2)"},
      {budgets_text("0", "[[1, 1], [1, 1]]"), invalid + "unsupported schema version 0 (expected 1 or 2)"},
      {budgets_text("1", "[[1, 1], [1, 1], [1, 1]]"), invalid + "per_layer_per_head_budget has 3 rows, expected num_layers=2"},
      {budgets_text("1", "[[1, 1, 1, 1, 1], [1, 1, 1, 1, 0]]"), invalid + "per_layer_per_head_budget[0] has 5 columns"},
      {budgets_text("1", "[[1], [1, 0]]"), invalid + "per_layer_per_head_budget[0] has 1 columns, expected num_heads=2"},
      {budgets_text("1", "[[1, 1], [1, 0]]"),
       invalid + "per_layer_per_head_budget[1][1] is zero (every (layer, head) must attend to at least one KV slot)"},
      {R"({"version": 1, "model_name": "m", "num_layers": 0, "num_heads": 2, "per_layer_per_head_budget": []})",
       malformed + "missing field `calibration`"},
      {budgets_text("1", "[[1, 1], [1, 1]]", "2", R"({"method": "k", "prompt_set_sha256": "ab", "num_prompts": 3,
        "max_seq_len": 512, "mass_threshold": null})"),
       malformed + "calibration.mass_threshold: invalid type: null"},
      {budgets_text("1", "[[1, 1], [1, 1]]") + " {}", malformed + "trailing characters"},
      {R"({"version": 1, "version": 1})", malformed + "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    testkit::write_bytes(path, c.text);
    auto loaded = load_head_budgets(path);
    ASSERT_FALSE(loaded.ok()) << c.text;
    // rfind(prefix, 0) can match at position 0 alone, so 0u means the text starts with the prefix.
    // What follows is left open, as after "has 5 columns".
    EXPECT_EQ(loaded.error().display().rfind(c.error_prefix, 0), 0u) << loaded.error().display();
  }

  // An empty budget table with no layers is valid.
  testkit::write_bytes(path, budgets_text("2", "[]", "0"));
  EXPECT_TRUE(load_head_budgets(path).ok());

  // A folder in the file's place exists but cannot be read.
  fs::create_directory(dir / "folder.json");
  auto folder = load_head_budgets(dir / "folder.json");
  ASSERT_FALSE(folder.ok());
  // A read failure starts with "loader:" and not "config:", which tells it from bad content.
  EXPECT_EQ(folder.error().display().rfind("loader: cannot read " + (dir / "folder.json").string() + ": ", 0), 0u);
}

// head_size and layers are pasted in as raw JSON, so a case can pass the wrong kind of value.
// extra lands after the calibration object and must begin with a comma to keep the text valid.
std::string calib_text(std::string_view version, std::string_view head_size, std::string_view layers,
                       std::string_view extra = "") {
  return R"({"version": )" + std::string(version) + R"(, "recipe": "turboquant35", "head_size": )" +
         std::string(head_size) + R"(, "model_name": "m", "transform_version": "structured_hadamard_v1",
    "codebook_version": "lloyd_beta_v1", "layers": )" +
         std::string(layers) + R"(, "calibration": {"method": "weight_norm", "objective": "l2_norm",
    "num_prompts": 0, "max_seq_len": 0, "batch_size": 0, "num_observed_tokens": 0, "dtype": "bfloat16",
    "device": "cpu", "prompts_sha256": ""})" +
         std::string(extra) + "}";
}

TEST(KvCalibration, DiscoversAMatchingFile) {
  TempDir dir;
  common::LogCapture logs;
  // A missing file gives no result and also no log event of any level.
  EXPECT_FALSE(discover_kv_calibration(dir.path(), 128));
  EXPECT_TRUE(logs.events().empty());

  // The text has four layer entries under three names: layer 10 has a null codebook, and layer 3
  // comes twice, first with an empty codebook object and then without one.
  testkit::write_bytes(dir / "kv_calib.json", calib_text("1", "128", R"({
    "model.layers.2.self_attn": {"key_high_precision_indices": [[1, 5], []], "value_high_precision_indices": [[0], [2]],
                                 "codebook": {"value": [0.5, -0.5]}},
    "model.layers.10.self_attn": {"key_high_precision_indices": [], "value_high_precision_indices": [], "codebook": null},
    "model.layers.3.self_attn": {"key_high_precision_indices": [], "value_high_precision_indices": [], "codebook": {}},
    "model.layers.3.self_attn": {"key_high_precision_indices": [[7]], "value_high_precision_indices": []}})",
                                                          R"(, "notes": "extra members are skipped")"));
  auto found = discover_kv_calibration(dir.path(), 128);
  ASSERT_TRUE(found);
  std::vector<std::string> keys;
  for (const auto& [key, layer] : found->layers) keys.push_back(key);
  // Keys are ordered as text, so layer 10 comes before layer 2 because '1' is less than '2'.
  EXPECT_EQ(keys, (std::vector<std::string>{"model.layers.10.self_attn", "model.layers.2.self_attn",
                                            "model.layers.3.self_attn"}));
  const auto& two = found->layers.at("model.layers.2.self_attn");
  EXPECT_EQ(two.key_high_precision_indices, (std::vector<std::vector<uint32_t>>{{1, 5}, {}}));
  ASSERT_TRUE(two.codebook && two.codebook->value);
  EXPECT_EQ(*two.codebook->value, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_FALSE(found->layers.at("model.layers.10.self_attn").codebook);
  // A repeated layer key keeps the later entry.
  EXPECT_EQ(found->layers.at("model.layers.3.self_attn").key_high_precision_indices,
            (std::vector<std::vector<uint32_t>>{{7}}));
  // The earlier layer 3 entry had a codebook and the later one has none, so an empty optional
  // shows that the whole entry was replaced, not merged.
  EXPECT_FALSE(found->layers.at("model.layers.3.self_attn").codebook);
  EXPECT_FALSE(found->head_budgets);
  auto loaded = logs.find("discover_kv_calibration: calibration loaded successfully");
  ASSERT_EQ(loaded.size(), 1u);
  // Three, not four: the repeated layer counts once.
  EXPECT_EQ(*loaded[0].field("layers"), "3");
  EXPECT_EQ(*loaded[0].field("recipe"), "turboquant35");
}

TEST(KvCalibration, SkipsFilesThatDoNotFitWithTheReason) {
  TempDir dir;
  const std::string path = (dir / "kv_calib.json").string();
  // field names the log field to look at: reason when the file parses but does not fit, error when
  // it cannot be parsed. value_prefix is compared with the start of that field's value.
  struct Case {
    std::string text;
    std::string message;
    std::string field;
    std::string value_prefix;
  };
  const std::string skipped = "discover_kv_calibration: skipping invalid file";
  const std::string failed = "discover_kv_calibration: failed to parse kv_calib.json \u2014 skipping";
  const Case cases[] = {
      {calib_text("2", "128", "{}"), skipped, "reason", "unsupported schema version 2 (expected 1)"},
      {calib_text("1", "64", "{}"), skipped, "reason",
       "head_size mismatch: expected 128, got 64 (calibration generated for a different model)"},
      {R"({"version": 1})", failed, "error", "config: malformed kv_calib.json at " + path + ": missing field `recipe`"},
      {calib_text("1", "128", "{}") + "{}", failed, "error", "config: malformed kv_calib.json at " + path + ": trailing"},
      {calib_text("1", "128", "[]"), failed, "error",
       "config: malformed kv_calib.json at " + path + ": layers: invalid type: sequence, expected a map"},
      {calib_text("1", "128", R"({"l": {"key_high_precision_indices": [], "value_high_precision_indices": [],
                                        "codebook": {"value": [1e39]}}})"),
       "", "", ""},  // beyond the f32 range: read as an infinity, loads
  };
  for (const auto& c : cases) {
    testkit::write_bytes(dir / "kv_calib.json", c.text);
    // A fresh capture for each case keeps earlier warnings out, so the count of one below holds
    // for this text alone.
    common::LogCapture logs;
    auto found = discover_kv_calibration(dir.path(), 128);
    if (c.message.empty()) continue;
    EXPECT_FALSE(found) << c.text;
    auto events = logs.find(c.message);
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, common::LogLevel::Warn);
    EXPECT_EQ(*events[0].field("path"), path);
    EXPECT_EQ(events[0].field(c.field)->rfind(c.value_prefix, 0), 0u) << *events[0].field(c.field);
  }

  // The file must go first, since a folder cannot be created under a name that a file holds.
  fs::remove(dir / "kv_calib.json");
  fs::create_directory(dir / "kv_calib.json");
  common::LogCapture logs;
  EXPECT_FALSE(discover_kv_calibration(dir.path(), 128));
  // An unreadable path is logged under the same message as a parse failure; the start of the error
  // field tells them apart.
  auto events = logs.find(failed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error")->rfind("loader: cannot read " + path + ": ", 0), 0u);
}

}  // namespace
