/*
 * Turns the pictures or the audio clip of a request into model input for the Gemma families. Each
 * item is decoded and prepared, its soft tokens are counted, and a block of that many placeholders
 * between a begin and an end marker is spliced into the prompt ids. The result pairs the new
 * prompt with the two arrays returned by the model's embedding builder. The two build functions
 * pick the path from the type held in the bundle variant. The number of placeholders has to match
 * what the encoder yields, so the counts are taken from the prepared input and not from the
 * request.
 */
#include "tessel/server/engine/media_prompt.h"

#include <cstring>
#include <functional>
#include <type_traits>

#include "common/log.h"
#include "tessel/audio/resample.h"
#include "tessel/audio/wav.h"
#include "tessel/models/gemma3/vision/prompt_embeds.h"
#include "tessel/models/gemma4/vision/prompt_embeds.h"
#include "tessel/models/gemma4_audio/config.h"
#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/image_io/image_io.h"

namespace tessel::server::engine {
namespace {

// Pictures and audio log under separate targets, so either can be filtered on its own.
constexpr const char* kImageTarget = "tessel_server::engine::image";
constexpr const char* kAudioTarget = "tessel_server::engine::audio";

using common::LogField;
using common::LogLevel;
using models::gemma4::Gemma4Text;
namespace g4 = models::gemma4;

constexpr PlaceholderIds kGemma4ImageIds{g4::vision::kImageBeginId, g4::vision::kImageSoftTokenId,
                                         g4::vision::kImageEndId};
constexpr PlaceholderIds kGemma3ImageIds{models::gemma3::vision::kImageBeginId,
                                         models::gemma3::vision::kImageSoftTokenId,
                                         models::gemma3::vision::kImageEndId};

mlx::Device device_of(bool use_gpu) { return use_gpu ? mlx::Device::Gpu : mlx::Device::Cpu; }

template <class Text>
Result<const Text*> text_model(const models::arch::Architecture& arch, const char* family) {
  // model_if gives null when the architecture holds another text model, for example a Gemma 3 one
  // beside a Gemma 4 bundle. That is a mismatch on the server's side, hence Error::other and not
  // invalid_input. The pointer is borrowed, so arch must outlive its use.
  const Text* text = arch.model_if<Text>();
  if (text == nullptr) {
    return common::fail(Error::other(std::string("this model's encoders need a ") + family + " text model"));
  }
  return text;
}

// A picture the run cannot read or prepare is the client's, however late it shows: named by its
// place in the request, with the reason.
Error preprocess_failed(size_t index, const Error& cause) {
  // The index counts from 0, as in image_prompt_tokens: the second picture reads "image 1
  // preprocess failed: " and then the cause.
  return Error::invalid_input("image " + std::to_string(index) + " preprocess failed: " + cause.display());
}

void log_preprocessed(const char* message, size_t index, uint64_t width, uint64_t height, uint64_t soft_tokens) {
  common::log(LogLevel::Info, kImageTarget, message,
              {LogField::number("image_idx", index), LogField::number("width", width),
               LogField::number("height", height), LogField::number("num_soft_tokens", soft_tokens)});
}

// The blocks of the images spliced after the user-turn marker, logged under `message`.
std::vector<uint32_t> splice_images(std::span<const uint32_t> prompt_ids, std::span<const uint64_t> counts,
                                    const PlaceholderIds& ids, const char* message) {
  // One block per picture, in request order. Two pictures of 256 soft tokens give two blocks of
  // 258 ids, while soft_tokens comes to 512 because the markers are not counted.
  std::vector<std::vector<uint32_t>> blocks;
  uint64_t soft_tokens = 0;
  for (const uint64_t n : counts) {
    blocks.push_back(placeholder_block(ids, n));
    soft_tokens += n;
  }
  std::vector<uint32_t> prompt = splice_image_block(prompt_ids, blocks, kGemmaUserTurnMarker);
  // The placeholders are counted again in the finished prompt, so the log shows side by side how
  // many were meant and how many are there.
  common::log(LogLevel::Info, kImageTarget, message,
              {LogField::number("images", counts.size()), LogField::number("soft_tokens", soft_tokens),
               LogField::number("image_tokens_in_prompt", count_id(prompt, ids.placeholder)),
               LogField::number("aug_len", prompt.size())});
  return prompt;
}

// A failed build passes its error on unchanged and the prompt is dropped with it. On success both
// arrays are moved out of the pair into the result.
Result<MediaPrompt> finish(std::vector<uint32_t> prompt, Result<std::pair<mlx::Array, mlx::Array>> embeds) {
  if (!embeds.ok()) return common::fail(std::move(embeds).error());
  auto [embeddings, ids] = std::move(embeds).value();
  return MediaPrompt{std::move(prompt), std::move(embeddings), std::move(ids)};
}

// Both Gemma 4 paths: the processor under the request's budget; the unified path counts its
// soft tokens by the embedder's model patch.
Result<MediaPrompt> gemma4_images(const models::arch::Architecture& arch, const g4::Gemma4ImageProcessor& bundled,
                                  const g4::vision::UnifiedVisionEmbedder* unified,
                                  const std::function<Result<std::pair<mlx::Array, mlx::Array>>(
                                      const Gemma4Text&, std::span<const g4::vision::ImageInput>,
                                      std::span<const uint32_t>)>& build,
                                  std::span<const std::string> images, std::span<const uint32_t> prompt_ids,
                                  const ImagePromptSettings& settings) {
  // Checked before the loop, so that a wrong text model is reported without decoding a single
  // picture.
  const Gemma4Text* text = TRY(text_model<Gemma4Text>(arch, "Gemma 4"));
  // The bundle is shared and const, so the request's token limit goes into a processor of its own.
  // image_prompt_tokens resolves it the same way; the two must stay alike, or the count made
  // before queueing would differ from the run's.
  const g4::Gemma4ImageProcessor processor = resolve_gemma4_processor(bundled, settings.image_max_tokens);
  // Both lists grow once per turn of the loop, so entry i of each describes picture i. The blocks
  // are made from one and the embeddings from the other.
  std::vector<g4::vision::ImageInput> prepared;
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::vector<uint8_t> bytes = TRY(load_request_image(images, i));
    auto image = processor.preprocess(bytes);
    if (!image.ok()) return common::fail(preprocess_failed(i, image.error()));
    auto [pixels, soft_tokens] = std::move(image).value();
    // A non-null embedder marks the unified path and replaces the processor's count. With k = 48,
    // a prepared picture of 960 by 672 gives 20 * 14 = 280 soft tokens. The division relies on
    // load_gemma4 having run check_buildable on these settings.
    if (unified != nullptr) {
      const uint64_t k = unified->config.model_patch_size;
      soft_tokens = (pixels.width / k) * (pixels.height / k);
    }
    // Has to come before the pixels are moved into the prepared list, since it reads their size.
    log_preprocessed(unified != nullptr ? "Gemma4-unified image preprocessed" : "Gemma4 image preprocessed", i,
                     pixels.width, pixels.height, soft_tokens);
    counts.push_back(soft_tokens);
    prepared.emplace_back(std::move(pixels), soft_tokens);
  }
  std::vector<uint32_t> prompt = splice_images(
      prompt_ids, counts, kGemma4ImageIds,
      unified != nullptr ? "built Gemma4-unified image prompt" : "built Gemma4 image prompt");
  return finish(std::move(prompt), build(*text, prepared, prompt));
}

// Same steps as gemma4_images, but with the bundle's processor used as it is: the request's
// image_max_tokens has no effect here. The cache and the model signature go straight through to
// the embedding builder.
Result<MediaPrompt> gemma3_images(const models::arch::Architecture& arch, const Gemma3Vision& bundle,
                                  std::span<const std::string> images, std::span<const uint32_t> prompt_ids,
                                  const ImagePromptSettings& settings) {
  const auto* text = TRY(text_model<models::gemma3::Gemma3Text>(arch, "Gemma 3"));
  std::vector<models::gemma3::vision::Gemma3PixelValues> prepared;
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::vector<uint8_t> bytes = TRY(load_request_image(images, i));
    auto image = bundle.processor.prepare(bytes);
    if (!image.ok()) return common::fail(preprocess_failed(i, image.error()));
    // The log line and the count read the prepared picture, so both come before the move that
    // empties it.
    log_preprocessed("Gemma3 image preprocessed", i, image->width, image->height, image->soft_tokens);
    counts.push_back(image->soft_tokens);
    prepared.push_back(std::move(image).value());
  }
  std::vector<uint32_t> prompt = splice_images(prompt_ids, counts, kGemma3ImageIds, "built Gemma3 image prompt");
  return finish(std::move(prompt), models::gemma3::vision::build_inputs_embeds(
                                       text->embed_tokens, text->config.hidden_size, bundle.tower, bundle.projector,
                                       prepared, prompt, device_of(settings.use_gpu), settings.mm_cache,
                                       settings.mm_model_sig));
}

// Puts the audio block right after the first prompt id, or at the start if the prompt is empty.
// With n = 2, the ids [2, 10, 11] become [2, begin, audio, audio, end, 10, 11]. Pictures go
// elsewhere, after the user-turn marker.
std::vector<uint32_t> splice_audio(std::span<const uint32_t> prompt_ids, uint64_t n, uint32_t audio_token_id,
                                   const char* message) {
  const std::vector<uint32_t> block =
      placeholder_block({g4::audio::kAudioBeginId, audio_token_id, g4::audio::kAudioEndId}, n);
  const size_t at = prompt_ids.empty() ? 0 : 1;
  std::vector<uint32_t> prompt(prompt_ids.begin(), prompt_ids.begin() + static_cast<std::ptrdiff_t>(at));
  prompt.insert(prompt.end(), block.begin(), block.end());
  prompt.insert(prompt.end(), prompt_ids.begin() + static_cast<std::ptrdiff_t>(at), prompt_ids.end());
  common::log(LogLevel::Info, kAudioTarget, message,
              {LogField::number("audio_soft_tokens", n),
               LogField::number("audio_tokens_in_prompt", count_id(prompt, audio_token_id)),
               LogField::number("aug_len", prompt.size())});
  return prompt;
}

// Views the floats as raw bytes, four to a value, in the machine's own byte order. The product of
// the shape must equal the number of values.
Result<mlx::Array> f32_array(std::span<const float> values, const std::vector<int32_t>& shape) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
  return mlx::Array::from_bytes(std::span<const uint8_t>(bytes, values.size() * sizeof(float)), shape,
                                mlx::Dtype::F32);
}

// Path with an audio encoder: mel frames are extracted, flattened into one [1, frames, features]
// array and encoded, and the prompt gets one placeholder for every four frames, rounded up.
Result<MediaPrompt> gemma4_audio(const Gemma4Text& text, const Gemma4Audio& bundle, const DecodedClip& clip,
                                 std::span<const uint32_t> prompt_ids, mlx::Device device) {
  auto frames = bundle.extractor.extract(clip.samples_16k);
  // The extractor can report a short clip as an error or as an empty list. Both become the
  // client's mistake; any other extraction error is reported as the server's.
  const bool too_short = !frames.ok() && frames.error().kind == g4::audio::AudioFeatError::Kind::TooShort;
  if (too_short || (frames.ok() && frames->empty())) {
    return common::fail(Error::invalid_input("input_audio produced zero mel frames (clip too short)"));
  }
  if (!frames.ok()) return common::fail(Error::other("input_audio mel extraction failed: " + frames.error().display()));
  const uint64_t count = frames->size();
  // front() needs at least one frame, which the check for an empty list above ensures. The first
  // frame's width stands for all of them: the flat array fits its shape only if every frame is
  // equally wide.
  const uint64_t feature_size = frames->front().size();
  const uint64_t n = audio_soft_tokens(count);
  common::log(LogLevel::Info, kAudioTarget, "Gemma4 audio preprocessed",
              {LogField::number("sample_rate", clip.sample_rate), LogField::number("samples", clip.samples_16k.size()),
               LogField::number("duration_secs", static_cast<double>(clip.samples_16k.size()) / 16000.0),
               LogField::number("mel_frames", count), LogField::number("feature_size", feature_size),
               LogField::number("audio_soft_tokens", n)});
  // Frames are laid end to end, so value j of frame i sits at i * feature_size + j. For example,
  // 100 frames of 128 values make 12800 floats.
  std::vector<float> flat;
  flat.reserve(count * feature_size);
  for (const auto& frame : *frames) flat.insert(flat.end(), frame.begin(), frame.end());
  const auto frames_dim = static_cast<int32_t>(count);
  mlx::Array features = TRY(f32_array(flat, {1, frames_dim, static_cast<int32_t>(feature_size)}));
  // One value per frame, all zero, so the mask treats every frame alike.
  const std::vector<float> zeros(count, 0.0f);
  mlx::Array mask = TRY(f32_array(zeros, {1, frames_dim}));
  std::vector<uint32_t> prompt = splice_audio(prompt_ids, n, bundle.audio_token_id, "built Gemma4 audio prompt");
  return finish(std::move(prompt), g4::audio::build_audio_inputs_embeds(text, bundle.encoder, bundle.embedder, features,
                                                                        mask, bundle.audio_token_id, prompt, device));
}

// Path without an encoder: the waveform is cut into frames of audio_samples_per_token samples, and
// each frame is one soft token. There is no mel step and no reduction by four, so
// audio_soft_tokens is not used here.
Result<MediaPrompt> unified_audio(const Gemma4Text& text, const Gemma4UnifiedAudio& bundle, const DecodedClip& clip,
                                  std::span<const uint32_t> prompt_ids, mlx::Device device) {
  const auto& config = bundle.embedder.config;
  const g4::audio::WaveformFrames frames =
      g4::audio::extract_waveform_frames(clip.samples_16k, config.audio_samples_per_token);
  const uint64_t n = frames.n_frames;
  // Without a frame the block would hold only its two markers, so an empty clip is refused before
  // the prompt is touched.
  if (n == 0) return common::fail(Error::invalid_input("input_audio produced zero audio soft tokens (clip empty)"));
  common::log(LogLevel::Info, kAudioTarget, "Gemma4-unified audio preprocessed (encoder-free)",
              {LogField::number("sample_rate", clip.sample_rate), LogField::number("samples", clip.samples_16k.size()),
               LogField::number("duration_secs", static_cast<double>(clip.samples_16k.size()) / 16000.0),
               LogField::number("audio_embed_dim", config.audio_embed_dim),
               LogField::number("audio_samples_per_token", config.audio_samples_per_token),
               LogField::number("audio_soft_tokens", n)});
  std::vector<uint32_t> prompt =
      splice_audio(prompt_ids, n, config.audio_token_id, "built Gemma4-unified audio prompt");
  return finish(std::move(prompt), g4::audio::build_unified_audio_inputs_embeds(
                                       text, bundle.embedder, frames.samples, n, config.audio_token_id, prompt, device));
}

}  // namespace

// For n = 3 this gives begin, placeholder, placeholder, placeholder, end. The length is always n +
// 2, which is what kBlockMarkers stands for when image_prompt_tokens adds up the request; n = 0
// leaves just the two markers.
std::vector<uint32_t> placeholder_block(const PlaceholderIds& ids, uint64_t n) {
  std::vector<uint32_t> block;
  block.reserve(n + 2);
  block.push_back(ids.begin);
  block.insert(block.end(), n, ids.placeholder);
  block.push_back(ids.end);
  return block;
}

// Picks the path at compile time for each type the variant can hold. The lambdas capture by
// reference, which holds because gemma4_images calls them before it returns.
Result<MediaPrompt> build_gemma_image_prompt(const models::arch::Architecture& arch, const VisionBundle& vision,
                                             std::span<const std::string> images, std::span<const uint32_t> prompt_ids,
                                             const ImagePromptSettings& settings) {
  const mlx::Device device = device_of(settings.use_gpu);
  return std::visit(
      [&](const auto& bundle) -> Result<MediaPrompt> {
        using Bundle = std::decay_t<decltype(bundle)>;
        if constexpr (std::is_same_v<Bundle, Gemma4Vision>) {
          // The null embedder tells gemma4_images to keep the soft-token count that the processor
          // reports.
          return gemma4_images(
              arch, bundle.processor, nullptr,
              [&](const Gemma4Text& text, std::span<const g4::vision::ImageInput> prepared,
                  std::span<const uint32_t> prompt) {
                return g4::vision::build_inputs_embeds(text, bundle.tower, bundle.embedder, prepared, prompt, device,
                                                       settings.mm_cache, settings.mm_model_sig);
              },
              images, prompt_ids, settings);
        } else if constexpr (std::is_same_v<Bundle, Gemma4UnifiedVision>) {
          return gemma4_images(
              arch, bundle.processor, &bundle.embedder,
              [&](const Gemma4Text& text, std::span<const g4::vision::ImageInput> prepared,
                  std::span<const uint32_t> prompt) {
                return g4::vision::build_unified_inputs_embeds(text, bundle.embedder, prepared, prompt, device,
                                                               settings.mm_cache, settings.mm_model_sig);
              },
              images, prompt_ids, settings);
        } else if constexpr (std::is_same_v<Bundle, Gemma3Vision>) {
          return gemma3_images(arch, bundle, images, prompt_ids, settings);
        } else {
          // The visitor must accept every type in the variant, so this branch has to exist.
          // Reaching it means the caller chose the wrong run, which is not the client's doing.
          return common::fail(Error::other("Qwen3-VL images take the Qwen3-VL image run"));
        }
      },
      vision);
}

// Goes from base64 text to WAV bytes to samples at 16 kHz. Bad base64 and a bad WAV are both
// reported as invalid input, with different messages.
Result<DecodedClip> decode_audio_clip(std::string_view clip) {
  // Drops a data URL prefix such as "data:audio/wav;base64," if there is one. Base64 has no comma
  // in its alphabet, so cutting at the last one cannot remove audio data; plain base64 passes
  // through whole.
  if (const size_t comma = clip.rfind(','); comma != std::string_view::npos) clip.remove_prefix(comma + 1);
  auto bytes = image_io::base64_decode(clip);
  if (!bytes) return common::fail(Error::invalid_input("input_audio base64 decode failed: " + bytes.error()));
  auto decoded = audio::WavDecoder().decode(*bytes);
  if (!decoded.ok()) {
    return common::fail(Error::invalid_input("input_audio decode failed: " + decoded.error().display()));
  }
  DecodedClip out;
  // Keeps the clip's original rate, which is used for logging; the samples themselves are at 16
  // kHz from here on, so durations are worked out by dividing by 16000.
  out.sample_rate = decoded->sample_rate;
  out.samples_16k = audio::resample_to_16k(decoded->samples, decoded->sample_rate);
  return out;
}

// A quarter of the frames, rounded up: 4 frames give 1, 5 give 2 and 100 give 25. Zero is handled
// apart because 0 - 1 would wrap around in unsigned arithmetic.
uint64_t audio_soft_tokens(uint64_t mel_frames) { return mel_frames == 0 ? 0 : (mel_frames - 1) / 4 + 1; }

Result<MediaPrompt> build_gemma_audio_prompt(const models::arch::Architecture& arch, const AudioBundle& audio,
                                             std::string_view clip, std::span<const uint32_t> prompt_ids,
                                             bool use_gpu) {
  // The clip is decoded once, ahead of the choice of path, since both take the same 16 kHz
  // samples. A clip that cannot be read is therefore reported before a wrong text model is.
  const DecodedClip decoded = TRY(decode_audio_clip(clip));
  const Gemma4Text* text = TRY(text_model<Gemma4Text>(arch, "Gemma 4"));
  return std::visit(
      [&](const auto& bundle) -> Result<MediaPrompt> {
        if constexpr (std::is_same_v<std::decay_t<decltype(bundle)>, Gemma4Audio>) {
          return gemma4_audio(*text, bundle, decoded, prompt_ids, device_of(use_gpu));
        } else {
          return unified_audio(*text, bundle, decoded, prompt_ids, device_of(use_gpu));
        }
      },
      audio);
}

}  // namespace tessel::server::engine
