/*
 * Tests how a model folder is read and refused: the safetensors container, the BERT tensors inside
 * it and the JSON config. Broken inputs are built in memory, and those for the container and the
 * weights go through files in a temporary directory. Failures are matched on the text of the
 * error, so a change of wording in the library has to be repeated here.
 */
#include "quarry/bert/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testkit/bert_folder.h"
#include "quarry/bert/model.h"
#include "testkit/temp_dir.h"

namespace quarry::bert {
namespace {

// Builds a container: the header length as eight little-endian bytes, then the JSON header, then
// the data. A header of 300 bytes gives 0x2c, 0x01 and six zeros. The length is always the true
// one, so cases that need a false length build their own prefix.
std::string with_header(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  uint64_t size = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return out + header + data;
}

TEST(Safetensors, RefusesCorruptFilesNamingTheProblem) {
  testkit::TempDir dir;
  std::string too_long(8, '\0');
  // Announces a header of 200 bytes, of which the case below supplies two.
  too_long[0] = static_cast<char>(200);
  // Most cases break one rule in an otherwise readable file. In shape_mismatch three F32 values
  // need 12 bytes but the offsets span 8; in outside the offsets reach 8 with only 4 bytes
  // present; in gap the first tensor starts at 4, leaving bytes 0 to 3 unclaimed.
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"short", "abc", "too short"},
      {"header_past_end", too_long + "{}", "runs past the end"},
      {"not_json", with_header("{nope", ""), "not a JSON object"},
      {"outside", with_header(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234"), "lies outside"},
      {"shape_mismatch", with_header(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "12345678"),
       "its shape needs 12 bytes but 8"},
      {"unknown_dtype", with_header(R"({"w":{"dtype":"Q4","shape":[1],"data_offsets":[0,1]}})", "1"),
       "unknown dtype Q4"},
      {"no_offsets", with_header(R"({"w":{"dtype":"F32","shape":[1]}})", "1234"), "lacks dtype"},
      {"gap", with_header(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", "12345678"),
       "its data [4, 8) does not follow the data before it"},
  };
  for (const auto& c : cases) {
    auto path = dir.write(c.name, c.bytes);
    auto file = SafetensorsFile::open(path);
    ASSERT_FALSE(file.ok()) << c.name;
    // message() gives the outer context with the path, while the specific cause is found through
    // display().
    EXPECT_EQ(file.error().message(), "could not read " + path.string()) << c.name;
    EXPECT_NE(file.error().display().find(c.expected), std::string::npos) << c.name << ": " << file.error().display();
  }
  auto missing = SafetensorsFile::open(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("No such file"), std::string::npos);
}

TEST(BertWeights, LoadsEveryDtypeAndNamePrefix) {
  struct Case {
    const char* dtype;
    // The expected values are looked up by names without a prefix in either case, so the loader
    // must find the same tensors both ways.
    bool prefix;
  } cases[] = {{"F32", false}, {"F16", true}, {"BF16", false}};
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::bert::TinyBert shape{.hidden = 8, .layers = 2, .heads = 2, .intermediate = 16, .max_positions = 16};
    shape.dtype = c.dtype;
    shape.bert_prefix = c.prefix;
    auto tensors = testkit::bert::write_model_folder(dir.path(), shape);
    auto config = BertConfig::read(dir / "config.json");
    ASSERT_TRUE(config.ok()) << config.error().display();
    auto weights = BertWeights::load(dir / "model.safetensors", *config);
    ASSERT_TRUE(weights.ok()) << c.dtype << ": " << weights.error().display();
    // Compared exactly even for the 16-bit types, so the writer has to return the values as they
    // are after conversion to that type.
    EXPECT_EQ(weights->word_embeddings, tensors["embeddings.word_embeddings.weight"].values) << c.dtype;
    // Reads the second layer, which would differ if the layer number in the tensor name were
    // ignored.
    EXPECT_EQ(weights->layers[1].out_norm_bias, tensors["encoder.layer.1.output.LayerNorm.bias"].values) << c.dtype;
    // Query, key and value rows are stacked in that order.
    const auto& value = tensors["encoder.layer.0.attention.self.value.weight"].values;
    // With a hidden size of 8 each matrix has 64 values, so the value rows start at 128, after
    // query and key.
    EXPECT_TRUE(std::equal(value.begin(), value.end(), weights->layers[0].qkv_weight.begin() + 2 * 64)) << c.dtype;
  }
}

TEST(BertWeights, NamesAMissingOrMisshapenTensor) {
  testkit::TempDir dir;
  testkit::bert::TinyBert shape{.hidden = 8, .layers = 1, .heads = 2, .intermediate = 16, .max_positions = 16};
  // The vocabulary size of 10 is used for the tensors and the config alike, so the only
  // disagreement is the one introduced below.
  auto tensors = testkit::bert::random_bert_tensors(shape, 10);
  auto config = BertConfig::parse(testkit::bert::config_json(shape, 10));
  ASSERT_TRUE(config.ok());

  auto without = tensors;
  without.erase("encoder.layer.0.intermediate.dense.bias");
  auto path = dir.write("a.safetensors", testkit::bert::safetensors_bytes(without, "F32"));
  auto missing = BertWeights::load(path, *config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "invalid model weights " + path.string() + ": missing tensor encoder.layer.0.intermediate.dense.bias");

  // Starts again from the untouched set, so the tensor removed above is present here.
  auto wrong = tensors;
  // A shape of 2 by 4 still holds 8 values, so the byte count is right and only the comparison of
  // shapes can catch it.
  wrong["embeddings.LayerNorm.weight"].shape = {2, 4};
  path = dir.write("b.safetensors", testkit::bert::safetensors_bytes(wrong, "F32"));
  auto misshapen = BertWeights::load(path, *config);
  ASSERT_FALSE(misshapen.ok());
  EXPECT_NE(misshapen.error().display().find("tensor embeddings.LayerNorm.weight has shape [2, 4], expected [8]"),
            std::string::npos);
}

TEST(BertConfig, RefusesWhatTheEncoderCannotRun) {
  // The cases about vocab_size leave out later fields too, so they rely on it being checked first.
  // Ten hidden units do not divide among 3 heads, and 1e300 is a valid double that lies beyond the
  // range of float.
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"hidden_size":8})", "missing \"vocab_size\""},
      {R"({"vocab_size":10,"hidden_size":10,"num_hidden_layers":1,"num_attention_heads":3,"intermediate_size":4,
           "max_position_embeddings":8})", "not a multiple"},
      {R"({"vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":4,
           "max_position_embeddings":8,"hidden_act":"relu"})", "hidden_act \"relu\" is not supported"},
      {R"({"vocab_size":0,"hidden_size":8})", "\"vocab_size\" is not a positive size"},
      {R"({"vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":4,
           "max_position_embeddings":8,"layer_norm_eps":1e300})", "\"layer_norm_eps\" is not a positive number"},
      {"[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto config = BertConfig::parse(c.json);
    ASSERT_FALSE(config.ok()) << c.json;
    EXPECT_NE(config.error().display().find(c.expected), std::string::npos) << config.error().display();
  }
}

}  // namespace
}  // namespace quarry::bert
