/*
 * Pins down how `TtsConfig::from_json` treats its input: which talker keys it needs, what the
 * others default to, and how its refusals read. Several cases come from `with_talker`, which wraps
 * the required keys in a talker object and adds the key under test. A last test fixes the display
 * texts of `TtsError`.
 */
#include <gtest/gtest.h>

#include "tessel/audio/tts_config.h"

namespace tessel::audio::tts {
namespace {

constexpr const char* kRequired =
    R"("hidden_size": 1024, "num_attention_heads": 16, "num_key_value_heads": 8, "num_hidden_layers": 28,
       "num_code_groups": 16, "codec_bos_id": 2149, "codec_eos_token_id": 2150)";

// `extra` is pasted straight after the last required key, so unless it is empty it must begin with
// a comma.
std::string with_talker(const std::string& extra) {
  return std::string(R"({"talker_config": {)") + kRequired + extra + "}}";
}

TEST(TtsConfigTest, SevenRequiredKeysGiveEveryDefault) {
  auto config = TtsConfig::from_json(with_talker(""));
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->model_type, "");
  EXPECT_EQ(config->tts_bos_token_id, 0u);
  EXPECT_EQ(config->tts_eos_token_id, 0u);
  EXPECT_EQ(config->tts_pad_token_id, 0u);
  const TalkerConfig& t = config->talker_config;
  EXPECT_EQ(t.hidden_size, 1024u);
  EXPECT_EQ(t.num_hidden_layers, 28u);
  EXPECT_EQ(t.codec_eos_token_id, 2150u);
  EXPECT_EQ(t.codec_nothink_id + t.codec_think_bos_id + t.codec_think_eos_id + t.codec_pad_id, 0u);
  EXPECT_TRUE(t.codec_language_id.empty());
  EXPECT_TRUE(t.spk_id.empty());
  // A fixed default, not derived from the other keys: 1024 / 16 heads would be 64.
  EXPECT_EQ(t.head_dim, 128u);
  EXPECT_EQ(t.rope_theta, 10000.0f);
  EXPECT_EQ(t.rms_norm_eps, 1e-6f);
  EXPECT_EQ(t.vocab_size, 152064u);
  EXPECT_EQ(t.intermediate_size, 0u);
  EXPECT_EQ(t.code_predictor_intermediate_size, 0u);
  EXPECT_EQ(t.code_predictor_hidden_size, 1024u);
  EXPECT_EQ(t.code_predictor_num_hidden_layers, 5u);
}

TEST(TtsConfigTest, ReadsGivenValuesAndIgnoresExtraKeys) {
  // The unknown keys hold a nested array and a null, so whole values have to be skipped.
  // `rope_theta` is written as an integer and still read as a float.
  auto config = TtsConfig::from_json(
      std::string(R"({"model_type": "qwen3_tts", "tts_pad_token_id": 151671, "unknown": [1, {"x": 2}],
                      "talker_config": {)") +
      kRequired +
      R"(, "rope_theta": 10000, "spk_id": {"ryan": 3061}, "codec_language_id": {"english": 2050},
         "vocab_size": 3072, "extra": null}})");
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->model_type, "qwen3_tts");
  EXPECT_EQ(config->tts_pad_token_id, 151671u);
  EXPECT_EQ(config->talker_config.rope_theta, 10000.0f);
  EXPECT_EQ(config->talker_config.spk_id.at("ryan"), 3061u);
  EXPECT_EQ(config->talker_config.codec_language_id.at("english"), 2050u);
  EXPECT_EQ(config->talker_config.vocab_size, 3072u);
}

TEST(TtsConfigTest, RefusalsNameTheKeyAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Column 19 of the first text is its closing brace, where the key is known to be absent.
  // 4294967296 is 2^32, one more than 32 unsigned bits hold, and is refused rather than wrapped to
  // 0.
  const std::vector<Case> cases = {
      {R"({"model_type": "x"})", "missing field `talker_config` at line 1 column 19"},
      {R"({"talker_config": {"hidden_size": 1}})", "missing field `num_attention_heads`"},
      {with_talker(R"(, "head_dim": 64, "head_dim": 128)"), "duplicate field `head_dim`"},
      {R"({"talker_config": 5})", "expected struct TalkerConfig"},
      {R"([1])", "expected struct TtsConfig"},
      {with_talker(R"(, "head_dim": -1)"), "invalid value"},
      {with_talker(R"(, "spk_id": {"a": 4294967296})"), "invalid value"},
      {with_talker(R"(, "rope_theta": "big")"), "invalid type"},
  };
  for (const Case& c : cases) {
    auto config = TtsConfig::from_json(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    // A substring match, since the listed texts may leave out the position; the next check makes
    // sure there is one.
    EXPECT_NE(config.error().message.find(c.message), std::string::npos) << config.error().message;
    EXPECT_NE(config.error().message.find(" at line "), std::string::npos) << config.error().message;
  }
}

TEST(TtsErrorTest, DisplayTexts) {
  // Both prefixes stay: the outer one from this type, the inner one from the wrapped error.
  EXPECT_EQ(TtsError(tessel::Error::mlx("take: bad")).display(), "MLX error: mlx: take: bad");
  EXPECT_EQ(TtsError::unknown_voice("bob", {"ryan", "serena", "vivian"}).display(),
            "unknown voice 'bob'; valid voices: ryan, serena, vivian");
  EXPECT_EQ(TtsError::empty_input().display(), "empty text input");
  EXPECT_EQ(TtsError::tokenizer("x").display(), "tokenizer error: x");
  EXPECT_EQ(TtsError::model_load("y").display(), "model load error: y");
}

}  // namespace
}  // namespace tessel::audio::tts
