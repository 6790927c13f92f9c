/*
 * Exercises the kv-calibrate command from prompt lookup down to the JSON it saves, using small
 * generated model folders. The recipe tests build a Calibration, run a command against it, then
 * compare the captured console text and logs and read the saved table back through the loader. The
 * sink tests skip the model and feed hand-built arrays, so each budget can be checked against
 * softmax figures worked out in the test. Console and error texts are compared literally, so a
 * change of wording in a command has to be repeated here. The working folder is part of the input,
 * because prompt lookup starts from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

#include "common/log.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "tessel/loader/head_budgets.h"
#include "tessel/loader/kv_calibration.h"
#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tessel::commands;
using testkit::TempDir;
using Table = std::vector<std::vector<uint32_t>>;

// Used as a threshold, a key and a score. Comparisons with NaN are false, so a range check written
// as "below the minimum or above the maximum" would let it through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs the test body from another working folder and comes back.
class InFolder {
 public:
  // The member initialiser runs before the body, so before_ holds the old folder. The working
  // folder belongs to the whole process, so these objects must nest. Declare one after the TempDir
  // it enters: destruction runs in reverse, and the folder is then left before it is deleted.
  explicit InFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  // Also runs when a failed ASSERT returns early from the test body, so the next test starts from
  // the original folder.
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// An empty description leaves the key out instead of writing an empty string, so these sets also
// cover the parser's optional field.
std::string prompt_set(const std::vector<std::string>& prompts, const std::string& description = "") {
  nlohmann::json doc = {{"version", 1}, {"prompts", prompts}};
  if (!description.empty()) doc["description"] = description;
  return doc.dump();
}

// A tiny Qwen3 folder with its byte-level tokenizer (one token per byte) and a claim file of
// the test's own.
struct Calibration {
  // Declared first, so destroyed last: the model folder, the prompt files and the claim path all
  // lie inside it.
  TempDir tmp;
  testkit::ModelFolder folder;
  // The constructor stores this member's address in env.out, so a Calibration has to stay where it
  // was built. A copy would still write to the stream of the original.
  std::ostringstream out;
  CalibrationEnv env;

  // Takes the recipe by value because it switches the tokenizer on whatever the caller asked for;
  // the recipes must turn prompts into tokens.
  explicit Calibration(testkit::ModelFolderRecipe recipe = {}) {
    recipe.tokenizer = true;
    folder = testkit::write_model_folder(tmp / "model", recipe);
    env.out = &out;
    // A claim path inside the test's own folder keeps tests that run side by side from meeting on
    // one file, and lets them check that it has gone.
    env.claim_file = tmp / "gpu.claim";
  }
  // Tests that need several sets at once must pass different names, since the default is the same
  // file each time.
  fs::path write_prompts(const std::vector<std::string>& prompts, const std::string& name = "set.json",
                         const std::string& description = "") {
    const fs::path path = tmp / name;
    testkit::write_bytes(path, prompt_set(prompts, description));
    return path;
  }
};

TEST(CalibrationPrompts, FoundByWalkingUpThenBesideTheModel) {
  TempDir tmp;
  const fs::path deep = tmp / "a" / "b" / "c";
  fs::create_directories(deep);
  // The walk starts in a/b/c and passes b and a before it reaches this folder, so the first lookup
  // succeeds only if it climbs several levels.
  testkit::write_bytes(tmp / "prompts" / "calibration_default.json", prompt_set({"x"}));
  testkit::write_bytes(tmp / "model" / "calibration_long_context.json", prompt_set({"y"}));
  InFolder in(deep);
  EXPECT_EQ(resolve_prompts_path(tmp / "model", "calibration_default.json"),
            tmp / "prompts" / "calibration_default.json");
  // A nearer prompts folder wins; a folder named like the file does not count.
  fs::create_directories(tmp / "a" / "b" / "prompts" / "calibration_default.json");
  EXPECT_EQ(resolve_prompts_path(tmp / "model", "calibration_default.json"),
            tmp / "prompts" / "calibration_default.json");
  // This folder is one level nearer to a/b/c than the one above, so it must now hide it.
  testkit::write_bytes(tmp / "a" / "prompts" / "calibration_default.json", prompt_set({"z"}));
  EXPECT_EQ(resolve_prompts_path(tmp / "model", "calibration_default.json"),
            tmp / "a" / "prompts" / "calibration_default.json");
  // No prompts folder has it: the model folder's own file.
  EXPECT_EQ(resolve_prompts_path(tmp / "model", "calibration_long_context.json"),
            tmp / "model" / "calibration_long_context.json");
  EXPECT_FALSE(resolve_prompts_path(tmp / "model", "none.json"));
  // Found nowhere above nor in the model folder: the sets the build put beside the binaries.
  TempDir elsewhere;
  // The new folder lies outside tmp, so the walk can no longer meet the prompts folders made
  // above. The model folder named below is never created, which leaves only the shipped copy to
  // find.
  InFolder away(elsewhere.path());
  for (const char* name : {"calibration_default.json", "calibration_long_context.json"}) {
    const auto shipped = resolve_prompts_path(elsewhere / "model", name);
    ASSERT_TRUE(shipped.has_value()) << name;
    EXPECT_EQ(*shipped, fs::path(TESSEL_PROMPTS_BESIDE_BINARY) / name);
    const auto set = read_prompt_set(*shipped);
    ASSERT_TRUE(set.ok()) << name;
    // A lower bound instead of an exact count lets the shipped sets grow without a change here.
    EXPECT_GE(set->set.prompts.size(), 4u) << name;
  }
}

TEST(CalibrationPrompts, ParsesPromptSetsAndSummarisesTables) {
  // The unknown key `extra` is ignored, and a description that is not given reads as the empty
  // string.
  auto plain = parse_prompt_set(R"({"version": 3, "prompts": ["a", "b"], "extra": {"k": 1}})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->version, 3u);
  EXPECT_EQ(plain->description, "");
  EXPECT_EQ(plain->prompts, (std::vector<std::string>{"a", "b"}));
  // An empty list is valid to the parser. Turning it down is left to the command, as
  // RefusalsComeBeforeTheModelLoads shows.
  EXPECT_TRUE(parse_prompt_set(R"({"version": 1, "prompts": []})")->prompts.empty());
  EXPECT_NE(parse_prompt_set(R"({"version": 1})").error().find("missing field `prompts`"), std::string::npos);
  // A JSON object read into a map keeps one value per key, so the parser has to notice the
  // repeated field while it reads.
  EXPECT_NE(parse_prompt_set(R"({"version": 1, "version": 2, "prompts": []})").error().find("duplicate field `version`"),
            std::string::npos);
  EXPECT_NE(parse_prompt_set("[1]").error().find("struct PromptSet"), std::string::npos);
  // Text after the first complete document makes the whole input invalid, even when it is JSON
  // itself.
  EXPECT_FALSE(parse_prompt_set(R"({"version": 1, "prompts": []} {})").ok());

  TempDir tmp;
  auto missing = read_prompt_set(tmp / "none.json");
  ASSERT_FALSE(missing.ok());
  // The front of the chain is the outermost context, the step that failed; the chain's further
  // entries are left unchecked.
  EXPECT_EQ(missing.error().chain().front(), "read prompts file " + (tmp / "none.json").string());

  // The rows are flattened before sorting: {3, 1} and {2, 4} become 1, 2, 3, 4. With an even count
  // the median is the upper of the two middle values, here 3, not their mean of 2.5.
  const BudgetSummary s = summarise_budget_table({{3, 1}, {2, 4}});
  EXPECT_EQ(std::tie(s.median, s.min, s.max), std::make_tuple(3u, 1u, 4u));
  // Rows without entries leave nothing to sort, so the summary falls back to zeros instead of
  // indexing an empty list.
  const BudgetSummary none = summarise_budget_table({{}, {}});
  EXPECT_EQ(std::tie(none.median, none.min, none.max), std::make_tuple(0u, 0u, 0u));
  EXPECT_EQ(summarise_budget_table({}).max, 0u);

  // std::filesystem's filename() is empty for a path that ends in a slash, so the name must come
  // from the last real component.
  EXPECT_EQ(budget_model_name("/x/model/"), "model");
  EXPECT_EQ(budget_model_name(".."), "..");
  // One decimal in both units: 2.34 s is cut to 2.3s, while a time under one second changes to
  // milliseconds, so 0.85 becomes 850.0ms.
  EXPECT_EQ(format_elapsed(2.34), "2.3s");
  EXPECT_EQ(format_elapsed(0.85), "850.0ms");
}

TEST(CalibrationModel, OnlyQwen3LoadsAndTheClaimIsGoneAfterwards) {
  testkit::ModelFolderRecipe gemma;
  gemma.family = testkit::ModelFamily::Gemma4;
  Calibration c(gemma);
  auto refused = load_qwen3_for_calibration(c.folder.dir, c.env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain().front(),
            "head_budget: expected Qwen3 architecture; got Gemma4ForConditionalGeneration");
  // A refused load must give the claim back as well, or the next run would find it taken.
  EXPECT_FALSE(fs::exists(*c.env.claim_file));

  Calibration qwen;
  auto loaded = load_qwen3_for_calibration(qwen.folder.dir, qwen.env);
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  EXPECT_NE(loaded->model_if<tessel::models::qwen3::Qwen3Text>(), nullptr);
  // `loaded` still owns the model at this point, so the claim file covers the load and does not
  // last as long as the model.
  EXPECT_FALSE(fs::exists(*qwen.env.claim_file));
}

TEST(KeyNormBudgets, CoverTheMassOfEveryPrefix) {
  // Keys of width 1 whose squared norms are 4 and 1.
  const std::vector<float> keys = {2.0f, 1.0f};
  // The arguments after the data are KV heads, rows held, key width, tokens used and threshold.
  // The prefix of one key needs that key. The prefix of two has mass 4 + 1 = 5, and the larger key
  // alone gives 4 / 5 = 0.8, which covers 0.75, so the budget is 1.
  EXPECT_EQ(key_norm_budgets(keys.data(), 1, 2, 1, 2, 0.75f), std::vector<uint32_t>{1});
  // The same 0.8 falls short of 0.95, so the second prefix needs both keys. The result is the
  // largest need over the prefixes.
  EXPECT_EQ(key_norm_budgets(keys.data(), 1, 2, 1, 2, 0.95f), std::vector<uint32_t>{2});
  // All-zero keys have no mass anywhere: the budget stays 1.
  const std::vector<float> zeros(2 * 8 * 4, 0.0f);
  EXPECT_EQ(key_norm_budgets(zeros.data(), 2, 8, 4, 8, 0.95f), (std::vector<uint32_t>{1, 1}));
  // Growing keys: the last prefix needs the most; rows past `tokens` are not read.
  std::vector<float> growing = {1, 1, 1, 1, kNaN, kNaN};
  // Six rows are held but four tokens are used, so the NaN rows stay out of the sum. With equal
  // norms and threshold 1.0 a prefix of n keys needs all n, which gives 4.
  EXPECT_EQ(key_norm_budgets(growing.data(), 1, 6, 1, 4, 1.0f), std::vector<uint32_t>{4});
  // A NaN norm ends the search: every later prefix holds it.
  std::vector<float> with_nan = {1, 1, kNaN, 1, 1, 1};
  // The prefixes of one and two keys need 1 and 2. The third contains the NaN, so its total can no
  // longer be compared, and the 2 found so far stands.
  EXPECT_EQ(key_norm_budgets(with_nan.data(), 1, 6, 1, 6, 1.0f), std::vector<uint32_t>{2});
}

TEST(HeadBudgetRecipe, WritesAVersionOneTableWidenedToTheQueryHeads) {
  Calibration c;
  // 769 bytes (cut to 768), one byte (skipped), ten bytes.
  const fs::path prompts = c.write_prompts({std::string(769, 'a'), "x", "0123456789"}, "set.json", "three prompts");
  // Must exist before the run, since it can only catch events logged during its lifetime.
  common::LogCapture logs;
  // With no output path given, the table goes to head_budgets.json inside the model folder.
  auto done = run_head_budget(c.folder.dir, std::nullopt, prompts, 0.9f, c.env);
  ASSERT_TRUE(done.ok()) << done.error().report();
  const std::string out = c.out.str();
  const fs::path output = c.folder.dir / "head_budgets.json";
  // rfind with position 0 tests for a prefix without searching further. The expected text stops at
  // "model loaded (" because the elapsed time that follows differs from run to run.
  EXPECT_EQ(out.rfind("tessel kv-calibrate --recipe head_budget:\n  model:     " + c.folder.dir.string() +
                          "\n  prompts:   " + prompts.string() + " (3 prompts)\n  threshold: 0.9\n  output:    " +
                          output.string() + "\n\n  description: three prompts\n\nmodel loaded (",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("s): layers=2 q_heads=4 kv_heads=2 head_dim=16\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nSaved " + output.string() + " ("), std::string::npos) << out;
  EXPECT_NE(out.find("  num_layers=2, num_heads=4\n  budget stats: median="), std::string::npos) << out;

  auto cut = logs.find("head_budget: prompt longer than per-prompt token cap; truncating");
  ASSERT_EQ(cut.size(), 1u);
  // The tokenizer gives one token per byte, so 769 bytes are exactly one token over the cap.
  EXPECT_EQ(*cut[0].field("original"), "769");
  EXPECT_EQ(*cut[0].field("cap"), "768");
  auto skipped = logs.find("head_budget: prompt <2 tokens; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  // The index is zero-based and counts positions in the file, so the one-byte prompt is number 1.
  EXPECT_EQ(*skipped[0].field("prompt_idx"), "1");

  auto read = tessel::loader::load_head_budgets(output);
  ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "absent" : read.error().display());
  const tessel::loader::HeadBudgets& b = **read;
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.model_name, "model");
  EXPECT_EQ(b.calibration.method, "softmax_mass");
  // Counts the prompts that were measured, not those in the file: three were read, one was
  // skipped. The console line above shows 3 for the same run.
  EXPECT_EQ(b.calibration.num_prompts, 2u);
  // The longest sequence after the cut, so 768 and not 769.
  EXPECT_EQ(b.calibration.max_seq_len, 768u);
  EXPECT_EQ(b.calibration.prompt_set_sha256, common::sha256_hex(*common::read_whole_file(prompts)));
  // These fields belong to the version 2 table and must stay unset here, not be filled with
  // defaults.
  EXPECT_FALSE(b.calibration.recipe || b.calibration.target_mass || b.calibration.target_mass_budget_floor ||
               b.calibration.prompts_provenance);
  ASSERT_EQ(b.per_layer_per_head_budget.size(), 2u);
  for (const auto& row : b.per_layer_per_head_budget) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], row[1]);  // query heads 0 and 1 share KV head 0
    EXPECT_EQ(row[2], row[3]);
    // A budget is a number of keys, so it is at least 1 and cannot exceed the longest measured
    // prefix.
    for (uint32_t budget : row) EXPECT_TRUE(budget >= 1 && budget <= 768) << budget;
  }
}

TEST(HeadBudgetRecipe, RefusalsComeBeforeTheModelLoads) {
  Calibration c;
  const fs::path prompts = c.write_prompts({"0123456789"});
  struct Case {
    float threshold;
    const char* shown;
  };
  // The range includes both ends, so the values sit just outside it. The texts also pin the number
  // format: a float is shown as 0.49, not with the extra digits it gains when widened to double.
  for (const Case& k : {Case{0.49f, "0.49"}, Case{1.01f, "1.01"}, Case{kNaN, "NaN"}}) {
    auto refused = run_head_budget(c.folder.dir, std::nullopt, prompts, k.threshold, c.env);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain().front(),
              std::string("kv-calibrate --recipe head_budget: --mass-threshold must be in [0.50, 1.00], got ") +
                  k.shown);
  }
  auto empty = run_head_budget(c.folder.dir, std::nullopt, c.write_prompts({}, "empty.json"), 0.95f, c.env);
  EXPECT_EQ(empty.error().chain().front(), "kv-calibrate --recipe head_budget: prompt set is empty");
  // One token and no tokens both fall below the two that a prompt needs, so the set is not empty
  // yet nothing in it can be measured.
  auto short_only = run_head_budget(c.folder.dir, std::nullopt, c.write_prompts({"a", ""}, "short.json"), 0.95f, c.env);
  EXPECT_EQ(short_only.error().chain().front(), "kv-calibrate --recipe head_budget: no usable prompts after tokenisation");
  EXPECT_FALSE(fs::exists(*c.env.claim_file));

  testkit::ModelFolderRecipe qwen2;
  qwen2.family = testkit::ModelFamily::Qwen2;
  Calibration other(qwen2);
  fs::remove(other.folder.dir / "tokenizer.json");  // the architecture is refused before the tokenizer is read
  auto refused = run_head_budget(other.folder.dir, std::nullopt, prompts, 0.95f, other.env);
  EXPECT_EQ(refused.error().chain().front(),
            "kv-calibrate --recipe head_budget: architecture 'Qwen2ForCausalLM' is not yet wired (Qwen3ForCausalLM only "
            "\u2014 Vedade smoke target). Adding Gemma4 / Qwen3.5MoE / Qwen3VL is follow-up work.");
  // A folder without config.json gets its own message naming the path, instead of a bare read
  // error.
  auto no_config = run_head_budget(c.tmp / "nowhere", std::nullopt, prompts, 0.95f, c.env);
  EXPECT_EQ(no_config.error().chain().front(),
            "kv-calibrate --recipe head_budget: " + (c.tmp / "nowhere").string() + " is missing config.json");
}

TEST(SoftmaxMassRecipe, WritesAVersionTwoTableWithItsProvenance) {
  Calibration c;
  // The long-context file beside the model wins over a default set in a nearer prompts folder.
  testkit::write_bytes(c.tmp / "work" / "prompts" / "calibration_default.json", prompt_set({"default prompt"}));
  const fs::path long_context = c.folder.dir / "calibration_long_context.json";
  // In tokens these are 29, 1 and 12 long. The middle one is skipped, and 29 becomes the upper
  // limit for the budgets checked below.
  testkit::write_bytes(long_context, prompt_set({"the first prompt, long enough", "x", "a second one"}));
  InFolder in(c.tmp / "work");
  const fs::path out_path = c.tmp / "elsewhere" / "budgets.json";
  fs::create_directories(out_path.parent_path());
  // The two empty options leave the prompt file and the mass threshold to their defaults, which
  // the console text then shows as the long-context file and 0.95. The final 16 is the floor.
  auto done = run_kv_calibrate({c.folder.dir, "softmax_mass", out_path, std::nullopt, std::nullopt, 16}, c.env);
  ASSERT_TRUE(done.ok()) << done.error().report();
  const std::string out = c.out.str();
  EXPECT_EQ(out.rfind("tessel kv-calibrate --recipe softmax_mass:\n  model:     " + c.folder.dir.string() +
                          "\n  prompts:   " + long_context.string() + " (3 prompts)\n  target:    0.95\n  floor:     16\n"
                          "  output:    " + out_path.string() + "\n\nmodel loaded (",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\nSaved " + out_path.string() + " ("), std::string::npos);
  EXPECT_NE(out.find("  schema v2 (recipe=softmax_mass, target_mass=0.95, floor=16)\n  num_layers=2, num_heads=4\n"),
            std::string::npos)
      << out;
  // An explicit output path replaces the default one; the table is not written to both places.
  EXPECT_FALSE(fs::exists(c.folder.dir / "head_budgets.json"));

  auto read = tessel::loader::load_head_budgets(out_path);
  ASSERT_TRUE(read.ok() && *read);
  const tessel::loader::HeadBudgets& b = **read;
  EXPECT_EQ(b.version, 2u);
  EXPECT_EQ(b.calibration.num_prompts, 2u);
  const ToolTokenizer tokenizer = *ToolTokenizer::load(c.folder.dir);
  // Asks the same tokenizer for the length instead of writing 29, so any special tokens it adds
  // are counted in the same way.
  EXPECT_EQ(b.calibration.max_seq_len, tokenizer.encode_with_specials("the first prompt, long enough")->size());
  EXPECT_EQ(b.calibration.recipe, "softmax_mass");
  EXPECT_EQ(b.calibration.target_mass, 0.95f);
  EXPECT_EQ(b.calibration.target_mass_budget_floor, 16u);
  // Only the file name is kept, so the table does not depend on where the model folder lies.
  EXPECT_EQ(b.calibration.prompts_provenance, std::vector<std::string>{"calibration_long_context.json"});
  const std::string sha = b.calibration.prompt_set_sha256;
  EXPECT_EQ(sha, common::sha256_hex(*common::read_whole_file(long_context)));
  for (const auto& row : b.per_layer_per_head_budget) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], row[1]);  // query heads 0 and 1 share KV head 0
    EXPECT_EQ(row[2], row[3]);
    // The floor also holds for the 12-token prompt, although 16 is more keys than it has; the
    // sink's own cases include the same situation.
    for (uint32_t budget : row) EXPECT_TRUE(budget >= 16 && budget <= 29) << budget;
  }

  // One more byte of white space in the prompt file changes its digest; floor 1 measures.
  testkit::write_bytes(long_context, *common::read_whole_file(long_context) + " ");
  c.out.str("");
  // The test still runs from the work folder and gives no prompt path, so the lookup picks the
  // same long-context file. White space after the document leaves the prompts as they were, so a
  // new digest shows that the raw bytes are hashed.
  ASSERT_TRUE(run_softmax_mass(c.folder.dir, out_path, std::nullopt, 1.0f, 1, c.env).ok());
  auto again = tessel::loader::load_head_budgets(out_path);
  EXPECT_NE((*again)->calibration.prompt_set_sha256, sha);
  // Threshold 1.0 with floor 1: the whole prefix of every last query.
  for (const auto& row : (*again)->per_layer_per_head_budget)
    for (uint32_t budget : row) EXPECT_TRUE(budget >= 1 && budget <= 29) << budget;
}

TEST(SoftmaxMassRecipe, RefusesBadSettings) {
  Calibration c;
  const fs::path prompts = c.write_prompts({"0123456789"});
  // Zero would allow a budget without any key, so 1 is the smallest floor accepted. The next call
  // shows that this recipe applies the same threshold range under its own name.
  auto floor0 = run_softmax_mass(c.folder.dir, std::nullopt, prompts, 0.95f, 0, c.env);
  EXPECT_EQ(floor0.error().chain().front(), "kv-calibrate --recipe softmax_mass: --target-mass-budget-floor must be >= 1");
  auto high = run_softmax_mass(c.folder.dir, std::nullopt, prompts, 1.01f, 16, c.env);
  EXPECT_EQ(high.error().chain().front(),
            "kv-calibrate --recipe softmax_mass: --mass-threshold must be in [0.50, 1.00], got 1.01");
  // Without --prompts and with no prompts folder above, the shipped long-context set is measured.
  TempDir empty;
  // The working folder holds no prompts folder, and the model folder holds no prompt set either,
  // so lookup has to fall through to the last place.
  InFolder in(empty.path());
  auto shipped = run_softmax_mass(c.folder.dir, std::nullopt, std::nullopt, 0.95f, 16, c.env);
  ASSERT_TRUE(shipped.ok()) << shipped.error().chain().front();
  EXPECT_TRUE(fs::exists(c.folder.dir / "head_budgets.json"));
}

// The generated model's usual width of 16 is refused for turbo2 and turbo3, as
// FailuresNameTheCommand shows. Width 32 leaves room for a valid outlier count.
testkit::ModelFolderRecipe head_dim_32() {
  testkit::ModelFolderRecipe recipe;
  recipe.shape.head_dim = 32;
  return recipe;
}

TEST(WeightNormRoute, WritesKvCalibIntoANewFolder) {
  Calibration c(head_dim_32());
  common::LogCapture logs;
  // The parent folder "new" does not exist, so the command must create it. The floor of 8 means
  // nothing to turbo3 and has to produce exactly one warning, not a refusal.
  KvCalibrateOptions options{c.folder.dir, "turbo3", c.tmp / "new" / "kv_calib.json", std::nullopt, std::nullopt, 8};
  ASSERT_TRUE(run_kv_calibrate(options, c.env).ok());
  EXPECT_EQ(logs.find("TESSEL_TARGET_MASS_BUDGET_FLOOR: ignored for non-softmax_mass recipe").size(), 1u);
  const std::string out = c.out.str();
  EXPECT_EQ(out.rfind("tessel kv-calibrate: loading config from " + c.folder.dir.string() + "\n\nSaved " +
                          (c.tmp / "new" / "kv_calib.json").string() + " (",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(")\n  2 layers calibrated for turbo3\n"), std::string::npos) << out;
  auto calibration = tessel::loader::parse_kv_calibration(*common::read_whole_file(c.tmp / "new" / "kv_calib.json"),
                                                          "kv_calib.json");
  ASSERT_TRUE(calibration.ok());
  // The file stores turboquant35 while the console repeats the name that was typed, turbo3. Code
  // that reads the file must compare against the stored form.
  EXPECT_EQ(calibration->recipe, "turboquant35");
  // Each list holds the high-precision positions of one head: 16 of the 32, strictly between 0 and
  // the width.
  EXPECT_EQ(calibration->layers.begin()->second.key_high_precision_indices.front().size(), 16u);
}

TEST(WeightNormRoute, FailuresNameTheCommand) {
  Calibration c;
  struct Case {
    const char* recipe;
    std::string message;
  };
  // Recipe names are case-sensitive, hence the first refusal. For width 16 the aligned count comes
  // out as 0 for turbo2 and 16 for turbo3; both ends of the range are excluded, so one case tests
  // each end.
  for (const Case& k : std::vector<Case>{
           {"Turbo2", "kv-calibrate: config: unknown recipe 'Turbo2'; expected one of: turbo2, turbo2_tcq, turbo3, "
                      "turbo3_tcq, turbo4, turboquant25, turboquant35"},
           {"turbo2", "kv-calibrate: config: unsupported head_dim 16 for turboquant25: aligned outlier count 0 is out "
                      "of range (0, 16)"},
           {"turbo3", "kv-calibrate: config: unsupported head_dim 16 for turboquant35: aligned outlier count 16 is "
                      "out of range (0, 16)"}}) {
    auto refused = run_kv_calibrate({c.folder.dir, k.recipe, std::nullopt, std::nullopt, std::nullopt, 16}, c.env);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain().front(), k.message);
  }
  // A refused run must not leave a file at the default path, where it could be taken for a
  // finished calibration.
  EXPECT_FALSE(fs::exists(c.folder.dir / "kv_calib.json"));
}

// ---- The sink ----

tessel::mlx::Array f32_array(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  // The shape must describe as many elements as there are values. An empty vector gives an empty
  // span, which the pass with zero tokens below depends on.
  auto a = tessel::mlx::Array::from_bytes(
      std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4), shape, tessel::mlx::Dtype::F32);
  EXPECT_TRUE(a.ok());
  return std::move(a).value();
}

// Repeatable values between -3 and 3 with mixed signs. Different scales and shifts keep the
// queries and keys from following the same pattern.
std::vector<float> ramp(size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * scale + shift) * 3.0f;
  return v;
}

TEST(SoftmaxMassSink, BudgetForDistribution) {
  struct Case {
    std::vector<float> scores;
    float threshold;
    uint32_t floor;
    uint32_t budget;
  };
  // The budget is the number of largest softmax weights whose sum reaches the threshold, raised to
  // the floor. For scores 5, 4, 0, -3 the weights are about 0.727, 0.268, 0.005 and 0.0002: one
  // key covers 0.7, while 0.8 needs two. With no scores and floor 0 the result is still 1, so a
  // budget is never zero. Ten equal scores need only five keys for 0.5, yet floor 16 wins, even
  // over the key count.
  const std::vector<Case> cases = {
      {{}, 0.9f, 0, 1},
      {{100.0f, 0.0f, 0.0f}, 0.95f, 1, 1},    // all the mass on one key
      {{100.0f, 0.0f, 0.0f}, 0.95f, 2, 2},    // never below the floor
      {{1.0f, kNaN, 0.0f}, 0.9f, 3, 3},       // a NaN: the floor
      {{kInf, 1.0f}, 0.9f, 1, 1},             // +inf: the floor
      {{-kInf, -kInf}, 0.9f, 2, 2},           // no finite score: the floor
      {{0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 1, 4}, // threshold 1.0 takes the whole sum
      {std::vector<float>(10, 0.0f), 0.5f, 16, 16},  // the floor above the key count
      {{1.0f, 1.0f, 0.0f}, 0.5f, 1, 2},       // ties: 0.42 then 0.85
      {{5.0f, 4.0f, 0.0f, -3.0f}, 0.7f, 1, 1},
      {{5.0f, 4.0f, 0.0f, -3.0f}, 0.8f, 1, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(SoftmaxMassSink::budget_for_distribution(c.scores, c.threshold, c.floor), c.budget) << "case " << i;
  }
}

TEST(SoftmaxMassSink, RecordsTheGroupMaximumAndOnlyGrows) {
  // Eight query heads over two KV heads make groups of four, which is where the 4 in the loops
  // below comes from. It also equals d here, but the two are unrelated.
  constexpr int32_t hq = 8, hkv = 2, d = 4, t = 6;
  SoftmaxMassSink sink(2, hq, hkv, d, 0.9f, 1);
  // The usual attention factor, one over the square root of the head width: 0.5 for width 4.
  EXPECT_EQ(sink.scale(), 1.0f / std::sqrt(4.0f));
  const std::vector<float> q = ramp(hq * d, 0.7f, 0.1f), k = ramp(hkv * t * d, 1.3f, 0.2f);
  ASSERT_TRUE(sink.record(1, f32_array(q, {1, hq, 1, d}), f32_array(k, {1, hkv, t, d})).ok());
  EXPECT_EQ(sink.max_seq_len(), 6u);
  EXPECT_EQ(sink.budgets()[0], std::vector<uint32_t>(hq, 1));  // layer 0 untouched

  // The reference: every product rounded to a float before it is added, then scaled.
  std::vector<uint32_t> expected(hq);
  for (int32_t g = 0; g < hkv; ++g) {
    // The heads of a group read the same keys, so the group's budget must satisfy the head that
    // needs the most, and all four heads receive it.
    uint32_t widest = 0;
    for (int32_t h = g * 4; h < g * 4 + 4; ++h) {
      std::vector<float> scores(t);
      for (int32_t j = 0; j < t; ++j) {
        float sum = 0.0f;
        for (int32_t c = 0; c < d; ++c) {
          // Keys are laid out by head, then position, then component: g = 1, j = 2, c = 3 is
          // element (1 * 6 + 2) * 4 + 3 = 35. The product has its own float variable because a
          // fused multiply-add would skip that rounding and could move a score enough to change a
          // budget.
          const float product = q[h * d + c] * k[(g * t + j) * d + c];
          sum += product;
        }
        scores[j] = sum * sink.scale();
      }
      widest = std::max(widest, SoftmaxMassSink::budget_for_distribution(scores, 0.9f, 1));
    }
    for (int32_t h = g * 4; h < g * 4 + 4; ++h) expected[h] = widest;
  }
  EXPECT_EQ(sink.budgets()[1], expected);
  // Guards the comparison above: if every expected budget were 1, a layer that was never recorded
  // would match as well.
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 1u);

  // A concentrated pass cannot lower what an earlier one needed; an empty pass changes nothing.
  std::vector<float> sharp(hkv * 2 * d, 0.0f);
  // All-zero keys score equally, so this pass needs both of its two keys for 0.9. The budgets stay
  // as they were because each entry keeps the larger of the old and new need.
  ASSERT_TRUE(sink.record(1, f32_array(q, {1, hq, 1, d}), f32_array(sharp, {1, hkv, 2, d})).ok());
  ASSERT_TRUE(sink.record(1, f32_array(q, {1, hq, 1, d}), f32_array({}, {1, hkv, 0, d})).ok());
  EXPECT_EQ(sink.budgets()[1], expected);
  // Passes of two and zero tokens came after the one with six, so this is a maximum and not the
  // latest length.
  EXPECT_EQ(sink.max_seq_len(), 6u);

  // Several positions, or a strided view of the last one: only the last position counts, read
  // in logical order.
  const std::vector<float> q3 = ramp(hq * 3 * d, 0.37f, 0.5f);
  // Separate sinks are needed because budgets only grow: in a shared one, a low result from one
  // path would be hidden by an earlier high one.
  SoftmaxMassSink many(1, hq, hkv, d, 0.9f, 1), strided(1, hq, hkv, d, 0.9f, 1), last(1, hq, hkv, d, 0.9f, 1);
  tessel::mlx::Array full = f32_array(q3, {1, hq, 3, d});
  ASSERT_TRUE(many.record(0, full, f32_array(k, {1, hkv, t, d})).ok());
  // Keeps position 2 of each head, giving shape {1, 8, 1, 4}. In the original buffer those rows
  // start 12 floats apart, so reading the view as one packed block would mix in other positions.
  auto view = full.slice({0, 0, 2, 0}, {1, hq, 3, d}, {1, 1, 1, 1}, tessel::mlx::Device::Cpu);
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(strided.record(0, *view, f32_array(k, {1, hkv, t, d})).ok());
  std::vector<float> q_last;
  // Copies the last of three positions for each head into a packed array. For head 1 that is
  // floats (1 * 3 + 2) * 4 = 20 up to 24.
  for (int32_t h = 0; h < hq; ++h)
    q_last.insert(q_last.end(), q3.begin() + (h * 3 + 2) * d, q3.begin() + (h * 3 + 3) * d);
  ASSERT_TRUE(last.record(0, f32_array(q_last, {1, hq, 1, d}), f32_array(k, {1, hkv, t, d})).ok());
  EXPECT_EQ(many.budgets(), last.budgets());
  EXPECT_EQ(strided.budgets(), last.budgets());
}

TEST(SoftmaxMassSink, RefusesBadShapesAndTypesWithoutChangingBudgets) {
  SoftmaxMassSink sink(1, 4, 2, 4, 0.9f, 1);
  // Sixteen floats fit each of the query shapes below, so the arrays themselves can be built and
  // the refusal has to come from the sink. The cases are a missing dimension, two query heads
  // instead of four, and a layer index equal to the layer count.
  const std::vector<float> q(16, 1.0f), k(2 * 3 * 4, 1.0f);
  struct Case {
    std::vector<int32_t> q_shape;
    std::vector<int32_t> k_shape;
    size_t layer;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 4, 4}, {1, 2, 3, 4}, 0, "config: SoftmaxMassSink: unexpected shapes q=[1, 4, 4] k=[1, 2, 3, 4]"},
           {{1, 2, 2, 4}, {1, 2, 3, 4}, 0,
            "config: SoftmaxMassSink: shape mismatch \u2014 expected n_q_heads=4, n_kv_heads=2, head_dim=4; got "
            "q=[1, 2, 2, 4] k=[1, 2, 3, 4]"},
           {{1, 4, 1, 4}, {1, 2, 3, 4}, 1, "config: SoftmaxMassSink: layer 1 outside the 1-layer budget table"}}) {
    auto refused = sink.record(c.layer, f32_array(q, c.q_shape), f32_array(k, c.k_shape));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), c.message);
  }
  // Sixteen 2-byte values fill a correct {1, 4, 1, 4} shape, so the element type is the only thing
  // left to refuse.
  const std::vector<uint16_t> halves(16, 0x3c00);
  auto f16 = tessel::mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(halves.data()), 32), {1, 4, 1, 4},
                                            tessel::mlx::Dtype::F16);
  auto refused = sink.record(0, *f16, f32_array(k, {1, 2, 3, 4}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "config: SoftmaxMassSink: unsupported dtype F16");
  // The sink was refused four times and still holds its initial budgets, so the checks must come
  // before the first write to the table.
  EXPECT_EQ(sink.budgets()[0], std::vector<uint32_t>(4, 1));

  // bfloat16 reads back exactly.
  const std::vector<uint16_t> bf = {0x3f80, 0xc040, 0x0001};
  auto bf16 = tessel::mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(bf.data()), 6), {3},
                                             tessel::mlx::Dtype::Bf16);
  auto host = array_to_host_f32(*bf16);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, (std::vector<float>{1.0f, -3.0f, std::bit_cast<float>(0x00010000u)}));
}

}  // namespace
