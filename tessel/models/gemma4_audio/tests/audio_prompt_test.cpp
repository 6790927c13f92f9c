/*
 * Checks the path from a waveform to embeddings the text model can generate from, on small Gemma 4
 * folders written to a temp directory. For the tower, samples become feature frames, the encoder
 * and embedder turn them into rows, and those rows replace the placeholder positions of the
 * prompt. The unified form skips the features and embeds raw sample chunks instead. Expected rows
 * are recomputed by calling the encoder and embedder directly, so the tests pin where rows land
 * rather than their absolute values. A prompt must hold exactly one contiguous placeholder for
 * each row, and the exact error texts are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio_signals.h"
#include "tessel/models/gemma4/generate.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/gemma4_audio/prompt_embeds.h"
#include "tessel/models/gemma4_audio/unified.h"
#include "tessel/models/soft_tokens/splice.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace tessel::models::gemma4::audio {
namespace {

constexpr mlx::Device kCpu = mlx::Device::Cpu;
using logit_checks::host_floats;
using logit_checks::host_i32;

// Four bytes are taken for each value, so the product of the shape must equal the number of
// values; a mismatch ends the test in value().
mlx::Array array_of(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  return mlx::Array::from_bytes(
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4), shape,
             mlx::Dtype::F32)
      .value();
}

// A Gemma 4 folder small enough to write in a test whose vocabulary still holds the audio ids,
// with a clipped audio tower (or the unified embedder) and its processor file.
testkit::ModelFolderRecipe recipe_with(bool unified) {
  // The vocabulary has to exceed the largest id used here, 258883, while a hidden size of 32 keeps
  // the rows small. The audio output width of 24 differs from 32 on purpose of the shapes: rows
  // that come out 32 wide must have gone through the embedder's projection.
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shape.hidden_size = 32;
  recipe.shape.vocab_size = 262144;
  recipe.gemma4.per_layer_input = 0;
  testkit::AudioSettings audio;
  audio.clipped = true;
  audio.output_proj_dims = 24;
  audio.unified = unified;
  recipe.audio = audio;
  return recipe;
}

// Member order matters: dir is built first, then text, whose initializer writes the folder, and
// only then parts, which reads the same folder. Moving parts above text would load from a folder
// that is still empty. Destruction runs in reverse, so the directory outlives both models.
struct AudioModel {
  testkit::TempDir dir;
  Gemma4Text text;
  AudioParts parts;

  AudioModel() : text(written(dir)), parts(load_audio_parts(dir.path()).value().value()) {}

  // Writes the folder before loading it, which lets a single member initializer do both steps.
  static Gemma4Text written(const testkit::TempDir& dir) {
    testkit::write_model_folder(dir.path(), recipe_with(false));
    return load_from_path(dir.path()).value();
  }

  // The clip's features [1, T, F] and its all-real mask.
  std::pair<mlx::Array, mlx::Array> features(size_t samples) const {
    // The flat result holds the frames one after another, so the frame count is its size divided
    // by the feature size: 1584 values at 16 per frame give 99. In the mask 0 marks a real frame.
    const auto frames = parts.extractor.extract_flat(test_signal("sine", samples)).value();
    const auto t = static_cast<int32_t>(frames.size() / parts.extractor.feature_size());
    return {array_of(frames, {1, t, static_cast<int32_t>(parts.extractor.feature_size())}),
            array_of(std::vector<float>(t, 0.0f), {1, t})};
  }
};

std::vector<uint32_t> generate(const Gemma4Text& text, const std::vector<uint32_t>& prompt,
                               const std::pair<mlx::Array, mlx::Array>& embeds) {
  // Clones are handed over because the caller goes on using its own pair after generation. The
  // arguments keep pointers to input and out, so both must live until generate_greedy returns.
  PromptEmbeddings input{embeds.first.try_clone().value(), embeds.second.try_clone().value()};
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = 3;
  args.device = kCpu;
  args.kv_quant = kv_quant::KvQuant::Kind::None;
  args.embeddings = &input;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = generate_greedy(text, args);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  return out;
}

// One second of audio: 99 frames, 25 soft tokens right after the prompt's first id, the tower's
// rows in the embeddings' element type, 0 in the ids, and a prompt the text model generates from.
TEST(Gemma4AudioPrompt, OneSecondClipIntoThePrompt) {
  AudioModel m;
  const auto [features, mask] = m.features(16000);
  ASSERT_EQ(features.shape(), (std::vector<int32_t>{1, 99, 16}));
  // Two halvings that round up: 99 frames become 50, then 25, which equals (99 - 1) / 4 + 1.
  const uint64_t clip_tokens = (99 - 1) / 4 + 1;
  // The layout is id 2, the begin marker, placeholders at 2 to 26, the end marker at 27, then 40
  // and 41, which makes 30 ids.
  const std::vector<uint32_t> prompt = audio_prompt_ids(std::vector<uint32_t>{2, 40, 41}, clip_tokens, 258881);
  ASSERT_EQ(prompt.size(), 3u + 2u + 25u);
  EXPECT_EQ(prompt[0], 2u);
  EXPECT_EQ(prompt[1], kAudioBeginId);
  EXPECT_EQ(prompt[27], kAudioEndId);
  EXPECT_EQ(prompt[28], 40u);

  auto built = build_audio_inputs_embeds(m.text, m.parts.encoder, m.parts.embedder, features, mask, 258881, prompt,
                                         kCpu);
  ASSERT_TRUE(built.ok()) << built.error().display();
  EXPECT_EQ(built->first.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(prompt.size()), 32}));
  EXPECT_EQ(built->first.dtype(), mlx::Dtype::Bf16);
  const std::vector<int32_t> ids = host_i32(built->second);
  for (size_t i = 0; i < prompt.size(); ++i) EXPECT_EQ(ids[i], prompt[i] == 258881 ? 0 : int32_t(prompt[i])) << i;

  // The same two stages run by hand give the rows the builder should have placed.
  const auto encoded = m.parts.embedder.forward(m.parts.encoder.forward(features, mask, kCpu).value(), kCpu).value();
  ASSERT_EQ(encoded.shape(), (std::vector<int32_t>{1, 25, 32}));
  // Cast to the embeddings' element type before comparing, since the built rows were rounded to it
  // and the comparison is exact.
  const auto want = host_floats(encoded.astype(mlx::Dtype::Bf16, kCpu).value());
  const auto rows = host_floats(built->first);
  EXPECT_EQ(std::vector<float>(rows.begin() + 2 * 32, rows.begin() + 27 * 32), want);
  // The text rows are the scaled token embeddings.
  const auto plain = host_floats(soft_tokens::scaled_text_embeddings(m.text.embed_tokens, prompt, 32, kCpu).value());
  // Two rows of 32 values come before the clip: the first id and the begin marker. The next check
  // starts at row 27, the end marker, and runs through the last text id.
  EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 64), std::vector<float>(plain.begin(), plain.begin() + 64));
  EXPECT_EQ(std::vector<float>(rows.begin() + 27 * 32, rows.end()), std::vector<float>(plain.begin() + 27 * 32, plain.end()));

  const auto tokens = generate(m.text, prompt, *built);
  ASSERT_EQ(tokens.size(), 3u);
  // Encoded on every call: the same clip gives the same rows again.
  auto again = build_audio_inputs_embeds(m.text, m.parts.encoder, m.parts.embedder, features, mask, 258881, prompt,
                                         kCpu);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(host_floats(again->first), rows);
}

TEST(Gemma4AudioPrompt, PlaceholdersMustMatchTheEncoderOutput) {
  AudioModel m;
  const auto one_second = m.features(16000);
  const auto short_clip = m.features(1600);  // 9 frames: 3 soft tokens
  ASSERT_EQ(short_clip.first.shape()[1], 9);
  struct Case {
    const char* name;
    // Points at one of the two pairs above, which outlive the table, so the cases share the clips.
    const std::pair<mlx::Array, mlx::Array>* clip;
    std::vector<uint32_t> prompt;
    const char* error;
  };
  std::vector<uint32_t> twenty_four = audio_prompt_ids(std::vector<uint32_t>{2, 9}, 24, 258881);
  // The split run has the right number of placeholders, three for three soft tokens, so only the
  // gap at index 7 can refuse it. The other two cases fail on the count: 24 against 25 and 0
  // against 3.
  const Case cases[] = {
      {"split run", &short_clip, {2, 256000, 7, 8, 9, 258881, 258881, 10, 258881, 258883},
       "model: gemma4 audio: audio-token positions are not contiguous (got [5, 6, 8])"},
      {"one short", &one_second, twenty_four,
       "model: gemma4 audio: 24 audio-token (258881) positions in prompt != 25 audio soft tokens (encoder output) — "
       "scatter would misalign"},
      {"none at all", &short_clip, {2, 3, 4},
       "model: gemma4 audio: 0 audio-token (258881) positions in prompt != 3 audio soft tokens (encoder output) — "
       "scatter would misalign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_audio_inputs_embeds(m.text, m.parts.encoder, m.parts.embedder, c.clip->first, c.clip->second,
                                           258881, c.prompt, kCpu);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().display(), c.error);
  }
  // Another soft-token id from the configuration is the one counted.
  auto other = build_audio_inputs_embeds(m.text, m.parts.encoder, m.parts.embedder, short_clip.first, short_clip.second,
                                         1234, std::vector<uint32_t>{2, 256000, 1234, 1234, 1234, 258883}, kCpu);
  ASSERT_TRUE(other.ok()) << other.error().display();
  EXPECT_EQ(host_i32(other->second), (std::vector<int32_t>{2, 256000, 0, 0, 0, 258883}));
}

TEST(Gemma4AudioPrompt, WaveformChunks) {
  struct Case {
    size_t samples;
    uint64_t per_token;
    uint64_t frames;
  };
  // The frame count is the sample count divided by the chunk size, rounded up: 16001 / 640 gives
  // 26 and 639 / 640 gives 1. A chunk size of 0 acts as 1, so five samples make five frames, and
  // an empty signal makes none.
  const Case cases[] = {{16000, 640, 25}, {16001, 640, 26}, {0, 640, 0}, {5, 0, 5}, {5, 1, 5}, {639, 640, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto signal = test_signal("noise", c.samples);
    const WaveformFrames frames = extract_waveform_frames(signal, c.per_token);
    EXPECT_EQ(frames.n_frames, c.frames);
    const uint64_t chunk = std::max<uint64_t>(c.per_token, 1);
    ASSERT_EQ(frames.samples.size(), c.frames * chunk);
    // The samples pass through unchanged and in order; only the tail of the last chunk is filled
    // with zeros.
    EXPECT_EQ(std::vector<float>(frames.samples.begin(), frames.samples.begin() + c.samples), signal);
    for (size_t i = c.samples; i < frames.samples.size(); ++i) EXPECT_EQ(frames.samples[i], 0.0f);
  }
  // 16,001 samples: the last chunk holds one sample and 639 zeros.
  EXPECT_EQ(extract_waveform_frames(test_signal("noise", 16001), 640).samples.size() - 16001, 639u);
}

TEST(Gemma4AudioPrompt, UnifiedChunksIntoThePrompt) {
  testkit::TempDir dir;
  testkit::write_model_folder(dir.path(), recipe_with(true));
  const Gemma4Text text = load_from_path(dir.path()).value();
  const auto config = UnifiedAudioConfig::from_config_json(read_model_config(dir.path(), "gemma4_unified").value());
  const UnifiedAudioEmbedder embedder = load_unified_audio_embedder(dir.path(), config).value();
  // 401 samples are ten full chunks of 40 and one sample more, so the eleventh chunk is mostly
  // padding.
  const WaveformFrames frames = extract_waveform_frames(test_signal("sine", 401), config.audio_samples_per_token);
  ASSERT_EQ(frames.n_frames, 11u);  // 40 samples a chunk
  const std::vector<uint32_t> prompt = audio_prompt_ids(std::vector<uint32_t>{2, 50}, 11, config.audio_token_id);

  auto built = build_unified_audio_inputs_embeds(text, embedder, frames.samples, frames.n_frames, 258881, prompt, kCpu);
  ASSERT_TRUE(built.ok()) << built.error().display();
  EXPECT_EQ(built->first.shape(), (std::vector<int32_t>{1, 15, 32}));
  const auto ids = host_i32(built->second);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 256000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 258883, 50}));
  const auto chunks = embedder.forward(frames.samples, frames.n_frames, kCpu).value();
  const auto want = host_floats(chunks.astype(mlx::Dtype::Bf16, kCpu).value());
  const auto rows = host_floats(built->first);
  // Placeholders stand at 2 to 12, so the eleven embedded chunks fill rows 2 up to, but not
  // including, 13.
  EXPECT_EQ(std::vector<float>(rows.begin() + 2 * 32, rows.begin() + 13 * 32), want);

  // The count is checked before any work: chunks that could not even be embedded are not looked at.
  std::vector<uint32_t> short_prompt = prompt;
  // Drops the first placeholder, leaving ten for a declared count of eleven. The samples passed
  // next are empty, so an embedding attempt could not produce the expected count message.
  short_prompt.erase(short_prompt.begin() + 2);
  auto refused = build_unified_audio_inputs_embeds(text, embedder, {}, 11, 258881, short_prompt, kCpu);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "model: gemma4_unified audio: 10 audio-token (258881) positions in prompt != 11 audio soft tokens — "
            "scatter would misalign");
  std::vector<uint32_t> split = prompt;
  // Trades a placeholder for the end marker at index 13. The count stays eleven, which gets past
  // the count check and leaves the gap at 5 as the reason for refusal.
  std::swap(split[5], split[13]);
  auto apart = build_unified_audio_inputs_embeds(text, embedder, frames.samples, frames.n_frames, 258881, split, kCpu);
  ASSERT_FALSE(apart.ok());
  EXPECT_EQ(apart.error().display(),
            "model: gemma4_unified audio: audio-token positions are not contiguous (got [2, 3, 4, 6, 7, 8, 9, 10, 11, "
            "12, 13])");
  // Chunks of another width than the embedder's fail in the runtime.
  auto wrong = embedder.forward(std::vector<float>(30, 0.0f), 1, kCpu);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Mlx);
}

}  // namespace
}  // namespace tessel::models::gemma4::audio
