/*
 * Checks what has to be right before a network runs: the parsed configuration, the tensors taken
 * from a model folder, the special token ids and the precomputed tables. Most loading cases
 * generate random tensors for a tiny shape, write them to a temporary folder, in some cases leave
 * out or damage a piece, and then load the result. Error cases compare the complete message, so a
 * change of wording or of reported position fails them. The tests share no state, and the
 * generator's seeds are fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/whisper_model.h"
#include "tessel/audio/whisper_tokens.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::audio {
namespace {

using test_support::RandomWhisper;
using test_support::WhisperShape;

std::vector<float> floats(const mlx::Array& a) { return logit_checks::host_floats(a); }

// These sizes come back in the expectations below: the encoder's positional table is [10, 8] and
// the causal mask [16, 16]. Head counts stay at the defaults of WhisperShape.
WhisperShape small_shape() {
  WhisperShape s;
  s.n_mels = 8;
  s.n_audio_ctx = 10;
  s.n_audio_state = 8;
  s.n_audio_layer = 1;
  s.n_vocab = 51864;  // the smallest vocabulary a checkpoint has
  s.n_text_ctx = 16;
  s.n_text_state = 8;
  s.n_text_layer = 1;
  return s;
}

TEST(WhisperConfig, ObjectAndArrayForms) {
  const char* object =
      "{\"n_mels\": 80, \"n_audio_ctx\": 1500, \"n_audio_state\": 384, \"n_audio_head\": 6, \"n_audio_layer\": 4,"
      " \"n_vocab\": 51866, \"n_text_ctx\": 448, \"n_text_state\": 384, \"n_text_head\": 6, \"n_text_layer\": 4,"
      " \"model_type\": \"whisper\"}";
  // The array holds the ten values in the order the object lists them. The object's extra
  // model_type field must be ignored, and the blanks around the array accepted.
  for (const char* text : {object, " [80, 1500, 384, 6, 4, 51866, 448, 384, 6, 4] "}) {
    auto c = WhisperConfig::from_json(text);
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->n_mels, 80u);
    EXPECT_EQ(c->n_audio_ctx, 1500u);
    EXPECT_EQ(c->n_vocab, 51866u);
    EXPECT_EQ(c->n_text_ctx, 448u);
    EXPECT_EQ(c->n_text_layer, 4u);
  }
}

TEST(WhisperConfig, ErrorsCarryTheReadersMessageAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"n_mels\": 80, \"n_audio_ctx\": 1500, \"n_audio_state\": 384, \"n_audio_head\": 6,\n"
       "\"n_audio_layer\": 4, \"n_vocab\": 51866, \"n_text_ctx\": 448, \"n_text_state\": 384, \"n_text_head\": 6}",
       "config parse error: missing field `n_text_layer` at line 2 column 95"},
      {"{\"n_mels\": 80, \"n_mels\": 80}", "config parse error: duplicate field `n_mels` at line 1 column 23"},
      {"[80, 1500, 384, 6, 4, 51866, 448, 384, 6]",
       "config parse error: invalid length 9, expected struct WhisperConfig with 10 elements at line 1 column 41"},
      {"{\"n_mels\": -1}", "config parse error: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"[80, 1500, 384, 6, 4, 51866, 448, 384, 6, 4] x", "config parse error: trailing characters at line 1 column 46"},
  };
  for (const Case& c : cases) {
    auto config = WhisperConfig::from_json(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(config.error().display(), c.error);
  }
}

TEST(WhisperModelLoad, LoadsTheFolderAndKeepsTheArchiveTypes) {
  // One pass with 32-bit and one with 16-bit matrices, each in its own folder.
  for (bool f16 : {false, true}) {
    testkit::TempDir dir;
    const RandomWhisper model = RandomWhisper::make(small_shape(), 7, f16);
    test_support::write_whisper_folder(model, dir.path());
    auto loaded = WhisperModel::load(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->config.n_vocab, 51864u);
    ASSERT_EQ(loaded->encoder.blocks.size(), 1u);
    const mlx::Dtype matrix = f16 ? mlx::Dtype::F16 : mlx::Dtype::F32;
    EXPECT_EQ(loaded->encoder.blocks[0].attn.query.weight.dtype(), matrix);
    EXPECT_EQ(loaded->decoder.token_embedding.dtype(), matrix);
    // Layer norm weights are expected as F32 in both passes, also when the matrices around them
    // are F16.
    EXPECT_EQ(loaded->decoder.ln.weight.dtype(), mlx::Dtype::F32);
    // The key projection has no bias while the query projection has one, so an absent bias must
    // load as an empty optional and not as an error.
    EXPECT_FALSE(loaded->encoder.blocks[0].attn.key.bias.has_value());
    EXPECT_TRUE(loaded->decoder.blocks[0].cross_attn.query.bias.has_value());
    EXPECT_EQ(loaded->encoder.positional_embedding.shape(), (std::vector<int32_t>{10, 8}));
    EXPECT_EQ(loaded->decoder.mask.shape(), (std::vector<int32_t>{16, 16}));
    // Compared exactly, because loading performs no arithmetic that could justify a tolerance.
    EXPECT_EQ(floats(loaded->decoder.blocks[0].mlp_ln.bias), model.at("decoder.blocks.0.mlp_ln.bias").values);
  }
}

TEST(WhisperModelLoad, BiasesAreOptionalWhereAllowed) {
  testkit::TempDir dir;
  const RandomWhisper model = RandomWhisper::make(small_shape(), 7, false);
  test_support::FolderOptions options;
  for (const auto& [name, t] : model.tensors) {
    // Picks names ending in .bias that belong neither to a layer norm nor to a convolution:
    // encoder.blocks.0.attn.query.bias is omitted, decoder.blocks.0.mlp_ln.bias stays. The norm
    // decoder.ln needs its own test because its name contains no "_ln.". The size check comes
    // before the subtraction, which would wrap around on a shorter name.
    const bool linear_bias = name.find("_ln.") == std::string::npos && name.find("ln_post") == std::string::npos &&
                             name.find("decoder.ln") == std::string::npos && name.find("conv") == std::string::npos &&
                             name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
    if (linear_bias) options.omit.insert(name);
  }
  // Without this, a change in tensor naming could leave nothing omitted and the test would no
  // longer exercise missing biases.
  ASSERT_FALSE(options.omit.empty());
  test_support::write_whisper_folder(model, dir.path(), options);
  auto loaded = WhisperModel::load(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_FALSE(loaded->encoder.blocks[0].attn.query.bias.has_value());
  EXPECT_FALSE(loaded->decoder.blocks[0].mlp2.bias.has_value());
}

// Each block uses a fresh folder with a single kind of damage, so one failure cannot hide another.
TEST(WhisperModelLoad, FailuresNameWhatIsMissing) {
  const RandomWhisper model = RandomWhisper::make(small_shape(), 7, false);
  {
    testkit::TempDir dir;
    // Two tensors are left out, one from each network, yet the error names only the encoder's.
    test_support::write_whisper_folder(model, dir.path(),
                                       {{"encoder.blocks.0.attn_ln.bias", "decoder.ln.weight"}, false});
    auto loaded = WhisperModel::load(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "missing weight key: encoder.blocks.0.attn_ln.bias");
  }
  {
    testkit::TempDir dir;
    test_support::write_whisper_folder(model, dir.path());
    std::filesystem::remove(dir.path() / "weights.npz");
    // Capturing has to begin before the load, since the event is emitted during it.
    common::LogCapture log;
    auto loaded = WhisperModel::load(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "weight file error: file I/O: No such file or directory");
    auto events = log.find("loading Whisper weights.npz");
    ASSERT_EQ(events.size(), 1u);
    // The loading event is still logged when the archive is gone, with a size of 0 in place of a
    // failure to read the size.
    EXPECT_EQ(*events[0].field("bytes"), "0");
  }
  {
    // In an empty folder the error is about config.json and not the equally absent weights, so the
    // configuration is the first to be reported.
    testkit::TempDir dir;
    auto loaded = WhisperModel::load(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "weight file error: config.json: No such file or directory");
  }
  {
    testkit::TempDir dir;
    test_support::write_whisper_folder(model, dir.path());
    // Replaces the valid archive while config.json stays intact, so the load gets as far as
    // opening the zip.
    dir.write("weights.npz", "not a zip");
    auto loaded = WhisperModel::load(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(),
              "weight file error: no end-of-central-directory record found; file may be corrupt or not a ZIP");
  }
}

// Only the three sizes of published vocabularies load; any other would load and then decode
// every request with its special tokens in the wrong places.
TEST(WhisperModelLoad, OnlyWhisperVocabularySizesLoad) {
  const struct {
    uint32_t n_vocab;
    bool loads;
  } cases[] = {{51863, false}, {51864, true}, {51865, true}, {51866, true}, {51867, false}, {50, false}};
  // Covers the three accepted sizes, the neighbours just outside them and one tiny size. The
  // folder itself is complete and consistent each time, so only the vocabulary size can cause the
  // refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_vocab);
    WhisperShape shape = small_shape();
    shape.n_vocab = c.n_vocab;
    testkit::TempDir dir;
    test_support::write_whisper_folder(RandomWhisper::make(shape, 3, false), dir.path());
    auto loaded = WhisperModel::load(dir.path());
    // The error is read only when the load failed, as a successful result holds none.
    ASSERT_EQ(loaded.ok(), c.loads) << (loaded.ok() ? "" : loaded.error().display());
    if (!c.loads) {
      EXPECT_EQ(loaded.error().display(),
                "config parse error: n_vocab " + std::to_string(c.n_vocab) +
                    " is not a Whisper vocabulary: 51864 (English-only), 51865 (99 languages) and 51866 (100 "
                    "languages) ids are supported");
    }
  }
}

TEST(WhisperVocab, SpecialIdsFollowTheSizeAsWhisperCppPlacesThem) {
  struct Row {
    uint32_t n_vocab;
    bool multilingual;
    uint32_t languages, eot, sot, translate, transcribe, lm, prev, nospeech, notimestamps, first_timestamp;
  };
  // whisper.cpp's ids for tiny.en, tiny (to large-v2) and large-v3.
  const Row rows[] = {
      {51864, false, 99, 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363},
      {51865, true, 99, 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364},
      {51866, true, 100, 50257, 50258, 50359, 50360, 50361, 50362, 50363, 50364, 50365},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n_vocab);
    const auto v = WhisperVocab::of_size(r.n_vocab);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->multilingual, r.multilingual);
    EXPECT_EQ(v->n_languages, r.languages);
    EXPECT_EQ(v->end_of_text, r.eot);
    EXPECT_EQ(v->start_of_transcript, r.sot);
    EXPECT_EQ(v->first_language(), r.sot + 1);
    EXPECT_EQ(v->translate, r.translate);
    EXPECT_EQ(v->transcribe, r.transcribe);
    EXPECT_EQ(v->start_of_lm, r.lm);
    EXPECT_EQ(v->start_of_previous, r.prev);
    EXPECT_EQ(v->no_speech, r.nospeech);
    EXPECT_EQ(v->no_timestamps, r.notimestamps);
    EXPECT_EQ(v->first_timestamp, r.first_timestamp);
    // 1501 timestamps, 0.00 to 30.00 s, end every vocabulary.
    EXPECT_EQ(r.n_vocab - v->first_timestamp, 1501u);
  }
}

TEST(WhisperTables, SinusoidsAndCausalMask) {
  auto table = build_sinusoids(10, 8);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->shape(), (std::vector<int32_t>{10, 8}));
  const std::vector<float> s = floats(*table);
  // Position 0 is exact: the four sine channels are 0 and the four cosine channels 1.
  for (int c = 0; c < 8; ++c) EXPECT_EQ(s[c], c < 4 ? 0.0f : 1.0f);
  for (int t = 0; t < 10; ++t) {
    EXPECT_NEAR(s[t * 8 + 0], std::sin(double(t)), 1e-6);
    EXPECT_NEAR(s[t * 8 + 4], std::cos(double(t)), 1e-6);
    // Channels 3 and 7 carry the slowest frequency, 1/10000. The sines there stay below 0.001,
    // hence the tighter tolerance.
    EXPECT_NEAR(s[t * 8 + 3], std::sin(t / 10000.0), 1e-7);
    EXPECT_NEAR(s[t * 8 + 7], std::cos(t / 10000.0), 1e-7);
  }
  auto odd = build_sinusoids(3, 5);
  ASSERT_TRUE(odd.ok());
  const std::vector<float> o = floats(*odd);
  // A width of 5 gives two sines and two cosines, and the channel left over is filled with zeros.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(o[t * 5 + 4], 0.0f);

  auto mask = build_causal_mask(3);
  ASSERT_TRUE(mask.ok());
  // Row t is 0 up to column t and -1e9 after it. Added to attention scores of ordinary size, that
  // leaves later positions with practically no weight, while the value itself stays finite.
  EXPECT_EQ(floats(*mask), (std::vector<float>{0, -1e9f, -1e9f, 0, 0, -1e9f, 0, 0, 0}));
}

}  // namespace
}  // namespace tessel::audio
