// Gemma 3 and Gemma 4 image and audio prompts through tiny random-weight models: where the
// placeholder blocks go, how many placeholders each input gets, and the errors of each step.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.h"
#include "common/log.h"
#include "media_fixtures.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/server/engine/media_prompt.h"
#include "testkit/temp_dir.h"

namespace tessel::server::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = models::arch::Architecture::Kind;

// These must equal the ids the prompt builders splice in for the fixture models. The tests find
// blocks by counting runs of them, so a wrong value here shows up as an empty run list, not as a
// wrong length.
constexpr uint32_t kGemma4Placeholder = 258880;
constexpr uint32_t kGemma3Placeholder = 262144;
constexpr uint32_t kAudioToken = 258881;

// A loaded tiny model with the bundles of its folder.
struct MediaModel {
  // Declared first, so the folder is there before the loads and, as members are destroyed in
  // reverse order, goes away after the model and the bundles read from it.
  testkit::TempDir dir{"tessel-engine-media"};
  std::optional<models::arch::Architecture> arch;
  std::optional<VisionBundle> vision;
  std::optional<AudioBundle> audio;

  // The folder has to be written before the loads below, which read it back from disk. What the
  // recipe leaves out decides which of the two bundles a test may use.
  MediaModel(const testkit::ModelFolderRecipe& recipe, Kind kind) {
    testkit::write_model_folder(dir.path(), recipe);
    // The unified variant's text decoder is the plain Gemma 4 one.
    if (kind == Kind::Gemma4) {
      arch.emplace(models::gemma4::load_from_path(dir.path()).value());
    } else {
      arch.emplace(models::arch::load_model(dir.path(), false, std::nullopt).value());
    }
    vision = load_vision_bundle(dir.path(), kind, "tiny");
    audio = load_audio_bundle(dir.path(), kind, "tiny");
  }

  // Needs a recipe with a vision part, because the bundle is dereferenced without a check.
  Result<MediaPrompt> images(const std::vector<std::string>& refs, const std::vector<uint32_t>& prompt) const {
    return build_gemma_image_prompt(*arch, *vision, refs, prompt, ImagePromptSettings{});
  }
  // Needs a recipe with an audio part, as `images` needs one with vision. `text` is either bare
  // base64 or a data URI.
  Result<MediaPrompt> clip(const std::string& text, const std::vector<uint32_t>& prompt) const {
    return build_gemma_audio_prompt(*arch, *audio, text, prompt, false);
  }
};

// The user-turn marker ends at index 3 (105, 2364, 107), so an image block is expected from index
// 4 on. An audio block goes in at index 1 instead, which makes the two rules tell apart on one
// prompt.
const std::vector<uint32_t> kPrompt = {2, 105, 2364, 107, 40, 41, 106};

// The runs of `id` in the prompt, in order.
std::vector<size_t> runs_of(const std::vector<uint32_t>& ids, uint32_t id) {
  std::vector<size_t> runs;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != id) continue;
    // A run opens at index 0 or where the previous id differs, so `runs.back()` exists before it
    // is incremented. Looking for 9 in {5, 9, 9, 5, 9} pushes 0 at index 1, counts to 2, and
    // pushes again at index 4: {2, 1}.
    if (i == 0 || ids[i - 1] != id) runs.push_back(0);
    ++runs.back();
  }
  return runs;
}

// Gives one count per matching event, in the order logged, so index i belongs to the i-th
// preprocessed image. An event without the field would be dereferenced empty; use it with messages
// that carry `num_soft_tokens`.
std::vector<uint64_t> soft_tokens_logged(const common::LogCapture& logs, const char* message) {
  std::vector<uint64_t> out;
  for (const auto& event : logs.find(message)) out.push_back(std::stoull(*event.field("num_soft_tokens")));
  return out;
}

// Writes one channel. The view reads the bytes of `wav` in place, which is fine because `wav`
// lives until the encoded copy is returned.
std::string wav_base64(const std::vector<float>& samples, uint32_t rate) {
  const auto wav = audio::test_support::pcm16_wav(samples, rate, 1);
  return common::base64_encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
}

// The block lengths come from the log and not from constants, so the test pins the layout and the
// agreement of log and prompt, not the resize arithmetic.
TEST(GemmaImagePrompt, Gemma4ImagesGetBlocksOfTheirSoftTokensAfterTheUserTurn) {
  const MediaModel m(gemma4_media_recipe(true, false), Kind::Gemma4);
  common::LogCapture logs;
  auto built = m.images({png_data_uri(24, 32), png_data_uri(32, 32)}, kPrompt);
  ASSERT_TRUE(built.ok()) << built.error().display();
  const auto counts = soft_tokens_logged(logs, "Gemma4 image preprocessed");
  ASSERT_EQ(counts.size(), 2u);
  // Two different lengths make the order of the blocks visible: with equal counts a prompt with
  // the images swapped would pass.
  EXPECT_NE(counts[0], counts[1]);
  EXPECT_EQ(runs_of(built->prompt, kGemma4Placeholder), (std::vector<size_t>{counts[0], counts[1]}));
  // [begin, n0, end, begin, n1, end] right after the marker.
  std::vector<uint32_t> expected(kPrompt.begin(), kPrompt.begin() + 4);
  // Each image adds its count plus two framing ids, so the final length is 7 + (n0 + 2) + (n1 +
  // 2).
  for (const uint64_t n : counts) {
    expected.push_back(255999);
    expected.insert(expected.end(), n, kGemma4Placeholder);
    expected.push_back(258882);
  }
  expected.insert(expected.end(), kPrompt.begin() + 4, kPrompt.end());
  EXPECT_EQ(built->prompt, expected);
  const auto summary = logs.find("built Gemma4 image prompt");
  ASSERT_EQ(summary.size(), 1u);
  // This total leaves out the begin and end ids, while `aug_len` below includes them and the text:
  // for two images they differ by 4 + 7 = 11.
  EXPECT_EQ(*summary[0].field("soft_tokens"), std::to_string(counts[0] + counts[1]));
  EXPECT_EQ(*summary[0].field("aug_len"), std::to_string(expected.size()));
  // One batch, one position per id of the spliced prompt, 32 values each. Embeddings of the prompt
  // before splicing would be too short here.
  EXPECT_EQ(built->embeddings.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(expected.size()), 32}));
}

TEST(GemmaImagePrompt, TheFirstFailingImageStopsTheRest) {
  const MediaModel m(gemma4_media_recipe(true, false), Kind::Gemma4);
  const std::string not_an_image = common::base64_encode("not a picture");
  // `preprocessed` is how many images got through before the failing one, which equals the index
  // named in the error.
  struct Case {
    std::vector<std::string> images;
    const char* error;
    size_t preprocessed;
  };
  // In the first case a good picture follows the bad one, and still one event is logged, which
  // shows that the loop stops and does not skip. The second case puts its path after the failing
  // image, so it is never the one reported. The third separates a source that cannot be loaded
  // from bytes that cannot be decoded.
  for (const auto& c : {Case{{png_data_uri(16, 16), not_an_image, png_data_uri(16, 16)}, "image 1 preprocess failed: ", 1},
                        Case{{not_an_image, "/etc/passwd"}, "image 0 preprocess failed: ", 0},
                        Case{{png_data_uri(16, 16), "http://127.0.0.1:9/x.png", not_an_image},
                             "image 1: image load failed: ", 1}}) {
    common::LogCapture logs;
    auto built = m.images(c.images, kPrompt);
    ASSERT_FALSE(built.ok());
    // `rfind(prefix, 0) == 0` is a starts-with test. The rest of the message comes from a lower
    // layer and is left open.
    EXPECT_EQ(std::string(built.error().text()).rfind(c.error, 0), 0u) << built.error().text();
    EXPECT_EQ(built.error().kind(), Error::Kind::InvalidInput) << "the client's picture, answered 400";
    EXPECT_EQ(logs.find("Gemma4 image preprocessed").size(), c.preprocessed);
    EXPECT_TRUE(logs.find("built Gemma4 image prompt").empty());
  }
}

TEST(GemmaImagePrompt, UnifiedImagesCountTheirModelPatches) {
  const MediaModel m(gemma4_media_recipe(true, false, true), Kind::Gemma4);
  // Without this check a recipe that loaded the ordinary vision bundle would fail later with a
  // less clear message about a missing log event.
  ASSERT_TRUE(m.vision && std::holds_alternative<Gemma4UnifiedVision>(*m.vision));
  common::LogCapture logs;
  auto built = m.images({png_data_uri(40, 24)}, {2, 40});
  ASSERT_TRUE(built.ok()) << built.error().display();
  const auto events = logs.find("Gemma4-unified image preprocessed");
  ASSERT_EQ(events.size(), 1u);
  // The size is read back from the log because preprocessing may resize the picture; the 40 by 24
  // given above need not be the size that is cut into patches.
  const uint64_t width = std::stoull(*events[0].field("width")), height = std::stoull(*events[0].field("height"));
  // One soft token covers a square of 8 by 8 pixels, so a preprocessed size of 40 by 24 would give
  // 5 * 3 = 15.
  const uint64_t k = 4 * 2;  // model_patch_size
  EXPECT_EQ(std::stoull(*events[0].field("num_soft_tokens")), (width / k) * (height / k));
  EXPECT_EQ(runs_of(built->prompt, kGemma4Placeholder), (std::vector<size_t>{(width / k) * (height / k)}));
  EXPECT_EQ(built->prompt[1], 255999u) << "no marker: after the first token";
}

TEST(GemmaImagePrompt, Gemma3StretchesEveryImageToItsSquare) {
  const MediaModel m(gemma3_media_recipe(), Kind::Gemma3);
  // One tall and one wide shape, neither of them square: both must end at 16 by 16 with the same 4
  // placeholders, so the count does not depend on the picture's size.
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{10, 30}, {64, 8}}) {
    common::LogCapture logs;
    auto built = m.images({png_data_uri(w, h)}, kPrompt);
    ASSERT_TRUE(built.ok()) << built.error().display();
    const auto events = logs.find("Gemma3 image preprocessed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("width"), "16");
    EXPECT_EQ(*events[0].field("height"), "16");
    EXPECT_EQ(runs_of(built->prompt, kGemma3Placeholder), (std::vector<size_t>{4}));
    // The block fills indexes 4 to 9: begin at 4, four placeholders at 5 to 8, end at 9.
    EXPECT_EQ(built->prompt[4], 255999u);
    EXPECT_EQ(built->prompt[9], 256000u);
  }
  auto broken = m.images({common::base64_encode("not a picture")}, kPrompt);
  ASSERT_FALSE(broken.ok());
  // The nested prefixes show the error passing through each layer with its context kept: the
  // image's index first, then the model, then the decoder.
  EXPECT_EQ(std::string(broken.error().text()).rfind("image 0 preprocess failed: model: gemma3: image decode failed: ", 0),
            0u)
      << broken.error().text();
}

// What a request's pictures add to its prompt is counted before it queues: the count must be
// exactly what the run splices in, for every Gemma family.
TEST(ImagePromptTokens, TheCountIsWhatTheRunSplicesIn) {
  struct Case {
    const char* name;
    testkit::ModelFolderRecipe recipe;
    Kind kind;
  };
  for (const auto& c : {Case{"gemma4", gemma4_media_recipe(true, false), Kind::Gemma4},
                        Case{"gemma4 unified", gemma4_media_recipe(true, false, true), Kind::Gemma4},
                        Case{"gemma3", gemma3_media_recipe(), Kind::Gemma3}}) {
    SCOPED_TRACE(c.name);
    const MediaModel m(c.recipe, c.kind);
    ASSERT_TRUE(m.vision);
    const std::vector<std::string> images = {png_data_uri(24, 32), png_data_uri(40, 24), png_data_uri(16, 16)};
    // Counting takes the vision bundle and the pictures but no text model or prompt, which is what
    // lets it happen ahead of the run.
    auto counted = image_prompt_tokens(*m.vision, images, std::nullopt);
    ASSERT_TRUE(counted.ok()) << counted.error();
    auto built = m.images(images, kPrompt);
    ASSERT_TRUE(built.ok()) << built.error().display();
    // Three images bring at least 3 * 2 framing ids; a count above 6 shows that soft tokens are in
    // it too.
    EXPECT_GT(*counted, 3u * 2u);
    // The difference in length covers placeholders and framing ids together, so a count that
    // forgot the begin and end ids would be 6 short.
    EXPECT_EQ(*counted, built->prompt.size() - kPrompt.size());
    auto none = image_prompt_tokens(*m.vision, {}, std::nullopt);
    ASSERT_TRUE(none.ok());
    // No pictures is a valid request that adds nothing, not an error.
    EXPECT_EQ(*none, 0u);
  }
}

TEST(ImagePromptTokens, APictureTheModelCannotTakeIsNamed) {
  const MediaModel m(gemma4_media_recipe(true, false), Kind::Gemma4);
  const std::string good = png_data_uri(16, 16);
  std::string truncated = good.substr(0, good.size() / 2);
  truncated.resize(truncated.size() - truncated.size() % 4);
  struct Case {
    std::vector<std::string> images;
    const char* error;
  };
  // The index is zero-based and counts the good pictures before the bad one. Where the cases pin
  // just the index, the decoder's own wording may change freely; the undecodable base64 must also
  // be reported as a load failure.
  for (const auto& c : {Case{{good, common::base64_encode("GIF89a\x01\x00")}, "image 1: "},
                        Case{{good, good, truncated}, "image 2: "},
                        Case{{"data:image/png;base64,@@@@"}, "image 0: image load failed: "},
                        Case{{common::base64_encode("")}, "image 0: "}}) {
    auto counted = image_prompt_tokens(*m.vision, c.images, std::nullopt);
    ASSERT_FALSE(counted.ok()) << c.error;
    EXPECT_EQ(counted.error().rfind(c.error, 0), 0u) << counted.error();
  }
}

TEST(GemmaAudioPrompt, AClipBecomesOneBlockAfterTheFirstToken) {
  const MediaModel m(gemma4_media_recipe(false, true), Kind::Gemma4);
  // One second of sound: 8000 samples at 8 kHz, which become 16000 samples after resampling.
  const std::string payload = wav_base64(audio::test_support::gliding_tone(8000, 8000), 8000);
  common::LogCapture logs;
  auto bare = m.clip(payload, kPrompt);
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  auto uri = m.clip("data:audio/wav;base64," + payload, kPrompt);
  ASSERT_TRUE(uri.ok()) << uri.error().display();
  // A bare payload and the same payload in a data URI must give the same ids and, bit for bit, the
  // same embeddings.
  EXPECT_EQ(bare->prompt, uri->prompt);
  EXPECT_EQ(bare->embeddings.to_bytes().value(), uri->embeddings.to_bytes().value());

  const auto events = logs.find("Gemma4 audio preprocessed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].field("sample_rate"), "8000");
  EXPECT_EQ(*events[0].field("samples"), "16000") << "resampled to 16 kHz";
  const uint64_t frames = std::stoull(*events[0].field("mel_frames"));
  // The expected count is derived from the logged frames with the function under test elsewhere,
  // so this test checks that log, function and prompt agree. The function's own values are pinned
  // in the next test.
  const uint64_t n = audio_soft_tokens(frames);
  EXPECT_EQ(*events[0].field("audio_soft_tokens"), std::to_string(n));
  // The block follows the first token even though the prompt has a user-turn marker.
  std::vector<uint32_t> expected = {2, 256000};
  expected.insert(expected.end(), n, kAudioToken);
  expected.push_back(258883);
  expected.insert(expected.end(), kPrompt.begin() + 1, kPrompt.end());
  EXPECT_EQ(bare->prompt, expected);
}

TEST(GemmaAudioPrompt, SoftTokensAndFailures) {
  // Four frames make a token and a remainder makes one more: 8 frames give 2, 9 give 3.
  for (const auto& [frames, tokens] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}}) {
    EXPECT_EQ(audio_soft_tokens(frames), tokens) << frames;
  }
  const MediaModel m(gemma4_media_recipe(false, true), Kind::Gemma4);
  struct Case {
    std::string clip;
    const char* error;
  };
  // Each clip gets one step further or less far than the others: the first decodes but is too
  // short for a frame (10 samples at 16 kHz), the second stops at base64, the third is good base64
  // that is not a wave file.
  const std::vector<Case> cases = {
      {wav_base64(std::vector<float>(10, 0.1f), 16000), "input_audio produced zero mel frames (clip too short)"},
      {"data:audio/wav;base64,@@@", "input_audio base64 decode failed: "},
      {common::base64_encode("RIFF but not really a wave file"), "input_audio decode failed: "},
  };
  for (const auto& c : cases) {
    auto built = m.clip(c.clip, kPrompt);
    ASSERT_FALSE(built.ok()) << c.error;
    EXPECT_EQ(std::string(built.error().text()).rfind(c.error, 0), 0u) << built.error().text();
  }
}

TEST(GemmaAudioPrompt, TheUnifiedVariantCutsTheWaveform) {
  const MediaModel m(gemma4_media_recipe(false, true, true), Kind::Gemma4);
  ASSERT_TRUE(m.audio && std::holds_alternative<Gemma4UnifiedAudio>(*m.audio));
  // 100 samples at 16 kHz in chunks of 40: three soft tokens.
  auto built = m.clip(wav_base64(std::vector<float>(100, 0.2f), 16000), {2, 40});
  ASSERT_TRUE(built.ok()) << built.error().display();
  // The chunks hold 40, 40 and 20 samples; the short last one still gets its own placeholder, so
  // the count rounds up.
  EXPECT_EQ(built->prompt, (std::vector<uint32_t>{2, 256000, kAudioToken, kAudioToken, kAudioToken, 258883, 40}));
}

}  // namespace
}  // namespace tessel::server::engine
