/*
 * Embeds audio straight from the waveform, with no encoder in between: the samples are cut into
 * chunks of fixed length, and each chunk becomes one row for the embedder and one soft token in
 * the prompt. extract_waveform_frames yields the padded samples and their frame count, which
 * belong together and are passed on as a pair. load_unified_audio_embedder checks that chunk
 * length and embedder width agree, which the later reshaping relies on.
 * build_unified_audio_inputs_embeds then joins the audio rows with the text embeddings.
 */
#include "tessel/models/gemma4_audio/unified.h"

#include <algorithm>

#include "audio_splice.h"
#include "common/log.h"

namespace tessel::models::gemma4::audio {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::audio::unified";
constexpr const char* kPrefix = "gemma4_unified audio";

// key is the name of the setting that disagrees with the checkpoint, so both width checks share
// one wording.
Error width_mismatch(const char* key, uint64_t configured, int64_t width) {
  return Error::loader(std::string(kPrefix) + ": " + key + " (" + std::to_string(configured) +
                       ") != embed_audio.embedding_projection input dim (" + std::to_string(width) +
                       ") — config/checkpoint mismatch");
}

}  // namespace

WaveformFrames extract_waveform_frames(std::span<const float> samples, uint64_t samples_per_token) {
  // A chunk length of 0 counts as 1, which keeps the division below defined.
  const uint64_t s = std::max<uint64_t>(samples_per_token, 1);
  WaveformFrames out;
  // Rounds up so that no sample is lost: 1000 samples in chunks of 640 give 1639 / 640 = 2 frames,
  // and the last 280 of the 1280 values stay zero. An empty clip gives 0 frames.
  out.n_frames = (samples.size() + s - 1) / s;
  out.samples.assign(out.n_frames * s, 0.0f);
  std::copy(samples.begin(), samples.end(), out.samples.begin());
  return out;
}

Result<mlx::Array> UnifiedAudioEmbedder::forward(std::span<const float> samples, uint64_t n_frames,
                                                 mlx::Device device) const {
  // The shape takes n_frames * audio_embed_dim floats, and samples must hold exactly that many: 2
  // frames of 640 are 1280 floats or 5120 bytes. This holds for the output of
  // extract_waveform_frames when its chunk length equals audio_embed_dim.
  const mlx::Array chunks = TRY(mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float)),
      {1, static_cast<int32_t>(n_frames), static_cast<int32_t>(config.audio_embed_dim)}, mlx::Dtype::F32));
  mlx::Array out = TRY(embedder.forward(chunks, device));
  // The level is asked first so that the fields are not built when debug logging is off.
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma4_unified audio: embedder forward",
                {common::LogField::number("num_tokens", n_frames),
                 common::LogField::number("audio_embed_dim", config.audio_embed_dim)});
  }
  return out;
}

Result<UnifiedAudioEmbedder> load_unified_audio_embedder(const std::filesystem::path& model_dir,
                                                         const UnifiedAudioConfig& config) {
  vision::MultimodalEmbedder embedder =
      TRY(vision::load_multimodal_embedder(model_dir, "embed_audio", config.rms_norm_eps));
  // An embedder that reports no input width skips both comparisons, but the chunk length check
  // below still runs.
  if (const auto width = embedder.projection_input_dim()) {
    // output_proj_dims is compared first, so it is the one named when both settings disagree with
    // the checkpoint.
    if (config.output_proj_dims != static_cast<uint64_t>(*width)) {
      return common::fail(width_mismatch("output_proj_dims", config.output_proj_dims, *width));
    }
    if (config.audio_embed_dim != static_cast<uint64_t>(*width)) {
      return common::fail(width_mismatch("audio_embed_dim", config.audio_embed_dim, *width));
    }
  }
  // Every chunk is viewed as one row of audio_embed_dim values: another chunk length would fail
  // each clip, so the model loads without audio instead.
  const uint64_t chunk = std::max<uint64_t>(config.audio_samples_per_token, 1);
  // Zero was raised to 1 by the same rule as in extract_waveform_frames, so this compares the
  // length that is really cut.
  if (chunk != config.audio_embed_dim) {
    return common::fail(Error::loader(std::string(kPrefix) + ": audio_samples_per_token (" + std::to_string(chunk) +
                                      ") != audio_embed_dim (" + std::to_string(config.audio_embed_dim) +
                                      ") — every chunk would be the wrong width"));
  }
  common::log(common::LogLevel::Info, kTarget, "gemma4_unified audio: embedder loaded (encoder-free)",
              {common::LogField::number("audio_embed_dim", config.audio_embed_dim),
               common::LogField::number("audio_samples_per_token", config.audio_samples_per_token),
               common::LogField::number("audio_token_id", config.audio_token_id)});
  return UnifiedAudioEmbedder{std::move(embedder), config};
}

Result<std::pair<mlx::Array, mlx::Array>> build_unified_audio_inputs_embeds(const Gemma4Text& text,
                                                                            const UnifiedAudioEmbedder& embedder,
                                                                            std::span<const float> samples,
                                                                            uint64_t n_frames, uint32_t audio_token_id,
                                                                            std::span<const uint32_t> ids,
                                                                            mlx::Device device) {
  const uint64_t hidden = text.config.hidden_size;
  const std::vector<size_t> positions = soft_tokens::positions_of(ids, audio_token_id);
  // The frame count is known before any model work, so a mismatch is refused before the embedder
  // runs. A prompt with 3 audio ids for 2 frames ends here.
  if (positions.size() != n_frames) {
    return common::fail(Error::model(std::string(kPrefix) + ": " + std::to_string(positions.size()) +
                                     " audio-token (" + std::to_string(audio_token_id) + ") positions in prompt != " +
                                     std::to_string(n_frames) + " audio soft tokens — scatter would misalign"));
  }
  common::log(common::LogLevel::Info, kTarget,
              "gemma4_unified audio: building inputs_embeds (token count == soft tokens)",
              {common::LogField::number("audio_tokens", positions.size()),
               common::LogField::number("num_tokens", n_frames), common::LogField::number("seq", ids.size())});
  mlx::Array embeds = TRY(soft_tokens::scaled_text_embeddings(text.embed_tokens, ids, hidden, device));
  const mlx::Array audio = TRY(embedder.forward(samples, n_frames, device));
  // Unlike the encoder path, the length is fixed in advance, so both the row count and the width
  // are checked.
  TRY_VOID(check_feature_shape(kPrefix, audio, std::to_string(n_frames), static_cast<int64_t>(n_frames), hidden));
  // The audio ids must form one unbroken run. The matching count above does not show that, since
  // other ids could stand between them.
  TRY_VOID(check_contiguous(kPrefix, positions));
  return write_audio_rows(std::move(embeds), audio, positions, ids, device);
}

}  // namespace tessel::models::gemma4::audio
