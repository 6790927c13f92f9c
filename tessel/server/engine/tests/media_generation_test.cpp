// Requests with images and audio through generators built from tiny multimodal folders: the
// answers, the refusals, and the reuse of a Qwen3-VL image's encoding.

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "engine_fixtures.h"
#include "media_fixtures.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server::engine {
namespace {

using namespace testing;

// One model folder with the generator built from it. Members are destroyed in reverse order, so
// the generator's reference is released before the cache's and before the temporary folder goes;
// keep dir declared first.
struct Loaded {
  testkit::TempDir dir{"tessel-engine-media-gen"};
  // Held here as well as in the load settings, so that a test can count the entries the generator
  // has stored.
  std::shared_ptr<models::multimodal_cache::MultimodalCache> cache =
      std::make_shared<models::multimodal_cache::MultimodalCache>(1 << 24);
  std::shared_ptr<ArchGenerator> generator;

  explicit Loaded(const testkit::ModelFolderRecipe& recipe, bool qwen_preprocessor = false) {
    testkit::write_model_folder(dir.path(), recipe);
    testkit::write_tokenizer_files(dir.path(), 320);
    // Must be written before the generator is built. It states patch size 4 to suit the tiny
    // tower, where the fallback settings would use 16.
    if (qwen_preprocessor) write_qwen3_vl_preprocessor(dir.path());
    ModelLoadConfig load;
    load.device = mlx::Device::Cpu;
    load.mm_cache = cache;
    generator = ArchGenerator::from_snapshot_with_id(dir.path(), "tiny", load, std::make_shared<std::mutex>()).value();
  }

  // Sends one request and collects its whole stream, so a refusal arrives in the result's error
  // and not as a failed call. Three tokens at most keep each run short.
  Drained ask(std::vector<std::string> images, std::vector<std::string> clips, std::vector<uint32_t> prompt) const {
    GenerationRequest request;
    request.model_id = "tiny";
    request.prompt_ids = std::move(prompt);
    request.max_tokens = 3;
    request.images = std::move(images);
    request.audio_clips = std::move(clips);
    auto stream = generator->generate(std::move(request));
    return drain(stream);
  }
};

std::string wav_clip() {
  const auto wav = audio::test_support::pcm16_wav(audio::test_support::gliding_tone(8000, 16000), 16000, 1);
  return "data:audio/wav;base64," + common::base64_encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
}

// An answer needs no error, no timeout and a last token marked final. The emptiness check has to
// come before back(), which is undefined on an empty vector.
bool answered(const Drained& out) {
  return !out.error && !out.timed_out && !out.tokens.empty() && out.tokens.back().is_final;
}

TEST(MediaGeneration, ImagesAndAudioAreAnswered) {
  // Contains 105, 2364, 107, the sequence the splice test uses as its marker, with one more token
  // between it and the closing 106.
  const std::vector<uint32_t> gemma_prompt = {2, 105, 2364, 107, 40, 106};
  const Loaded gemma4(gemma4_media_recipe(true, true));
  auto image = gemma4.ask({png_data_uri(24, 16)}, {}, gemma_prompt);
  EXPECT_TRUE(answered(image)) << image.error.value_or("");
  auto clip = gemma4.ask({}, {wav_clip()}, gemma_prompt);
  EXPECT_TRUE(answered(clip)) << clip.error.value_or("");

  const Loaded gemma3(gemma3_media_recipe());
  auto gemma3_image = gemma3.ask({png_data_uri(24, 16)}, {}, gemma_prompt);
  EXPECT_TRUE(answered(gemma3_image)) << gemma3_image.error.value_or("");
}

TEST(MediaGeneration, ARepeatedQwen3VlImageIsEncodedOnce) {
  const Loaded qwen(qwen3_vl_media_recipe(), true);
  const std::vector<uint32_t> prompt = {151644, 872, 198, 40, 151645};
  // Started after the model is loaded and kept across both requests, so the counts below are
  // totals for the pair.
  common::LogCapture logs;
  auto first = qwen.ask({png_data_uri(32, 24)}, {}, prompt);
  ASSERT_TRUE(answered(first)) << first.error.value_or("");
  // The picture is built again from the same dimensions, so the reuse rests on equal content and
  // not on a shared string.
  auto second = qwen.ask({png_data_uri(32, 24)}, {}, prompt);
  ASSERT_TRUE(answered(second)) << second.error.value_or("");
  // Two prompts are built but the vision tower runs once: the second request takes its embeddings
  // from the single cache entry.
  EXPECT_EQ(logs.find("qwen3_vl_moe vision: forward").size(), 1u);
  EXPECT_EQ(qwen.cache->entry_count(), 1u);
  const auto built = logs.find("built Qwen3-VL image prompt");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(*built[0].field("aug_len"), *built[1].field("aug_len"));
  EXPECT_EQ(first.text(), second.text()) << "the same prompt and embeddings answer alike";
}

TEST(MediaGeneration, Refusals) {
  const Loaded text_only(gemma4_media_recipe(false, false));
  const Loaded gemma4(gemma4_media_recipe(true, true));
  const Loaded qwen(qwen3_vl_media_recipe(), true);
  const std::vector<uint32_t> prompt = {2, 40};
  struct Case {
    const char* name;
    // A reference, so the cases share the three generators above. Those have to outlive the table,
    // and each one goes on serving requests after it has refused some.
    const Loaded& model;
    std::vector<std::string> images, clips;
    std::string error;
  };
  const std::string picture = png_data_uri(16, 16);
  const auto png = testkit::pattern_png(16, 16);
  // Forty bytes cover the 8-byte PNG signature, the 25-byte header chunk and 7 bytes of what
  // follows. The data still looks like a PNG with known dimensions, but its pixels can't be
  // decoded.
  const std::string truncated_png =
      "data:image/png;base64," + common::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), 40));
  const std::string gif = "data:image/gif;base64," + common::base64_encode("GIF89a\x01\x00\x01\x00\x80\x00\x00");
  // Each error is searched for as a fragment, so entries ending in a colon leave the decoder's own
  // reason open. Pictures are numbered from 0, which makes the unreadable second one "image 1".
  // The text @@@@ has a valid base64 length and fails on its characters, while AAAAAAAA decodes to
  // six zero bytes, with no WAV header.
  const std::vector<Case> cases = {
      {"image to a text-only model", text_only, {picture}, {}, "this model does not accept image input (no vision tower)"},
      {"audio to a text-only model", text_only, {}, {wav_clip()}, "this model does not accept audio input (no audio tower)"},
      {"audio to a model without audio", qwen, {}, {wav_clip()}, "this model does not accept audio input (no audio tower)"},
      {"two clips", gemma4, {}, {wav_clip(), wav_clip()},
       "audio input currently serves exactly one audio clip per request (got 2)"},
      {"image and audio", gemma4, {picture}, {wav_clip()},
       "combined image + audio input in one request is not supported; send them in separate turns"},
      {"two images to Qwen3-VL", qwen, {picture, picture}, {},
       "Qwen3-VL image path currently serves exactly one image per request (got 2)"},
      {"a file path", gemma4, {"/etc/hostname"}, {}, "file paths are not read"},
      // Pictures and clips that only the run reads: named by their place, with the reason.
      {"a truncated PNG", gemma4, {truncated_png}, {}, "image 0 preprocess failed: "},
      {"a GIF to Qwen3-VL", qwen, {gif}, {}, "image 0: Qwen3-VL image preprocess failed: "},
      {"malformed base64 to Qwen3-VL", qwen, {"data:image/png;base64,@@@@"}, {}, "image 0: image load failed: "},
      {"a second picture that cannot be read", gemma4, {picture, "data:image/png;base64,"}, {}, "image 1: "},
      {"a clip that is no sound", gemma4, {}, {"data:audio/wav;base64,AAAAAAAA"}, "input_audio decode failed: "},
  };
  for (const auto& c : cases) {
    auto out = c.model.ask(c.images, c.clips, prompt);
    // Stops before the next line dereferences the error, and names the case that was wrongly
    // accepted.
    ASSERT_TRUE(out.error.has_value()) << c.name;
    EXPECT_NE(out.error->find(c.error), std::string::npos) << c.name << ": " << *out.error;
    EXPECT_EQ(out.error_kind, Error::Kind::InvalidInput) << c.name << ": the client's mistake, answered 400";
    // A refusal must come before any output: a client never gets part of an answer followed by an
    // input error.
    EXPECT_TRUE(out.tokens.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tessel::server::engine
