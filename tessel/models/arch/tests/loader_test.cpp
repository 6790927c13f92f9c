/*
 * Loads small generated model folders through load_model and checks which family they become or
 * which error turns them away. folder_with writes a folder with chosen config keys, and the tests
 * then compare kind, summary, error text and captured log events. The quantization checks are
 * called directly for their exact messages and then once more through a folder, to show that
 * loading applies them. Many messages are compared whole, so rewording one in the loader means
 * changing it here too. A LogCapture has to be created before the call whose events it is asked
 * for.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/family/family.h"
#include "testkit/model_folder.h"
#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;
using testkit::ModelFolderRecipe;

namespace {

// The name becomes a directory under tmp, so folders written in one test need different names. The
// family defaults to Qwen3, and an extra that sets architectures changes only the config's claim,
// while the recipe still writes Qwen3 contents.
testkit::ModelFolder folder_with(const testkit::TempDir& tmp, const std::string& name,
                                 nlohmann::ordered_json extra, testkit::ModelFamily family = testkit::ModelFamily::Qwen3) {
  ModelFolderRecipe recipe;
  recipe.family = family;
  recipe.extra_config = std::move(extra);
  return testkit::write_model_folder(tmp.path() / name, recipe);
}

}  // namespace

TEST(LoadModel, DispatchesFamiliesAndRecordsPhases) {
  testkit::TempDir tmp;
  // One capture spans all the loads of this test, which works because the messages looked for
  // differ by family name.
  common::LogCapture logs;
  auto q3 = load_model(folder_with(tmp, "q3", {}).dir, false);
  ASSERT_TRUE(q3.ok()) << q3.error().display();
  EXPECT_EQ(q3->kind(), Architecture::Kind::Qwen3);
  EXPECT_EQ(q3->config_summary(), "Qwen3ForCausalLM layers=2 hidden=64 vocab=320");
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "arch::load_model: loaded Qwen3"));
  // Read before the next load starts, so the record cannot be a later model's. The total must be
  // at least 1 ms however quickly this tiny folder loads.
  auto phases = read_load_phases();
  ASSERT_TRUE(phases.has_value());
  EXPECT_EQ(phases->gpu_residency_ms, 0u);
  EXPECT_GE(phases->total_load_ms, 1u);

  auto q2 = load_model(folder_with(tmp, "q2", {}, testkit::ModelFamily::Qwen2).dir, false);
  ASSERT_TRUE(q2.ok()) << q2.error().display();
  EXPECT_EQ(q2->kind(), Architecture::Kind::Qwen2);
  EXPECT_EQ(q2->config_summary(), "Qwen2ForCausalLM layers=2 hidden=64 vocab=320");
  EXPECT_EQ(q2->num_hidden_layers(), 2u);
  EXPECT_EQ(q2->hidden_size(), 64u);

  auto g3 = load_model(folder_with(tmp, "g3", {}, testkit::ModelFamily::Gemma3).dir, false);
  ASSERT_TRUE(g3.ok()) << g3.error().display();
  EXPECT_EQ(g3->kind(), Architecture::Kind::Gemma3);
  EXPECT_EQ(g3->config_summary(), "Gemma3ForConditionalGeneration layers=2 hidden=64 vocab=320");
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "arch::load_model: loaded Gemma3"));
  // The list can stay empty because the call is expected to be refused for the family, and the
  // message has to name both the operation and the family.
  std::vector<kv_quant::KvCache> no_caches;
  EXPECT_EQ(g3->forward_arr_with_cache(std::vector<uint32_t>{1}, no_caches, mlx::Device::Cpu).error().display(),
            "model: forward_arr_with_cache not yet wired for Gemma3");

  struct Case {
    testkit::ModelFamily family;
    Architecture::Kind kind;
    const char* summary;
    const char* loaded;
  };
  const Case cases[] = {
      {testkit::ModelFamily::BitNet, Architecture::Kind::BitNet, "BitNetForCausalLM layers=2 hidden=64 vocab=320",
       "arch::load_model: loaded BitNet"},
      {testkit::ModelFamily::Laguna, Architecture::Kind::Laguna, "LagunaForCausalLM layers=2 hidden=64 vocab=320",
       "arch::load_model: loaded Laguna"},
  };
  for (const auto& c : cases) {
    // The summary doubles as the folder name, so summaries in the table must differ from each
    // other and be usable as a directory name.
    auto loaded = load_model(folder_with(tmp, c.summary, {}, c.family).dir, false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->kind(), c.kind);
    EXPECT_EQ(loaded->config_summary(), c.summary);
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, c.loaded));
    // The scalar is only a filler argument, as the refusal depends on the family. The expected
    // text takes its name from display_name, so a new row in the table needs no message of its
    // own.
    EXPECT_EQ(loaded->logits_from_hidden(mlx::ops::arith::scalar_f32(0.0f), mlx::Device::Cpu).error().display(),
              "model: logits_from_hidden not yet wired for " + std::string(display_name(c.kind)) + " (Gemma4 only)");
  }
}

// Only the architectures key changes, the rest of the folder being Qwen3. That is why the Gemma 4
// and Qwen3-VL names get as far as their own config reading and fail there on a missing
// text_config. Names are matched by case, so qwen3ForCausalLM is unknown, and an empty list is
// reported as '(empty)'.
TEST(LoadModel, RefusalsByName) {
  testkit::TempDir tmp;
  struct Case {
    nlohmann::ordered_json architectures;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {nlohmann::ordered_json::array(), Error::Kind::Model,
       "model: architecture '(empty)' not yet supported in v0.0.1; see arch for how to add it"},
      {{"qwen3ForCausalLM"}, Error::Kind::Model,
       "model: architecture 'qwen3ForCausalLM' not yet supported in v0.0.1; see arch for how to add it"},
      {{"JinaEmbeddingsV4Model"}, Error::Kind::Model,
       "model: architecture 'JinaEmbeddingsV4Model' is an embedding model — use POST /v1/embeddings, not the "
       "generative load/chat path"},
      {{"Gemma4ForConditionalGeneration"}, Error::Kind::Config, "config: gemma4: missing text_config in config.json"},
      // A Qwen3.5 folder keeps its sizes in text_config; top-level ones are not read.
      {{"Qwen3_5MoeForConditionalGeneration"}, Error::Kind::Config, "config: qwen3_5_moe: missing hidden_size"},
      {{"Qwen3VLMoeForConditionalGeneration"}, Error::Kind::Config, "config: qwen3_vl_moe: missing text_config"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Created anew for each case, so that the dispatching event checked at the end cannot be left
    // over from an earlier one.
    common::LogCapture logs;
    auto folder = folder_with(tmp, std::to_string(n++), {{"architectures", c.architectures}});
    auto loaded = load_model(folder.dir, false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    // A case may leave its text null to have only the error kind checked.
    if (c.text != nullptr) {
      EXPECT_EQ(loaded.error().display(), c.text);
    }
    // The event is required on refused loads too, so the loader has to log it before it turns a
    // name away.
    EXPECT_FALSE(logs.find("arch::load_model: dispatching").empty());
  }
}

// Every name of every family row passes the guard and reaches its family's loader: a Qwen3
// folder renamed to it loads as that family or fails in the family's own reading, never for
// want of a loader.
TEST(LoadModel, EveryFamilyNameReachesItsLoader) {
  testkit::TempDir tmp;
  int n = 0;
  for (const models::family::FamilyRow& family : models::family::kFamilies) {
    for (const models::family::Name& name : *family.names) {
      const std::string arch(*name.name);
      EXPECT_TRUE(is_known_architecture(arch)) << arch;
      common::LogCapture logs;
      // A running number keeps the folder names distinct whatever characters or repeats the
      // architecture names hold.
      auto folder = folder_with(tmp, "n" + std::to_string(n++), {{"architectures", {arch}}});
      auto loaded = load_model(folder.dir, false);
      // Both outcomes are accepted, since a Qwen3 folder seldom fits another family. What is ruled
      // out is the phrase "not yet supported", which RefusalsByName shows to be the answer for an
      // unknown name.
      if (loaded.ok()) {
        EXPECT_EQ(loaded->kind(), *family.family) << arch;
      } else {
        EXPECT_EQ(loaded.error().display().find("not yet supported"), std::string::npos) << loaded.error().display();
      }
      // Catches a name that passes the guard but has no loader behind it, the gap that opens when
      // a family row is added without its dispatch.
      EXPECT_TRUE(logs.find("no implementation arm").empty()) << arch;
    }
  }
  // The unified Gemma 4 folder is read by the Gemma 4 loader.
  auto unified = folder_with(tmp, "unified", {{"architectures", {"Gemma4UnifiedForConditionalGeneration"}}});
  auto loaded = load_model(unified.dir, false);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().display(), "config: gemma4: missing text_config in config.json");
  // A known beginning is not enough: this name starts like the Qwen3 ones but is in no family row.
  EXPECT_FALSE(is_known_architecture("Qwen3MoeForCausalLM"));
}

// The supported widths apply to the affine mode alone: 7 bits is refused there and accepted under
// mxfp4. A width of 1 adds a sentence of its own to the message, and a given tensor name is
// appended as the override to blame.
TEST(LoadModel, AffineBitCheck) {
  EXPECT_TRUE(check_affine_bits("affine", 4, std::nullopt, "Qwen3ForCausalLM").ok());
  EXPECT_TRUE(check_affine_bits("mxfp4", 7, std::nullopt, "Qwen3ForCausalLM").ok());
  auto seven = check_affine_bits("affine", 7, std::nullopt, "Qwen3ForCausalLM");
  ASSERT_FALSE(seven.ok());
  EXPECT_EQ(seven.error().display(),
            "quant: weight quant bits=7 (affine) unsupported by this build's MLX/mlx-c (supported: 2,3,4,5,6,8)");
  auto one = check_affine_bits("affine", 1, std::string_view("model.layers.0.mlp.down_proj"), "Qwen3ForCausalLM");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().display(),
            "quant: weight quant bits=1 (affine) unsupported by this build's MLX/mlx-c (supported: 2,3,4,5,6,8); "
            "1-bit needs ml-explore/mlx#3161 (unreleased) (tensor_overrides['model.layers.0.mlp.down_proj'])");

  testkit::TempDir tmp;
  // The group size of 64 is a supported one, which leaves the 7 bits as the only reason for
  // load_model to refuse.
  auto folder = folder_with(tmp, "q", {{"quantization", {{"group_size", 64}, {"bits", 7}}}});
  auto loaded = load_model(folder.dir, false);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::Quant);
}

// Which sizes are accepted depends on the mode: 32 passes for affine and mxfp4 but not for nvfp4,
// which takes 16. The sizes form a list, not a range, so 48 is refused although it lies between 32
// and 64.
TEST(LoadModel, GroupSizeCheck) {
  struct Case {
    const char* mode;
    uint32_t group;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"affine", 32, nullptr},
      {"affine", 64, nullptr},
      {"affine", 128, nullptr},
      {"mxfp4", 32, nullptr},
      {"mxfp8", 32, nullptr},
      {"nvfp4", 16, nullptr},
      {"affine", 8,
       "quant: weight quant group_size=8 (affine) unsupported by this build's quantized kernels (supported: "
       "32,64,128)"},
      {"affine", 48,
       "quant: weight quant group_size=48 (affine) unsupported by this build's quantized kernels (supported: "
       "32,64,128)"},
      {"mxfp4", 64,
       "quant: weight quant group_size=64 (mxfp4) unsupported by this build's quantized kernels (supported: 32)"},
      {"nvfp4", 32,
       "quant: weight quant group_size=32 (nvfp4) unsupported by this build's quantized kernels (supported: 16)"},
  };
  for (const Case& c : cases) {
    auto checked = check_group_size(c.mode, c.group, std::nullopt, "Qwen3ForCausalLM");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.ok()) << c.mode << " " << c.group;
    } else {
      ASSERT_FALSE(checked.ok()) << c.mode << " " << c.group;
      EXPECT_EQ(checked.error().display(), c.refusal);
    }
  }

  // A model folder is refused at load, naming the value and the tensor of an override.
  testkit::TempDir tmp;
  auto plain = load_model(folder_with(tmp, "g8", {{"quantization", {{"group_size", 8}, {"bits", 4}}}}).dir, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), Error::Kind::Quant);
  EXPECT_NE(plain.error().display().find("group_size=8"), std::string::npos);
  // The folder-wide values are valid and only the lm_head override is not, so this load fails only
  // if overrides are checked as well. No mode is given, and the message still says affine, which
  // is therefore the default.
  auto overridden = load_model(
      folder_with(tmp, "o",
                  {{"quantization",
                    {{"group_size", 64},
                     {"bits", 4},
                     {"tensor_overrides", {{"lm_head", {{"group_size", 20}, {"bits", 8}}}}}}}})
          .dir,
      false);
  ASSERT_FALSE(overridden.ok());
  EXPECT_NE(overridden.error().display().find("group_size=20 (affine) unsupported by this build's quantized kernels "
                                              "(supported: 32,64,128) (tensor_overrides['lm_head'])"),
            std::string::npos);
}

TEST(ArchitectureOps, UnwiredOperationsNameTheFamilyAndGenerateDefaultsToK8V8) {
  testkit::TempDir tmp;
  auto loaded = load_model(folder_with(tmp, "q3", {}).dir, false);
  ASSERT_TRUE(loaded.ok());
  const std::vector<uint32_t> ids = {1, 2, 3};
  std::vector<kv_quant::KvCache> caches;
  // A k of 0 is refused by range even on a family that has this pass. The seq=3 in the message is
  // the length of ids.
  auto k0 = loaded->forward_seq_last_k_with_cache(ids, 0, caches, mlx::Device::Cpu);
  ASSERT_FALSE(k0.ok());
  EXPECT_EQ(k0.error().display(), "model: forward_seq_last_k_with_cache: k=0 out of range for seq=3");
  EXPECT_TRUE(loaded->has_verify_pass());
  EXPECT_TRUE(loaded->forwards_over_caller_caches());
  // Shaped with the model's hidden size of 64, so that the refusal comes from the family and not
  // from a mismatched shape.
  auto h = mlx::ops::arith::zeros({1, 1, 64}, mlx::Dtype::F32, mlx::Device::Cpu);
  ASSERT_ERROR_AND_MOVE(failure1, loaded->logits_from_hidden(*h, mlx::Device::Cpu));
  EXPECT_EQ(failure1.display(), "model: logits_from_hidden not yet wired for Qwen3 (Gemma4 only)");
  // A family without the forwards over caller-owned caches names itself.
  auto laguna = load_model(folder_with(tmp, "laguna", {}, testkit::ModelFamily::Laguna).dir, false);
  ASSERT_TRUE(laguna.ok()) << laguna.error().display();
  EXPECT_FALSE(laguna->has_verify_pass());
  EXPECT_FALSE(laguna->forwards_over_caller_caches());
  // Here k=3 is within range for three ids, which leaves the missing wiring as the only cause of
  // the error.
  auto k3 = laguna->forward_seq_last_k_with_cache(ids, 3, caches, mlx::Device::Cpu);
  ASSERT_FALSE(k3.ok());
  EXPECT_EQ(k3.error().display(), "model: forward_seq_last_k_with_cache not yet wired for Laguna");
  ASSERT_ERROR_AND_MOVE(failure2, laguna->forward_arr_with_cache(ids, caches, mlx::Device::Cpu));
  EXPECT_EQ(failure2.display(), "model: forward_arr_with_cache not yet wired for Laguna");
  // The list is compared as one string, order included, and Laguna is absent in line with its
  // has_verify_pass above. A family that gains the pass has to be added here.
  EXPECT_EQ(verify_pass_families(), "Gemma4, Qwen2, Qwen3, Qwen3_5Moe");

  // Starts after the loads and the refused calls, so the single "resolved" event counted below
  // belongs to this generation.
  common::LogCapture logs;
  GenerateArgs args;
  args.prompt = ids;
  args.max_tokens = 3;
  args.device = mlx::Device::Cpu;
  // Passing no cache type leaves the choice to generate_greedy, and the logged kv_quant field
  // shows that it settles on K8V8.
  auto steps = loaded->generate_greedy(args, std::nullopt);
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  EXPECT_EQ(steps->size(), 3u);
  auto resolved = logs.find("arch::generate_greedy: resolved KV cache quant");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(*resolved[0].field("kv_quant"), "K8V8");
  EXPECT_GT(loaded->kv_cache_bytes(), 0u);
}
