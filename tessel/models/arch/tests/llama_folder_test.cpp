// A published Llama folder (config "LlamaForCausalLM", no attention biases) loads as the dense
// decoder; the Llama options that decoder has no place for are refused by name. SmolLM3 folders
// load the same way, with the layers their config names attending without rotary positions.

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

// Writes the folder with the Qwen2 recipe and then makes it look like a Llama one: the attention
// bias tensors are left out and the config keys are replaced. The tensors and the config have to
// change together, since the config says there are no biases.
testkit::ModelFolder llama_folder(const testkit::TempDir& tmp, const std::string& name, nlohmann::ordered_json extra) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  // The names cover layers 0 and 1, which is the whole model as the recipe builds it (layers=2 in
  // the summary below). If the recipe grew a third layer, its biases would stay in the folder
  // until "2" is added here.
  for (const char* layer : {"0", "1"}) {
    for (const char* proj : {"q", "k", "v"})
      recipe.omit.insert(std::string("model.layers.") + layer + ".self_attn." + proj + "_proj.bias");
  }
  recipe.extra_config = {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"},
                         {"attention_bias", false}, {"mlp_bias", false}, {"hidden_act", "silu"},
                         {"rope_scaling", nullptr}};
  // Runs after the defaults so that the test's value wins: an extra of attention_bias true
  // replaces the false above, and a key not listed there is simply added.
  for (const auto& [key, value] : extra.items()) recipe.extra_config[key] = value;
  return testkit::write_model_folder(tmp.path() / name, recipe);
}

}  // namespace

// The load's events and summary name the checkpoint as Llama, not as the family's Qwen2.
TEST(LlamaFolder, LoadsAsTheDenseDecoderWithoutBiases) {
  testkit::TempDir tmp;
  common::LogCapture logs;
  auto model = load_model(llama_folder(tmp, "llama", nlohmann::ordered_json::object()).dir, false);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "arch::load_model: loaded Llama"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "Llama: loading model"));
  EXPECT_FALSE(logs.contains(common::LogLevel::Info, "arch::load_model: loaded Qwen2"));
  EXPECT_EQ(model->config_summary(), "LlamaForCausalLM layers=2 hidden=64 vocab=320");
  // The kind stays that of the decoder that runs the model, so Llama shows only in the logs and
  // the summary. Code that branches on kind() treats this model as Qwen2.
  EXPECT_EQ(model->kind(), Architecture::Kind::Qwen2);
  EXPECT_EQ(model->num_hidden_layers(), 2u);
  EXPECT_EQ(model->vocab_size(), 320u);
}

// Each case changes one key of a folder that loads without it, as the test above shows, so the
// refusal can only come from that key. The text is searched for inside the message, which leaves
// room for a prefix.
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
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    // The double braces build an object with one entry: nlohmann::json reads a list of string and
    // value pairs as an object, here for example hidden_act mapped to gelu.
    auto model = load_model(llama_folder(tmp, "llama", {{c.key, c.value}}).dir, false);
    ASSERT_FALSE(model.ok()) << c.key;
    EXPECT_NE(model.error().display().find(c.refusal), std::string::npos) << c.key << ": " << model.error().display();
  }
}

namespace {

// Three layers of keys, the later winning: llama_folder's defaults, this config, then the test's
// extra. Keys not named here, such as attention_bias false and rope_scaling null, still come from
// llama_folder.
testkit::ModelFolder smollm3_folder(const testkit::TempDir& tmp, const std::string& name,
                                    const nlohmann::ordered_json& extra) {
  // In no_rope_layers a 1 marks a layer that does rotate and a 0 one that does not, the reverse of
  // what the key suggests: {1, 0} is expected to give {true, false}.
  nlohmann::ordered_json config = {{"architectures", {"SmolLM3ForCausalLM"}},
                                   {"model_type", "smollm3"},
                                   {"use_sliding_window", false},
                                   {"sliding_window", nullptr},
                                   {"layer_types", {"full_attention", "full_attention"}},
                                   {"no_rope_layers", {1, 0}}};
  for (const auto& [key, value] : extra.items()) config[key] = value;
  return llama_folder(tmp, name, config);
}

// Entry i tells whether layer i applies rotary positions. The model must hold a dense::DenseText,
// because the pointer from model_if is used directly.
std::vector<bool> rotating_layers(const Architecture& model) {
  std::vector<bool> out;
  for (const auto& layer : model.model_if<dense::DenseText>()->layers) out.push_back(layer.self_attn.rope);
  return out;
}

}  // namespace

// SmolLM3 runs as the same decoder; which layers rotate comes from no_rope_layers, or without
// it from no_rope_layer_interval, and what the decoder cannot run is refused by name.
TEST(LlamaFolder, SmolLM3TakesItsRotaryLayersFromTheConfig) {
  // A null no_rope_layers counts as absent and lets the interval decide. With interval 2 the
  // second layer is the first to skip rotation, giving {true, false}; with the default of 4 that
  // would be the fourth layer, so both layers of this model rotate.
  const struct {
    const char* what;
    nlohmann::ordered_json extra;
    std::vector<bool> rotating;  // empty: refused
    const char* refusal;
  } cases[] = {
      {"as listed", nlohmann::ordered_json::object(), {true, false}, ""},
      {"all rotating", {{"no_rope_layers", {1, 1}}}, {true, true}, ""},
      {"every second layer by interval", {{"no_rope_layers", nullptr}, {"no_rope_layer_interval", 2}}, {true, false}, ""},
      {"default interval of four", {{"no_rope_layers", nullptr}}, {true, true}, ""},
      {"a list too short", {{"no_rope_layers", {1}}}, {}, "smollm3: no_rope_layers must list one 0 or 1 per layer (2)"},
      {"a flag not 0 or 1", {{"no_rope_layers", {1, 2}}}, {}, "smollm3: no_rope_layers must list one 0 or 1 per layer (2)"},
      {"a flag as text", {{"no_rope_layers", {"1", 0}}}, {}, "smollm3: no_rope_layers must list one 0 or 1 per layer (2)"},
      {"interval 0", {{"no_rope_layers", nullptr}, {"no_rope_layer_interval", 0}}, {},
       "smollm3: no_rope_layer_interval must be positive"},
      {"sliding window", {{"use_sliding_window", true}, {"sliding_window", 4}}, {},
       "smollm3: sliding-window attention is not supported"},
      {"sliding layer type", {{"layer_types", {"full_attention", "sliding_attention"}}}, {},
       "smollm3: layer_types other than full_attention are not supported"},
      {"attention biases", {{"attention_bias", true}}, {}, "smollm3: attention or MLP biases are not supported"},
      {"scaled positions", {{"rope_scaling", {{"rope_type", "yarn"}, {"factor", 2.0}}}}, {},
       "smollm3: scaled rotary positions (rope_scaling) are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir tmp;
    auto model = load_model(smollm3_folder(tmp, "smollm3", c.extra).dir, false);
    // An empty list can stand for a refusal because an accepted model has one entry for each of
    // its two layers. The loop moves on here since a refused load has no model to inspect.
    if (c.rotating.empty()) {
      ASSERT_FALSE(model.ok());
      EXPECT_NE(model.error().display().find(c.refusal), std::string::npos) << model.error().display();
      continue;
    }
    ASSERT_TRUE(model.ok()) << model.error().display();
    EXPECT_EQ(model->kind(), Architecture::Kind::Qwen2);
    EXPECT_EQ(rotating_layers(*model), c.rotating);
  }
}

// The name's own reasoning markers: SmolLM3 thinks between <think> tags, the other Llama-style
// names of its family do not think.
TEST(LlamaFolder, SmolLM3ReasonsInThinkTagsWhereItsFamilyDoesNot) {
  EXPECT_EQ(family::think_style("SmolLM3ForCausalLM"), family::ThinkStyle::ThinkTags);
  EXPECT_EQ(family::think_style("LlamaForCausalLM"), family::ThinkStyle::None);
  EXPECT_EQ(family::think_style("Qwen3ForCausalLM"), family::ThinkStyle::ThinkTags);
  // A name that belongs to no family yields None instead of an error, so callers need no check of
  // their own first.
  EXPECT_EQ(family::think_style("NoSuchForCausalLM"), family::ThinkStyle::None);
}
