// Which config.json keys each name of the dense decoder accepts: the published configs load, a
// key a name does not read is refused naming it, a read key with a value the decoder cannot run
// is refused naming it, and the keys listed as ignored change no bit of the logits.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "tessel/models/dense/model.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using Json = nlohmann::ordered_json;

namespace {

// What each name's published checkpoints write beside the sizes (SmolLM2, SmolLM3-3B and
// Qwen2.5 as the hub serves them), without the sizes testkit writes itself.
Json published_keys(const std::string& architecture) {
  if (architecture == "LlamaForCausalLM")
    return {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}, {"attention_bias", false},
            {"attention_dropout", 0.0}, {"bos_token_id", 1}, {"eos_token_id", 2}, {"hidden_act", "silu"},
            {"initializer_range", 0.04}, {"is_llama_config", true}, {"mlp_bias", false}, {"pad_token_id", 2},
            {"pretraining_tp", 1}, {"rope_interleaved", false}, {"rope_scaling", nullptr},
            {"torch_dtype", "bfloat16"}, {"transformers_version", "4.42.3"},
            {"transformers.js_config", {{"kv_cache_dtype", {{"q4f16", "float16"}}}}}, {"use_cache", true}};
  if (architecture == "SmolLM3ForCausalLM")
    return {{"architectures", {"SmolLM3ForCausalLM"}}, {"model_type", "smollm3"}, {"attention_bias", false},
            {"layer_types", {"full_attention", "full_attention"}}, {"max_window_layers", 28}, {"mlp_bias", false},
            {"no_rope_layer_interval", 4}, {"no_rope_layers", {1, 0}}, {"pretraining_tp", 2},
            {"sliding_window", nullptr}, {"use_sliding_window", false}, {"use_cache", false}};
  return {{"architectures", {"Qwen2ForCausalLM"}}, {"model_type", "qwen2"}, {"sliding_window", 32768},
          {"use_sliding_window", false}, {"max_window_layers", 21}, {"layer_types", {"full_attention", "full_attention"}}};
}

testkit::ModelFolder folder_of(const testkit::TempDir& tmp, const std::string& name, const std::string& architecture,
                               const Json& extra) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.dtype = testkit::WeightDtype::F32;
  if (architecture != "Qwen2ForCausalLM") {
    for (const char* layer : {"0", "1"})
      for (const char* proj : {"q", "k", "v"})
        recipe.omit.insert(std::string("model.layers.") + layer + ".self_attn." + proj + "_proj.bias");
  }
  recipe.extra_config = published_keys(architecture);
  for (const auto& [key, value] : extra.items()) recipe.extra_config[key] = value;
  return testkit::write_model_folder(tmp.path() / name, recipe);
}

}  // namespace

TEST(DenseConfigKeys, EachNameAcceptsItsKeysAndRefusesOthersByName) {
  struct Case {
    const char* architecture;
    const char* key;
    Json value;
    const char* refusal;  // a part of the error; nullptr: the folder loads
  };
  const char* const kQwen2 = "Qwen2ForCausalLM";
  const char* const kLlama = "LlamaForCausalLM";
  const char* const kSmolLM3 = "SmolLM3ForCausalLM";
  const Case cases[] = {
      // The published configs as they are.
      {kQwen2, "model_type", "qwen2", nullptr},
      {kLlama, "model_type", "llama", nullptr},
      {kSmolLM3, "model_type", "smollm3", nullptr},
      // Qwen2 biases q, k and v whatever attention_bias says.
      {kQwen2, "attention_bias", false, nullptr},
      // A key no name reads, and keys of one name in another's config.
      {kQwen2, "attn_logit_softcapping", 30.0, "qwen2: config key 'attn_logit_softcapping' is not one"},
      {kQwen2, "no_rope_layers", Json::array({1, 0}), "qwen2: config key 'no_rope_layers' is not one"},
      {kQwen2, "mlp_bias", false, "qwen2: config key 'mlp_bias' is not one"},
      {kLlama, "no_rope_layers", Json::array({1, 0}), "llama: config key 'no_rope_layers' is not one"},
      {kLlama, "text_config", Json::object({{"hidden_size", 64}}), "llama: config key 'text_config' is not one"},
      // Read keys whose value the decoder cannot run.
      {kQwen2, "hidden_act", "gelu", "qwen2: hidden_act must be silu"},
      {kQwen2, "rope_scaling", Json::object({{"rope_type", "yarn"}, {"factor", 4.0}}),
       "qwen2: scaled rotary positions (rope_scaling) are not supported"},
      {kQwen2, "use_sliding_window", true, "qwen2: sliding-window attention is not supported (use_sliding_window"},
      {kQwen2, "layer_types", Json::array({"full_attention", "sliding_attention"}),
       "qwen2: layer_types other than full_attention are not supported"},
      {kLlama, "attention_bias", true, "llama: attention or MLP biases are not supported (attention_bias is true)"},
      {kLlama, "mlp_bias", true, "llama: attention or MLP biases are not supported (mlp_bias is true)"},
      {kSmolLM3, "quantization_config", Json::object({{"quant_method", "awq"}, {"bits", 4}}),
       "smollm3: quantization_config names a quantization this decoder does not run (quant_method awq)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.architecture) + " " + c.key);
    testkit::TempDir tmp;
    auto model = dense::load_from_path(folder_of(tmp, "m", c.architecture, {{c.key, c.value}}).dir);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(model.ok()) << model.error().display();
      EXPECT_EQ(model->config.variant->architecture, std::string_view(c.architecture));
      continue;
    }
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().kind(), Error::Kind::Config);
    EXPECT_NE(model.error().display().find(c.refusal), std::string::npos) << model.error().display();
  }
}

// What a name's config leaves out of its options: Qwen2 takes the biases its folder stores,
// Llama none even where the folder has them.
TEST(DenseConfigKeys, BiasesFollowTheName) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  auto qwen2 = dense::load_from_path(testkit::write_model_folder(tmp.path() / "qwen2", recipe).dir);
  ASSERT_TRUE(qwen2.ok()) << qwen2.error().display();
  EXPECT_TRUE(qwen2->layers[0].self_attn.q_bias.has_value());
  recipe.extra_config = published_keys("LlamaForCausalLM");
  auto llama = dense::load_from_path(testkit::write_model_folder(tmp.path() / "llama", recipe).dir);
  ASSERT_TRUE(llama.ok()) << llama.error().display();
  EXPECT_FALSE(llama->layers[0].self_attn.q_bias.has_value());
  EXPECT_FALSE(llama->layers[0].self_attn.qkv_bias.has_value());
}

// The keys listed as ignored do not reach the computation: set to values far from the published
// ones, the logits keep every bit.
TEST(DenseConfigKeys, IgnoredKeysChangeNoBitOfTheLogits) {
  testkit::TempDir tmp;
  const std::vector<uint32_t> prompt = {5, 77, 3, 141, 9};
  const auto logits_of = [&](const testkit::ModelFolder& folder) {
    auto model = dense::load_from_path(folder.dir);
    EXPECT_TRUE(model.ok()) << model.error().display();
    if (!model.ok()) return std::vector<uint8_t>{};
    auto logits = model->forward_seq_with_cache(prompt, nullptr, mlx::Device::Cpu);
    EXPECT_TRUE(logits.ok()) << logits.error().display();
    return logits.ok() ? logits->to_bytes().value() : std::vector<uint8_t>{};
  };
  const auto plain = logits_of(folder_of(tmp, "plain", "LlamaForCausalLM", Json::object()));
  ASSERT_FALSE(plain.empty());
  Json changed = Json::object();
  std::set<std::string> listed;
  for (const dense::ConfigKey& k : dense::kSharedKeys)
    if (k.use == dense::KeyUse::Ignored) listed.insert(std::string(k.name));
  for (const std::string& key : listed) changed[key] = Json(12345);
  changed["rope_interleaved"] = true;
  changed["dtype"] = "float64";
  changed["architectures"] = {"LlamaForCausalLM"};  // "model_type" among them: 12345
  const auto folder = folder_of(tmp, "changed", "LlamaForCausalLM", changed);
  auto config = common::read_whole_file(folder.dir / "config.json");
  ASSERT_TRUE(config.ok());
  EXPECT_NE(config->find("\"pretraining_tp\": 12345"), std::string::npos) << *config;
  EXPECT_EQ(logits_of(folder), plain);
}

// A head size of the folder's own (head_dim 8 under 4 heads of a 64-wide model) is the one the
// layers run, and one the weights do not have is refused naming head_dim.
TEST(DenseConfigKeys, HeadDimIsTheFoldersOwn) {
  testkit::TempDir tmp;
  const auto folder = folder_of(tmp, "own", "LlamaForCausalLM", {{"head_dim", 8}});
  auto model = dense::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->layers[0].self_attn.head_dim, 8);
  const std::vector<uint32_t> prompt = {5, 77, 3, 141, 9, 260, 31};
  reference::Options opt;
  opt.qk_norm = false;
  opt.round_norms_bf16 = false;
  auto logits = model->forward_seq_with_cache(prompt, nullptr, mlx::Device::Cpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  logit_checks::expect_close(logit_checks::host_floats(*logits), reference::last_logits(folder, prompt, opt), 2e-4f);

  // The same weights under a config that claims another head size.
  Json config = folder.config;
  config["head_dim"] = 32;
  std::ofstream(folder.dir / "config.json") << config.dump();
  auto refused = dense::load_from_path(folder.dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find(
                "llama: model.layers.0.self_attn.q_proj projects to 32 rows, not num_attention_heads 4 x head_dim 32"),
            std::string::npos)
      << refused.error().display();
}
