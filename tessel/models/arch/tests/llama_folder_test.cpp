// A published Llama folder (config "LlamaForCausalLM", no attention biases) loads as the Qwen2
// decoder; the Llama options that decoder has no place for are refused by name.

#include <gtest/gtest.h>

#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

testkit::ModelFolder llama_folder(const testkit::TempDir& tmp, const std::string& name, nlohmann::ordered_json extra) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  for (const char* layer : {"0", "1"}) {
    for (const char* proj : {"q", "k", "v"})
      recipe.omit.insert(std::string("model.layers.") + layer + ".self_attn." + proj + "_proj.bias");
  }
  recipe.extra_config = {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"},
                         {"attention_bias", false}, {"mlp_bias", false}, {"hidden_act", "silu"},
                         {"rope_scaling", nullptr}};
  for (const auto& [key, value] : extra.items()) recipe.extra_config[key] = value;
  return testkit::write_model_folder(tmp.path() / name, recipe);
}

}  // namespace

TEST(LlamaFolder, LoadsAsTheQwen2DecoderWithoutBiases) {
  testkit::TempDir tmp;
  auto model = load_model(llama_folder(tmp, "llama", nlohmann::ordered_json::object()).dir, false);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->kind(), Architecture::Kind::Qwen2);
  EXPECT_EQ(model->num_hidden_layers(), 2u);
  EXPECT_EQ(model->vocab_size(), 320u);
}

TEST(LlamaFolder, OptionsTheDecoderCannotRunAreRefused) {
  const struct {
    const char* key;
    nlohmann::ordered_json value;
    const char* refusal;
  } cases[] = {
      {"attention_bias", true, "llama: attention or MLP biases are not supported"},
      {"mlp_bias", true, "llama: attention or MLP biases are not supported"},
      {"rope_scaling", {{"rope_type", "llama3"}, {"factor", 8.0}},
       "llama: scaled rotary positions (rope_scaling) are not supported"},
      {"hidden_act", "gelu", "llama: hidden_act must be silu"},
      {"head_dim", 8, "llama: head_dim must be hidden_size / num_attention_heads"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    auto model = load_model(llama_folder(tmp, "llama", {{c.key, c.value}}).dir, false);
    ASSERT_FALSE(model.ok()) << c.key;
    EXPECT_NE(model.error().display().find(c.refusal), std::string::npos) << c.key << ": " << model.error().display();
  }
}
