/*
 * Turns a prompt that contains audio into input embeddings, and loads the parts needed for it.
 * load_audio_parts gathers the encoder, the embedder, the feature extractor and the audio token id
 * from a model folder. audio_prompt_ids lays out a prompt with one placeholder id for each
 * expected audio row, and build_audio_inputs_embeds later finds those ids again by value. The two
 * must agree: the placeholder count has to equal the number of frames the encoder returns, or the
 * build fails. Errors travel up through TRY.
 */
#include "tessel/models/gemma4_audio/prompt_embeds.h"

#include "audio_splice.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"

namespace tessel::models::gemma4::audio {
namespace {

constexpr const char* kTarget = "tessel_models::gemma4::audio";
constexpr const char* kPrefix = "gemma4 audio";

}  // namespace

Result<std::pair<mlx::Array, mlx::Array>> build_audio_inputs_embeds(const Gemma4Text& text, const AudioEncoder& encoder,
                                                                    const vision::MultimodalEmbedder& embedder,
                                                                    const mlx::Array& features, const mlx::Array& mask,
                                                                    uint32_t audio_token_id,
                                                                    std::span<const uint32_t> ids, mlx::Device device) {
  const uint64_t hidden = text.config.hidden_size;
  const std::vector<size_t> positions = soft_tokens::positions_of(ids, audio_token_id);
  const mlx::Array encoded = TRY(encoder.forward(features, mask, device));
  const mlx::Array audio = TRY(embedder.forward(encoded, device));
  // The length is left open here because it is known only once the encoder has run. The channel
  // width must already equal the text model's hidden size.
  TRY_VOID(check_feature_shape(kPrefix, audio, "T_sub", std::nullopt, hidden));
  const auto t_sub = static_cast<size_t>(TRY(audio.dim(1)));
  // Each placeholder takes exactly one audio row: 50 placeholders against 49 encoder frames is an
  // error, found before the text embeddings are computed.
  if (positions.size() != t_sub) {
    return common::fail(Error::model(std::string(kPrefix) + ": " + std::to_string(positions.size()) +
                                     " audio-token (" + std::to_string(audio_token_id) + ") positions in prompt != " +
                                     std::to_string(t_sub) +
                                     " audio soft tokens (encoder output) — scatter would misalign"));
  }
  TRY_VOID(check_contiguous(kPrefix, positions));
  common::log(common::LogLevel::Info, kTarget, "gemma4 audio: building inputs_embeds (token count == soft tokens)",
              {common::LogField::number("audio_tokens", positions.size()), common::LogField::number("t_sub", t_sub),
               common::LogField::number("seq", ids.size())});
  mlx::Array embeds = TRY(soft_tokens::scaled_text_embeddings(text.embed_tokens, ids, hidden, device));
  return write_audio_rows(std::move(embeds), audio, positions, ids, device);
}

Result<std::optional<AudioParts>> load_audio_parts(const std::filesystem::path& model_dir) {
  const loader::Json config = TRY(read_model_config(model_dir, "gemma4"));
  // An absent audio section is a success with an empty optional, so a caller can tell a model
  // without audio from a failed load.
  if (!has_audio_section(config)) return std::optional<AudioParts>();
  const Gemma4AudioConfig audio = Gemma4AudioConfig::from_config_json(config);
  AudioEncoder encoder = TRY(load_audio_tower(model_dir, audio));
  vision::MultimodalEmbedder embedder =
      TRY(vision::load_multimodal_embedder(model_dir, "embed_audio", audio.rms_norm_eps));
  // Checked here so that a mismatch leaves the model without audio instead of failing every clip.
  if (const auto width = embedder.projection_input_dim();
      width && static_cast<uint64_t>(*width) != encoder.output_width()) {
    return common::fail(Error::loader("gemma4 audio: audio tower output width (" +
                                      std::to_string(encoder.output_width()) +
                                      ") != embed_audio.embedding_projection input dim (" + std::to_string(*width) +
                                      ") — config/checkpoint mismatch"));
  }
  auto processor = common::read_whole_file(model_dir / "processor_config.json");
  // A file that cannot be read as text (missing, unreadable, not UTF-8) leaves every default.
  const bool readable = processor && common::is_valid_utf8(*processor);
  // Only an unreadable file falls back to the defaults. Text that reads well but does not parse
  // goes to the extractor's parser, whose error ends the load below.
  auto extractor = readable ? Gemma4AudioFeatureExtractor::from_processor_config_str(*processor)
                            : Gemma4AudioFeatureExtractor::from_config(AudioFeatureExtractorConfig{});
  if (!extractor.ok()) {
    return common::fail(Error::config("gemma4 audio feature extractor: " + extractor.error().display()));
  }
  return std::optional<AudioParts>(
      AudioParts{std::move(encoder), std::move(embedder), std::move(extractor).value(), audio.audio_token_id});
}

// The first prompt id stays in front and the audio run follows it. With prompt {2, 10, 11},
// soft_tokens 3 and audio id 9 the result is 2, kAudioBeginId, 9, 9, 9, kAudioEndId, 10, 11. An
// empty prompt gives just the markers and the run.
std::vector<uint32_t> audio_prompt_ids(std::span<const uint32_t> prompt, uint64_t soft_tokens, uint32_t audio_token_id) {
  std::vector<uint32_t> out;
  out.reserve(prompt.size() + soft_tokens + 2);
  if (!prompt.empty()) out.push_back(prompt.front());
  out.push_back(kAudioBeginId);
  out.insert(out.end(), soft_tokens, audio_token_id);
  out.push_back(kAudioEndId);
  // The guard matters: begin() + 1 is not a valid iterator on an empty prompt.
  if (!prompt.empty()) out.insert(out.end(), prompt.begin() + 1, prompt.end());
  return out;
}

}  // namespace tessel::models::gemma4::audio
