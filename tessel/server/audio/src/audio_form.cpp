/*
 * Turns the parts of an audio request's form into an AudioForm, or into the message of the first
 * rule broken. read_audio_form walks the parts once and hands each checked field to a small
 * reader, which writes its out parameter only when the text has passed. Whether a file came, and
 * whether it has bytes, is settled after the walk, so a bad field is reported ahead of a missing
 * file.
 */
#include "tessel/server/audio/audio_form.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "common/float_format.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/audio/whisper_tokenizer.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::audio {
namespace {

constexpr const char* kTarget = "tessel_server::audio";

using Check = common::Result<void, std::string>;

Check read_language(std::string text, std::string& out) {
  // An empty field counts as a request for detection, the same as leaving the field out.
  if (text.empty()) text = "auto";
  if (text != "auto" && !tessel::audio::language_index(text))
    return common::fail("unknown language code '" + echoed(text) +
                        "'; pass 'auto' for language detection, or see Whisper language table for supported codes");
  out = std::move(text);
  return {};
}

Check read_format(std::string_view text, AudioResponseFormat& out) {
  struct Name {
    std::string_view text;
    AudioResponseFormat format;
  };
  static constexpr Name kNames[] = {{"json", AudioResponseFormat::Json},
                                    {"text", AudioResponseFormat::Text},
                                    {"verbose_json", AudioResponseFormat::VerboseJson},
                                    {"srt", AudioResponseFormat::Srt},
                                    {"vtt", AudioResponseFormat::Vtt}};
  for (const Name& name : kNames)
    if (name.text == text) {
      out = name.format;
      return {};
    }
  return common::fail("unsupported response_format '" + echoed(text) +
                      "'; must be one of: json, text, verbose_json, srt, vtt");
}

// A 32-bit float as the whole text, nothing trimmed; "inf", "infinity" and "nan" in any case.
std::optional<float> parse_f32(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is taken off: "+0.5" reads as 0.5.
  // "+-1" and "++1" keep theirs and fail below.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "0.5x" parses but ends before the x
  // and is refused by the end check. A number too large for a float, such as "1e99", is refused
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (text.find('(') != std::string_view::npos) return std::nullopt;  // "nan(...)"
  return value;
}

// The form's booleans as the OpenAI clients send them.
Check read_flag(std::string_view field, std::string_view text, bool& out) {
  if (text == "true" || text == "True" || text == "1") {
    out = true;
    return {};
  }
  if (text == "false" || text == "False" || text == "0") {
    out = false;
    return {};
  }
  return common::fail("invalid " + std::string(field) + " '" + echoed(text) + "'; must be true or false");
}

Check read_granularity(std::string_view text, bool& word) {
  // The flag is set here and never cleared, so "word" and "segment" sent as two parts give true in
  // either order.
  if (text == "word") word = true;
  else if (text != "segment")
    return common::fail("unsupported timestamp_granularities value '" + echoed(text) +
                        "'; must be one of: segment, word");
  return {};
}

Check read_temperature(std::string_view text, float& out) {
  const std::optional<float> value = parse_f32(text);
  if (!value)
    return common::fail("invalid temperature '" + echoed(text) + "'; must be a finite float in [0.0, 1.0]");
  // "nan" and "inf" do parse and get this far. The finite check is needed for NaN, which compares
  // false with both bounds. "1.5" gets this message, "abc" the one above; 0 and 1 themselves pass.
  if (!std::isfinite(*value) || *value < 0.0f || *value > 1.0f)
    return common::fail("temperature " + common::format_f32_plain(*value) +
                        " is out of range; must be a finite float in [0.0, 1.0]");
  out = *value;
  return {};
}

}  // namespace

common::Result<AudioForm, std::string> read_audio_form(std::span<const FormPart> parts) {
  AudioForm form;
  bool has_file = false;
  // Values are checked as they arrive, so a bad temperature fails the form even when a later part
  // would have replaced it.
  for (const FormPart& part : parts) {
    // A part without a name becomes "", matches no field and is ignored like an unknown one.
    const std::string name = part.name.value_or("");
    if (name == "file") {
      // Copied, because content is only a view into the body. A full file part followed by an
      // empty one ends as "audio file is empty".
      form.file.assign(part.content);
      has_file = true;
    } else if (name == "model") {
      form.model = std::string(part.content);
    } else if (name == "language") {
      TRY_VOID(read_language(std::string(part.content), form.language));
    } else if (name == "response_format") {
      TRY_VOID(read_format(part.content, form.response_format));
    } else if (name == "temperature") {
      TRY_VOID(read_temperature(part.content, form.temperature));
    } else if (name == "prompt") {
      form.prompt = std::string(part.content);
    } else if (name == "stream") {
      TRY_VOID(read_flag(name, part.content, form.stream));
    } else if (name == "timestamp_granularities[]" || name == "timestamp_granularities") {
      TRY_VOID(read_granularity(part.content, form.word_timestamps));
    } else {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "unknown multipart field; ignoring", {{"field", name}});
    }
  }
  if (!has_file) return common::fail(std::string("missing required field: file"));
  if (form.file.empty()) return common::fail(std::string("audio file is empty"));
  return form;
}

}  // namespace tessel::server::audio
