/*
 * Transcribes an audio file with a Whisper model and returns the transcript as text in the chosen
 * format. run_transcribe reads the model's config.json and goes on only if model_type is
 * "whisper". run_whisper then checks the arguments, loads model and tokenizer, decodes the audio
 * to samples, runs the transcriber and renders the result. Each stage turns its failure into a
 * CommandError that says which step went wrong, and nothing after it runs.
 */
#include "tessel/cli/commands/transcribe.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/read_file.h"
#include "tessel/audio/render.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/wav.h"
#include "tessel/mlx/runtime.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::commands::transcribe";

std::string language_list() {
  std::string out;
  for (std::string_view code : audio::whisper_language_codes()) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

// Matching is exact and case-sensitive, so "SRT" is refused. "text" is accepted as a second
// spelling of "txt", though the message lists only the latter.
CommandResult<audio::TranscriptFormat> parse_format(const std::string& text) {
  if (text == "txt" || text == "text") return audio::TranscriptFormat::Txt;
  if (text == "json") return audio::TranscriptFormat::Json;
  if (text == "srt") return audio::TranscriptFormat::Srt;
  if (text == "vtt") return audio::TranscriptFormat::Vtt;
  return common::fail(CommandError("unsupported format '" + text + "'; must be one of: txt, json, srt, vtt"));
}

// A code the language table does not hold would decode as English without a word.
CommandResult<void> check_language(const std::string& code) {
  // "auto" is let through without a table lookup and later reaches the transcriber unchanged in
  // the options.
  if (code == "auto" || audio::language_index(code)) return {};
  return common::fail(CommandError("unknown language code '" + code +
                                   "'; pass 'auto' for language detection, or one of: " + language_list()));
}

CommandResult<std::string> run_whisper(const TranscribeArgs& args, bool use_gpu) {
  // The format is not used until the last line, but parsing it first makes a mistyped value fail
  // before the model is loaded.
  const audio::TranscriptFormat format = TRY(parse_format(args.format));
  TRY_VOID(check_language(args.language));
  common::log(LogLevel::Info, kTarget, "tessel transcribe (whisper)",
              {{"model", args.model.string()}, {"audio", args.audio.string()}});
  // The CPU stream is set up in either case, and the GPU stream is added only on request.
  mlx::ensure_cpu_default_stream();
  if (use_gpu) mlx::ensure_gpu_default_stream();
  const mlx::Device device = use_gpu ? mlx::Device::Gpu : mlx::Device::Cpu;

  auto model = audio::WhisperModel::load(args.model);
  if (!model.ok()) return common::fail(CommandError::caused("load whisper model", model.error().display()));
  // Without a tokenizer argument the model directory is tried, and the error below explains what
  // to pass if it holds none.
  const std::filesystem::path tokenizer_dir = args.tokenizer.value_or(args.model);
  auto tokenizer = audio::WhisperTokenizer::from_path(tokenizer_dir);
  if (!tokenizer.ok())
    return common::fail(CommandError::caused(
        "load whisper tokenizer from " + tokenizer_dir.string() +
            " (Whisper snapshots ship no tokenizer.json; pass --tokenizer pointing at the tokenizer dir of the same "
            "checkpoint, such as openai/whisper-large-v3 for large-v3)",
        tokenizer.error().display()));
  // The model is moved into a shared pointer to const, so the local model must not be used after
  // this.
  auto transcriber = audio::Transcriber::create(std::make_shared<const audio::WhisperModel>(std::move(model).value()),
                                                std::move(tokenizer).value());
  if (!transcriber.ok()) return common::fail(CommandError("transcriber init: " + transcriber.error().display()));

  auto bytes = common::read_whole_file(args.audio);
  if (!bytes.ok())
    return common::fail(CommandError::caused("read audio " + args.audio.string(), bytes.error().message()));
  auto decoded = audio::WavDecoder().decode_16k({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  if (!decoded.ok()) return common::fail(CommandError("audio decode: " + decoded.error().display()));
  // Swapping with an empty string gives the file's memory back before the long inference step;
  // clear() would be allowed to keep the capacity. The decoded samples are a vector of their own
  // and do not need these bytes.
  std::string().swap(*bytes);
  const std::vector<float> samples = std::move(decoded->samples);

  const audio::TranscribeOptions options{args.language,
                                         args.translate ? audio::WhisperTask::Translate : audio::WhisperTask::Transcribe};
  // The clock covers the transcribe call alone, so loading and decoding don't count towards
  // elapsed_s. A steady clock is not disturbed by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto transcription = transcriber->transcribe(samples, options, device);
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!transcription.ok()) return common::fail(CommandError("transcribe: " + transcription.error().display()));
  // Processing time divided by audio length: 6 s spent on 30 s of audio gives 0.2, and below 1 is
  // faster than real time. A duration of zero gives 0.0 and avoids the division.
  const double rtf = transcription->duration > 0 ? elapsed_s / double(transcription->duration) : 0.0;
  common::log(LogLevel::Info, kTarget, "transcribe complete",
              {LogField::number("segments", uint64_t(transcription->segments.size())),
               LogField::number("duration", transcription->duration), LogField::number("elapsed_s", elapsed_s),
               LogField::number("rtf", rtf)});
  return audio::render(*transcription, format);
}

}  // namespace

CommandResult<std::string> run_transcribe(const TranscribeArgs& args, bool use_gpu) {
  const std::filesystem::path config_path = args.model / "config.json";
  auto text = common::read_whole_file(config_path);
  if (!text.ok()) return common::fail(CommandError::caused("read " + config_path.string(), text.error().message()));
  nlohmann::json config;
  // This form of parse throws on bad JSON, so it is caught here and returned as a CommandError
  // that names the file.
  try {
    config = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(CommandError::caused("parse " + config_path.string(), e.what()));
  }
  // A config that is no object takes end() as well, so the next line has a single "not found" case
  // to test.
  const auto type = config.is_object() ? config.find("model_type") : config.end();
  // A missing or non-string model_type becomes an empty string and ends in the
  // unsupported-architecture error, which then shows model_type=''.
  const std::string model_type = type != config.end() && type->is_string() ? type->get<std::string>() : "";
  if (model_type == "whisper") return run_whisper(args, use_gpu);
  return common::fail(CommandError("unsupported ASR architecture for `tessel transcribe`: model_type='" + model_type +
                                   "' (supported: whisper). The snapshot at " + args.model.string() +
                                   " is not a recognised ASR model."));
}

}  // namespace tessel::commands
