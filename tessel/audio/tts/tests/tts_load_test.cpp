/*
 * Loads tiny generated talker and codec checkpoints, then checks the resulting model or the text
 * of the refusal. The fixture writes both folders and returns a `TtsModel` that is not loaded yet,
 * so a test can change the files before `load()`. Config and tensors are made separately, which is
 * how a test asks for more than the files hold. Talker and codec are installed as a pair: a failed
 * first load leaves both null, and a failed reload leaves the earlier pair in place.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "tessel/audio/tts_codec.h"
#include "tessel/audio/tts_model.h"
#include "tessel/audio/tts_test_support/tts_checkpoint.h"
#include "testkit/temp_dir.h"

namespace tessel::audio::tts {
namespace {

namespace ts = tts_test_support;

std::vector<float> floats_of(const Array& a) {
  auto f = a.astype(mlx::Dtype::F32, Device::Cpu);
  auto bytes = f->to_bytes();
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

class TtsLoadTest : public ::testing::Test {
 protected:
  // Writes both folders and returns an unloaded model over them.
  TtsModel model(const ts::TinyTalkerShape& shape, const ts::TensorMap& talker, const ts::TensorMap& codec) {
    ts::write_checkpoint(dir_ / "talker", talker);
    ts::write_checkpoint(dir_ / "codec", codec);
    // The config follows `shape` alone and is not compared with the tensors here; a mismatch comes
    // out in `load()`.
    auto config = TtsConfig::from_json(ts::talker_config_json(shape));
    EXPECT_TRUE(config.ok()) << config.error().display();
    return TtsModel(*config, dir_ / "talker", dir_ / "codec");
  }
  TtsModel model(const ts::TinyTalkerShape& shape = {}) {
    return model(shape, ts::talker_tensors(shape, 1), ts::codec_tensors({}, 2));
  }
  // The load's failure text; empty when it succeeds.
  static std::string load_error(TtsModel& m) {
    auto loaded = m.load();
    return loaded.ok() ? "" : loaded.error().display();
  }

  // Each test gets a new fixture object and so its own directory; files removed by one test do not
  // affect another.
  testkit::TempDir dir_;
};

TEST_F(TtsLoadTest, LoadsTalkerAndCodecWithTheirFixedShapes) {
  TtsModel m = model();
  ASSERT_EQ(load_error(m), "");
  const TalkerModel& talker = *m.talker();
  ASSERT_EQ(talker.layers.size(), 1u);
  const TalkerAttn& attn = talker.layers[0].self_attn;
  EXPECT_EQ(attn.n_heads, 4u);
  EXPECT_EQ(attn.n_kv_heads, 2u);
  EXPECT_EQ(attn.head_dim, 32u);
  // One over the root of the head width, about 0.177 for 32.
  EXPECT_FLOAT_EQ(attn.scale, 1.0f / std::sqrt(32.0f));
  EXPECT_EQ(attn.q_proj.group_size, 64);
  EXPECT_EQ(attn.q_proj.bits, 8);
  const CodePredictor& predictor = talker.code_predictor;
  EXPECT_EQ(predictor.codec_embeddings.size(), 15u);
  EXPECT_EQ(predictor.lm_heads.size(), 15u);
  ASSERT_EQ(predictor.layers.size(), 1u);
  // The predictor's heads have their own shape, 16, 8 and 128, and do not follow the talker's 4, 2
  // and 32.
  EXPECT_EQ(predictor.layers[0].self_attn.n_heads, 16u);
  EXPECT_EQ(predictor.layers[0].self_attn.n_kv_heads, 8u);
  EXPECT_EQ(predictor.layers[0].self_attn.head_dim, 128u);

  const CodecDecoder& codec = *m.codec();
  EXPECT_EQ(codec.rvq_rest_codebooks.size(), 15u);
  EXPECT_EQ(codec.pre_transformer_layers.size(), 8u);
  EXPECT_EQ(codec.rvq_first_output_proj.weight.shape(), (std::vector<int32_t>{4, 1, 2}));  // [out, k, in]
  // Transposed convolutions [in, out, k] -> [out, k, in]; trim = kernel - stride.
  EXPECT_EQ(codec.upsample[0].first.weight.shape(), (std::vector<int32_t>{4, 4, 4}));
  // Kernel 4 less stride 2; the group upsample below has kernel 16 less stride 8.
  EXPECT_EQ(codec.upsample[0].first.trim, 2);
  EXPECT_EQ(codec.groups[0].upsample.weight.shape(), (std::vector<int32_t>{4, 16, 8}));
  EXPECT_EQ(codec.groups[0].upsample.stride, 8);
  EXPECT_EQ(codec.groups[0].upsample.trim, 8);
  EXPECT_EQ(codec.upsample[1].second.dwconv.groups, 4);
  EXPECT_EQ(codec.upsample[1].second.dwconv.padding, 6);
  EXPECT_EQ(codec.groups[1].res_blocks[2].conv1.dilation, 9);
  // Padding grows with dilation: 6 * 9 = 54.
  EXPECT_EQ(codec.groups[1].res_blocks[2].conv1.padding, 54);
  EXPECT_EQ(codec.final_conv.padding, 6);
  EXPECT_EQ(codec.pre_conv.padding, 2);
  EXPECT_EQ(codec.pre_transformer_shape.n_heads, 16);
  // The 16 rows of the query projection over 16 heads leave a width of 1.
  EXPECT_EQ(codec.pre_transformer_shape.head_dim, 1);
  EXPECT_FALSE(codec.rvq_first_output_proj.bias.has_value());
}

TEST_F(TtsLoadTest, ZeroLayersLoad) {
  // Zero counts are valid as long as config and tensors agree; both layer lists come back empty.
  ts::TinyTalkerShape shape;
  shape.layers = 0;
  shape.predictor_layers = 0;
  TtsModel m = model(shape);
  ASSERT_EQ(load_error(m), "");
  EXPECT_TRUE(m.talker()->layers.empty());
  EXPECT_TRUE(m.talker()->code_predictor.layers.empty());
}

TEST_F(TtsLoadTest, MissingTensorsFailAtTheFirstOneRead) {
  struct Case {
    std::string name;
    std::function<void(ts::TinyTalkerShape&, ts::TensorMap&, ts::TensorMap&)> edit;
    std::string missing;
  };
  // Each case makes config and files disagree, and the expected name is the first missing tensor
  // in load order. Layer indices start at 0, so asking for two layers where one was written fails
  // on `layers.1`. Where several parts of one item are erased, the one reported is the one read
  // first, such as the weight before scales and biases.
  const std::vector<Case> cases = {
      {"a layer too many", [](auto& s, auto&, auto&) { s.layers = 2; }, "talker.model.layers.1.self_attn.q_proj.weight"},
      {"a predictor layer too many", [](auto& s, auto&, auto&) { s.predictor_layers = 2; },
       "talker.code_predictor.model.layers.1.self_attn.q_proj.weight"},
      {"no fifteenth head",
       [](auto&, auto& t, auto&) {
         for (const char* part : {".weight", ".scales", ".biases"}) t.erase(std::string("talker.code_predictor.lm_head.14") + part);
       },
       "talker.code_predictor.lm_head.14.weight"},
      {"unquantized", [](auto&, auto& t, auto&) { std::erase_if(t, [](const auto& e) { return e.first.ends_with(".scales"); }); },
       "talker.text_projection.linear_fc1.scales"},
      {"fourteen rest codebooks", [](auto&, auto&, auto& c) {
         c.erase("decoder.quantizer.rvq_rest.vq.layers.14._codebook.embedding_sum");
         c.erase("decoder.quantizer.rvq_rest.vq.layers.14._codebook.cluster_usage");
       },
       "decoder.quantizer.rvq_rest.vq.layers.14._codebook.embedding_sum"},
  };
  for (const Case& c : cases) {
    // `written` keeps its defaults and shapes the tensors; an edit to `asked` reaches the config
    // alone.
    ts::TinyTalkerShape written;
    ts::TinyTalkerShape asked;
    ts::TensorMap talker = ts::talker_tensors(written, 1), codec = ts::codec_tensors({}, 2);
    c.edit(asked, talker, codec);
    ts::write_checkpoint(dir_ / "talker", talker);
    ts::write_checkpoint(dir_ / "codec", codec);
    TtsModel m(*TtsConfig::from_json(ts::talker_config_json(asked)), dir_ / "talker", dir_ / "codec");
    // The whole text is compared, so a change in the order of reads fails this test too.
    EXPECT_EQ(load_error(m), "model load error: " + c.missing + ": loader: tensor '" + c.missing +
                                 "' not found in shard index")
        << c.name;
  }
}

TEST_F(TtsLoadTest, OptionalBiasIsReadOnlyWhenListed) {
  ts::TensorMap talker = ts::talker_tensors({}, 1), codec = ts::codec_tensors({}, 2);
  ts::add_f32(talker, "talker.codec_head.bias", {3072}, 3);
  ts::add_f32(codec, "decoder.quantizer.rvq_rest.output_proj.bias", {4}, 3);
  // Erased before the add, so the counts listed next are the ones left in the map.
  codec.erase("decoder.quantizer.rvq_rest.vq.layers.0._codebook.cluster_usage");
  ts::add_f32(codec, "decoder.quantizer.rvq_rest.vq.layers.0._codebook.cluster_usage", {8}, 0,
              {0, 1, 2, 4, 0.5, 8, 0, 3});
  ts::TinyCodecShape more;
  // Adds a sixteenth rest codebook, index 15, beside the fifteen already there. The loader must
  // ignore it, so the size checked below stays 15.
  more.rest_codebooks = 16;
  for (auto& [name, entry] : ts::codec_tensors(more, 2))
    if (name.find("layers.15.") != std::string::npos) codec[name] = entry;
  TtsModel m = model({}, talker, codec);
  ASSERT_EQ(load_error(m), "");
  EXPECT_TRUE(m.talker()->codec_head.bias.has_value());
  EXPECT_FALSE(m.talker()->text_projection_fc1.bias.has_value());
  EXPECT_TRUE(m.codec()->rvq_rest_output_proj.bias.has_value());
  EXPECT_FALSE(m.codec()->rvq_first_output_proj.bias.has_value());
  EXPECT_EQ(m.codec()->rvq_rest_codebooks.size(), 15u);

  // Entries never used are divided by 1e-5, not by zero.
  const auto& sum_entry = codec.at("decoder.quantizer.rvq_rest.vq.layers.0._codebook.embedding_sum");
  std::vector<float> sum(sum_entry.bytes.size() / 4);
  std::memcpy(sum.data(), sum_entry.bytes.data(), sum_entry.bytes.size());
  // The expected divisors: the two zeros become 1e-5, while the other counts, 0.5 included, stay
  // as written.
  const std::vector<float> usage = {1e-5f, 1, 2, 4, 0.5, 8, 1e-5f, 3};
  const std::vector<float> got = floats_of(m.codec()->rvq_rest_codebooks[0].embedding);
  ASSERT_EQ(got.size(), 16u);
  // An entry has two values, so value i belongs to entry i / 2: values 8 and 9 are divided by
  // usage[4], which is 0.5.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], sum[i] / usage[i / 2]) << i;
}

TEST_F(TtsLoadTest, AFailedCodecPhaseInstallsNothingAndTheNextLoadTriesAgain) {
  TtsModel m = model();
  // The talker's files stay intact, so the null talker below shows that one good half is not
  // installed by itself.
  std::filesystem::remove(dir_ / "codec" / "model.safetensors");
  const std::string error = load_error(m);
  EXPECT_TRUE(error.starts_with("model load error: ")) << error;
  EXPECT_EQ(m.talker(), nullptr);
  EXPECT_EQ(m.codec(), nullptr);

  ts::write_checkpoint(dir_ / "codec", ts::codec_tensors({}, 2));
  ASSERT_EQ(load_error(m), "");
  // Kept to compare addresses: after the failed reload the very same object must still be
  // installed.
  const TalkerModel* first = m.talker();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(m.codec(), nullptr);

  // A later failure keeps the loaded pair.
  std::filesystem::remove(dir_ / "codec" / "model.safetensors");
  // `load()` on a loaded model goes back to the files, which is why it notices the missing one.
  EXPECT_NE(load_error(m), "");
  EXPECT_EQ(m.talker(), first);
  EXPECT_NE(m.codec(), nullptr);
}

TEST_F(TtsLoadTest, ShapesThatWouldDivideByZeroOrWrapAreRefused) {
  struct Case {
    std::function<void(TalkerConfig&)> edit;
    std::string message;
  };
  // In the second case 3 heads cannot be shared evenly among 2 key/value heads. In the third, a
  // vocabulary of exactly 1024 is already too small, since the limit itself is excluded.
  const std::vector<Case> cases = {
      {[](TalkerConfig& c) { c.num_key_value_heads = 0; }, "num_key_value_heads must not be 0"},
      {[](TalkerConfig& c) { c.num_attention_heads = 3; }, "not a positive multiple"},
      {[](TalkerConfig& c) { c.vocab_size = 1024; }, "vocab_size 1024 must be above 1024"},
  };
  // The files are complete, so the refusals stem from the config.
  ts::write_checkpoint(dir_ / "talker", ts::talker_tensors({}, 1));
  ts::write_checkpoint(dir_ / "codec", ts::codec_tensors({}, 2));
  for (const Case& c : cases) {
    // Parsed anew for each case, so that edits do not add up.
    TtsConfig config = *TtsConfig::from_json(ts::talker_config_json({}));
    c.edit(config.talker_config);
    TtsModel m(config, dir_ / "talker", dir_ / "codec");
    const std::string error = load_error(m);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(m.talker(), nullptr);
  }
}

TEST_F(TtsLoadTest, PreTransformerShapeComesFromTheCodecConfigWhenGiven) {
  struct Case {
    std::string config;  // empty: no config.json
    int32_t heads, head_dim;
    std::string error;
  };
  // Heads times width must equal the 16 rows of the query projection. 4 heads of width 4 fit, and
  // 8 heads with no width given get 16 / 8 = 2. 3 heads of width 4 make 12 and are refused, and 32
  // heads cannot share 16 rows. The zeros in refused cases are not read.
  const std::vector<Case> cases = {
      {"", 16, 1, ""},
      {R"({"decoder_config": {"num_attention_heads": 4, "head_dim": 4, "rope_theta": 500}})", 4, 4, ""},
      {R"({"decoder_config": {"num_attention_heads": 8}})", 8, 2, ""},
      {R"({"decoder_config": {"num_attention_heads": 3, "head_dim": 4}})", 0, 0,
       "decoder.pre_transformer.layers.0.self_attn.q_proj.weight: 16 rows are not 3 heads of width 4"},
      {R"({"decoder_config": {"num_attention_heads": 32}})", 0, 0,
       "decoder.pre_transformer.layers.0.self_attn.q_proj.weight"},
  };
  for (const Case& c : cases) {
    TtsModel m = model();
    // The cases share one directory, so a config left there could stand in for the one under test.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(dir_ / "codec" / "config.json");
    if (!c.config.empty()) dir_.write("codec/config.json", c.config);
    const std::string error = load_error(m);
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "") << c.config;
    EXPECT_EQ(m.codec()->pre_transformer_shape.n_heads, c.heads) << c.config;
    EXPECT_EQ(m.codec()->pre_transformer_shape.head_dim, c.head_dim) << c.config;
    // The scale follows the width that was settled on: a width of 4 gives 0.5.
    EXPECT_FLOAT_EQ(m.codec()->pre_transformer_shape.scale, 1.0f / std::sqrt(float(c.head_dim)));
  }
}

}  // namespace
}  // namespace tessel::audio::tts
