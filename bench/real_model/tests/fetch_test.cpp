// fetch_model's steps on a hub of our own and small random folders: a repository whose
// architecture tessel does not load is refused from its config.json, before a byte of its
// weights is asked for; a Llama checkpoint is served as it was published.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "published_model.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/fake_model_hub.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(FetchModel, TheArchitectureIsCheckedBeforeTheWeightsAreRequested) {
  struct Case {
    const char* label;
    const char* config;
    const char* refusal;  // a part of the message; nullptr: the model is fetched
  };
  const Case cases[] = {
      {"served", R"({"architectures": ["Qwen2ForCausalLM"]})", nullptr},
      {"another family", R"({"architectures": ["MadeUpForCausalLM"]})",
       "its architecture MadeUpForCausalLM is not one tessel loads (Gemma4ForConditionalGeneration"},
      {"no architecture", R"({"model_type": "qwen2"})", "config.json names no architecture"},
      {"not JSON", "{", "is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir tmp;
    testkit::FakeModelHub hub("org/tiny", "main");
    hub.add({.path = "config.json", .content = c.config});
    hub.add({.path = "tokenizer.json", .content = "{}"});
    hub.add({.path = "model.safetensors", .content = testkit::FakeModelHub::patternBytes(4096), .lfs = true});
    testkit::ScopedEnv cache("BRAMBLE_MODEL_CACHE", (tmp / "cache").c_str());
    testkit::ScopedEnv endpoint("HF_ENDPOINT", hub.baseURL().c_str());
    std::ostringstream progress;

    auto fetched = real_model::fetch("org/tiny", progress, false);
    const auto weight_requests = hub.fileRequests("model.safetensors").size();
    if (c.refusal == nullptr) {
      ASSERT_TRUE(fetched.ok()) << fetched.error().message;
      EXPECT_EQ(weight_requests, 1u);
      EXPECT_TRUE(fs::exists(*fetched / "model.safetensors"));
      continue;
    }
    ASSERT_FALSE(fetched.ok());
    EXPECT_TRUE(fetched.error().unserved_architecture);
    EXPECT_NE(fetched.error().message.find(c.refusal), std::string::npos) << fetched.error().message;
    EXPECT_NE(fetched.error().message.find("its weights are not fetched"), std::string::npos) << fetched.error().message;
    EXPECT_EQ(weight_requests, 0u);
    EXPECT_FALSE(fs::exists(tmp / "cache" / "org" / "tiny" / "model.safetensors"));
    // Asked again (the configuration is on disk now), the answer is the same.
    auto again = real_model::fetch("org/tiny", progress, false);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(hub.fileRequests("model.safetensors").size(), 0u);
  }
}

// A Llama checkpoint is served as it was published: its bf16 form holds the download's own weight
// file (a link, not a copy) under its own config, gives the download's logits, and gains the chat
// template the download keeps in tokenizer_config.json.
TEST(FetchModel, ALlamaCheckpointIsServedAsPublished) {
  testkit::TempDir tmp;
  testkit::ScopedEnv cache("BRAMBLE_MODEL_CACHE", (tmp / "cache").c_str());
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.tie_word_embeddings = false;
  for (int layer = 0; layer < int(recipe.shape.num_layers); ++layer)
    for (const char* p : {"q", "k", "v"})
      recipe.omit.insert("model.layers." + std::to_string(layer) + ".self_attn." + p + "_proj.bias");
  recipe.extra_config = {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}, {"attention_bias", false}};
  const testkit::ModelFolder llama = testkit::write_model_folder(tmp / "cache" / "org" / "tiny", recipe);
  std::ofstream(llama.dir / "tokenizer_config.json") << R"({"chat_template": "{{ messages[0].content }}"})";
  std::ostringstream progress;

  const fs::path bf16 = real_model::ensure_forms("org/tiny", llama.dir, progress);
  EXPECT_EQ(bf16, real_model::form_folder("org/tiny", "bf16"));
  EXPECT_TRUE(fs::equivalent(bf16 / "model.safetensors", llama.dir / "model.safetensors"));
  EXPECT_EQ(common::read_whole_file(bf16 / "config.json").value(), common::read_whole_file(llama.dir / "config.json").value());
  EXPECT_EQ(common::read_whole_file(bf16 / "chat_template.jinja").value(), "{{ messages[0].content }}");

  const std::vector<uint32_t> ids = {1, 7, 42, 3, 19};
  const auto logits_of = [&](const fs::path& folder) {
    auto model = tessel::models::dense::load_from_path(folder);
    EXPECT_TRUE(model.ok()) << folder << ": " << model.error().display();
    if (!model.ok()) return std::vector<float>{};
    EXPECT_EQ(model->config.variant->architecture, std::string_view("LlamaForCausalLM"));
    auto logits = model->forward_seq_with_cache(ids, nullptr, tessel::mlx::Device::Cpu);
    EXPECT_TRUE(logits.ok()) << logits.error().display();
    return logits.ok() ? logit_checks::host_floats(*logits) : std::vector<float>{};
  };
  const std::vector<float> expected = logits_of(llama.dir);
  ASSERT_FALSE(expected.empty());
  logit_checks::expect_close(logits_of(bf16), expected, 0.0f);
  ASSERT_FALSE(logits_of(real_model::form_folder("org/tiny", "affine8")).empty());
}

}  // namespace
