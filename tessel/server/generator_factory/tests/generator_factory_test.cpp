/*
 * Runs the calibration lookup and the generator factory on small model folders written to disk.
 * The lookup is tested with a table of file combinations, each with its expected result and log
 * lines. The factory tests build real generators on the CPU, compare its errors with the
 * constructor's, pair a model with drafts, and load a snapshot made of links.
 */
#include "tessel/server/generator_factory/generator_factory.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

namespace fs = std::filesystem;

// The counts agree with the table: one layer gives one row, two heads give two entries in it.
constexpr std::string_view kBudgets = R"({"version": 2, "model_name": "tiny", "num_layers": 1, "num_heads": 2,
  "calibration": {"method": "softmax_mass", "prompt_set_sha256": "ab", "num_prompts": 1, "max_seq_len": 64,
  "mass_threshold": 0.95}, "per_layer_per_head_budget": [[8, 16]]})";

// head_size is the one value a caller varies; it has to equal the head size of the model's config
// for the calibration to be used.
std::string calibration(uint32_t head_size) {
  return R"({"version": 1, "recipe": "turboquant35", "head_size": )" + std::to_string(head_size) +
         R"(, "model_name": "tiny", "transform_version": "structured_hadamard_v1", "codebook_version": "lloyd_beta_v1",
    "layers": {"model.layers.0.self_attn": {"key_high_precision_indices": [[1]], "value_high_precision_indices": [[2]]}},
    "calibration": {"method": "weight_norm", "objective": "l2_norm", "num_prompts": 0, "max_seq_len": 0,
    "batch_size": 0, "num_observed_tokens": 0, "dtype": "bfloat16", "device": "cpu", "prompts_sha256": ""}})";
}

// head_dim is 16, which is also 64 / 4, and matches the calibration(16) used in the cases.
constexpr std::string_view kConfig =
    R"({"architectures": ["Qwen3ForCausalLM"], "hidden_size": 64, "num_attention_heads": 4, "head_dim": 16})";

TEST(FindKvCalibration, AppliesTheFilesOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // a value "/" makes a folder of that name
    bool calibrated;
    bool budgets;
    std::vector<std::string> messages;  // the factory's own log lines, in order
  };
  const std::string budgets(kBudgets);
  // The two folder cases differ on purpose: a kv_calib.json folder is passed over silently, while
  // a head_budgets.json folder is reported as a failed load. Broken budgets leave the calibration
  // itself in use.
  const Case cases[] = {
      {"nothing", {{"config.json", std::string(kConfig)}}, false, false, {}},
      {"calibration", {{"config.json", std::string(kConfig)}, {"kv_calib.json", calibration(16)}}, true, false, {}},
      {"both",
       {{"config.json", std::string(kConfig)}, {"kv_calib.json", calibration(16)}, {"head_budgets.json", budgets}},
       true, true, {"head_budgets.json loaded successfully"}},
      {"no config", {{"kv_calib.json", calibration(16)}}, false, false,
       {"kv_calib.json present but config.json load failed; skipping"}},
      {"no head size", {{"config.json", R"({"architectures": []})"}, {"kv_calib.json", calibration(16)}}, false, false,
       {"kv_calib.json present but head_dim unresolved from config; skipping"}},
      {"budgets alone", {{"config.json", std::string(kConfig)}, {"head_budgets.json", budgets}}, false, false,
       {"head_budgets.json loaded successfully",
        "head_budgets.json present but no kv_calib.json \u2014 budgets ignored (sparse-attn needs both)"}},
      {"broken budgets",
       {{"config.json", std::string(kConfig)}, {"kv_calib.json", calibration(16)}, {"head_budgets.json", "{"}}, true,
       false, {"head_budgets.json present but failed to load; skipping"}},
      {"calibration folder", {{"config.json", std::string(kConfig)}, {"kv_calib.json", "/"}}, false, false, {}},
      {"budgets folder", {{"config.json", std::string(kConfig)}, {"head_budgets.json", "/"}}, false, false,
       {"head_budgets.json present but failed to load; skipping"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no file from an earlier one is found.
    testkit::TempDir dir;
    for (const auto& [name, text] : c.files) {
      if (text == "/") {
        fs::create_directory(dir / name);
      } else {
        dir.write(name, text);
      }
    }
    // Captures only from here on, so the messages belong to the lookup alone.
    common::LogCapture logs;
    auto found = find_kv_calibration(dir.path());
    EXPECT_EQ(found.has_value(), c.calibrated) << c.name;
    // The left side guards the access: with no calibration found the expression is false and
    // head_budgets is not touched.
    EXPECT_EQ(found && found->head_budgets.has_value(), c.budgets) << c.name;
    std::vector<std::string> messages;
    // Lines logged by the loader under other targets are left out, so the expected lists hold only
    // what the lookup itself says.
    for (const auto& event : logs.events())
      if (event.target == "tessel::commands::serve") messages.push_back(event.message);
    EXPECT_EQ(messages, c.messages) << c.name;
  }

  // The failure texts of head_budgets.json name the file and the cause.
  testkit::TempDir dir;
  dir.write("head_budgets.json", "{");
  // A folder in place of kv_calib.json ends that lookup without a message, and the broken budgets
  // are still read and reported although there is no calibration to add them to.
  fs::create_directory(dir / "kv_calib.json");
  common::LogCapture logs;
  find_kv_calibration(dir.path());
  auto failed = logs.find("head_budgets.json present but failed to load");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error")->rfind("config: malformed head_budgets.json at " + (dir / "head_budgets.json").string() + ": ", 0), 0u);
}

// Writes a model folder with a tokenizer and two weight shards. It lies in a subfolder of `tmp`,
// which is declared first because `dir` is built from it, and the files live only as long as this
// object.
struct TinyModel {
  testkit::TempDir tmp;
  fs::path dir = tmp / "model";
  TinyModel() {
    testkit::ModelFolderRecipe recipe;
    recipe.tokenizer = true;
    recipe.shards = 2;
    testkit::write_model_folder(dir, recipe);
  }
};

// Each call makes a new lock, so generators share one only when they come from the same factory.
// max_ctx is set so that the tests can find 512 again in the generator and in the log line.
engine::GeneratorFactory cpu_factory() {
  GeneratorFactorySettings settings;
  settings.load.device = mlx::Device::Cpu;
  settings.load.max_ctx = 512;
  settings.generation_lock = std::make_shared<std::mutex>();
  return make_generator_factory(std::move(settings));
}

TEST(GeneratorFactory, BuildsAGeneratorAndPassesConstructorErrorsOn) {
  TinyModel model;
  // The path is relative to `tmp`, so this lands inside the model folder. The size 16 has to agree
  // with that model's head size, or has_calibration below would be "false".
  model.tmp.write("model/kv_calib.json", calibration(16));
  auto factory = cpu_factory();
  common::LogCapture logs;
  auto built = factory(model.dir, "tiny");
  ASSERT_TRUE(built.ok()) << built.error().display();
  EXPECT_EQ((*built)->effective_max_ctx(), 512u);
  auto line = logs.find("loader: ArchGenerator::from_snapshot");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(*line[0].field("model_id"), "tiny");
  EXPECT_EQ(*line[0].field("device"), "Cpu");
  EXPECT_EQ(*line[0].field("kv_quant"), "None");
  EXPECT_EQ(*line[0].field("max_ctx"), "Some(512)");
  // cpu_factory does not set the slot count, so this is the default of ModelLoadConfig; changing
  // that default means changing this line.
  EXPECT_EQ(*line[0].field("cache_slots"), "4");
  EXPECT_EQ(*line[0].field("has_calibration"), "true");

  // An empty folder makes the load fail. The same constructor is then called directly, and equal
  // texts show that the factory adds nothing to the error and hides nothing.
  testkit::TempDir empty;
  auto failed = factory(empty.path(), "none");
  ASSERT_FALSE(failed.ok());
  auto direct = engine::ArchGenerator::from_snapshot_with_id(empty.path(), "none", {}, std::make_shared<std::mutex>());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(failed.error().display(), direct.error().display());
}

// With a draft model the factory pairs every model it loads with it; a Qwen3 draft of the same
// vocabulary loads, and one of another vocabulary is refused by name.
TEST(GeneratorFactory, PairsTheModelWithTheServersDraft) {
  TinyModel model;
  testkit::TempDir drafts;
  testkit::ModelFolderRecipe recipe;
  // Another seed than the target model's recipe, with the vocabulary size left as it is, so this
  // draft can be paired with the model.
  recipe.seed = 7;
  testkit::write_model_folder(drafts / "same", recipe);
  // The recipe is changed only after the first draft is written, so the two drafts differ in
  // nothing but the vocabulary size.
  recipe.shape.vocab_size = 256;
  testkit::write_model_folder(drafts / "smaller", recipe);
  // Each draft is paired with the text its refusal must contain; the matching draft has none and
  // must load.
  for (const auto& [draft, error] : {std::pair{std::string("same"), std::string()},
                                     std::pair{std::string("smaller"), std::string("vocab mismatch")}}) {
    GeneratorFactorySettings settings;
    settings.load.device = mlx::Device::Cpu;
    settings.generation_lock = std::make_shared<std::mutex>();
    settings.draft = engine::DraftSettings{drafts / draft, std::nullopt, std::nullopt};
    auto built = make_generator_factory(std::move(settings))(model.dir, "tiny");
    if (error.empty()) {
      ASSERT_TRUE(built.ok()) << built.error().display();
      // Both kinds of generator come back as the same base pointer, so the cast is what shows that
      // the draft was used.
      EXPECT_NE(dynamic_cast<const engine::SpeculativeGenerator*>(built->get()), nullptr);
    } else {
      ASSERT_FALSE(built.ok());
      EXPECT_NE(built.error().display().find(error), std::string::npos) << built.error().display();
    }
  }
}

// A revision in a Hugging Face cache: every file of the snapshot is a link into the
// repository's blobs folder.
TEST(GeneratorFactory, LoadsASnapshotWhoseFilesLinkIntoTheCacheBlobs) {
  TinyModel model;
  testkit::TempDir cache;
  fs::path repository = cache / "models--org--tiny";
  fs::path snapshot = repository / "snapshots" / "0123abcd";
  fs::create_directories(repository / "blobs");
  fs::create_directories(snapshot);
  size_t n = 0;
  for (const auto& file : fs::directory_iterator(model.dir)) {
    // Blob names carry no extension, so the loader has to recognise files by the name of the link,
    // not of its target.
    std::string blob = "blob" + std::to_string(n++);
    fs::rename(file.path(), repository / "blobs" / blob);
    // A relative link is resolved from the folder it lies in: from snapshots/0123abcd, ../../blobs
    // is the repository's blobs folder.
    fs::create_symlink(fs::path("../../blobs") / blob, snapshot / file.path().filename());
  }
  auto built = cpu_factory()(snapshot, "tiny");
  ASSERT_TRUE(built.ok()) << built.error().display();

  // A link out of the repository is still refused.
  fs::path outside = cache / "elsewhere.safetensors";
  // Swaps one weights file for a link to a copy of the same bytes, so only the place it points to
  // can cause the refusal. The copy still lies under `cache`, which shows that the limit is the
  // repository and not the cache around it. The loop stops after the first such file, as one bad
  // link is enough.
  for (const auto& file : fs::directory_iterator(snapshot)) {
    if (file.path().extension() != ".safetensors") continue;
    fs::copy_file(fs::canonical(file.path()), outside);
    fs::remove(file.path());
    fs::create_symlink(outside, file.path());
    break;
  }
  auto refused = cpu_factory()(snapshot, "tiny");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("outside the model folder"), std::string::npos) << refused.error().display();
}

}  // namespace
}  // namespace tessel::server
