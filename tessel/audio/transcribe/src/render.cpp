/*
 * Turns a finished transcription into plain text, JSON, SRT or WebVTT, as the format argument
 * asks. The two subtitle formats share subtitle_time and differ in the separator, the header and
 * the cue numbers.
 */
#include "tessel/audio/render.h"

#include <cmath>
#include <cstdio>

#include "common/float_format.h"
#include "common/json_write.h"

namespace tessel::audio {

std::string subtitle_time(float seconds, char separator) {
  // NaN fails every comparison, so it needs its own test. It and negative times become 0, because
  // converting NaN or a negative whole number to uint64_t is undefined.
  const float ms_f = (std::isnan(seconds) || seconds < 0.0f ? 0.0f : seconds) * 1000.0f;
  const float rounded = std::round(ms_f);
  // The constant is 2^64, which a float holds exactly. Anything from there up, infinity included,
  // does not fit the integer and saturates.
  const uint64_t ms = rounded >= 18446744073709551616.0f ? UINT64_MAX : uint64_t(rounded);
  char text[64];
  // 3661.5 s is 3661500 ms and prints as 01:01:01,500 with a comma separator. Hours are not
  // wrapped, so they may take more than two digits.
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu%c%03llu", (unsigned long long)(ms / 3600000),
                (unsigned long long)(ms / 60000 % 60), (unsigned long long)(ms / 1000 % 60), separator,
                (unsigned long long)(ms % 1000));
  return text;
}

namespace {

// Widened to double and written in its shortest double digits (0.1f as 0.10000000149011612).
std::string json_seconds(float value) { return common::json_number(double(value)); }

std::string render_json(const Transcription& t) {
  std::string out = "{\"text\":";
  common::json::append_quoted(out, t.text);
  out += ",\"language\":";
  common::json::append_quoted(out, t.language);
  out += ",\"duration\":" + json_seconds(t.duration) + ",\"segments\":[";
  for (size_t i = 0; i < t.segments.size(); ++i) {
    const Segment& s = t.segments[i];
    if (i > 0) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"start\":" + json_seconds(s.start) + ",\"end\":" + json_seconds(s.end) +
           ",\"text\":";
    common::json::append_quoted(out, s.text);
    out += '}';
  }
  return out + "]}";
}

}  // namespace

std::string render(const Transcription& t, TranscriptFormat format) {
  std::string out;
  switch (format) {
    case TranscriptFormat::Txt: return t.text;
    case TranscriptFormat::Json: return render_json(t);
    case TranscriptFormat::Srt:
      for (size_t i = 0; i < t.segments.size(); ++i) {
        const Segment& s = t.segments[i];
        // SRT cues count from 1, while the JSON ids count from 0.
        out += std::to_string(i + 1) + "\n" + subtitle_time(s.start, ',') + " --> " + subtitle_time(s.end, ',') + "\n" +
               s.text + "\n\n";
      }
      return out;
    case TranscriptFormat::Vtt:
      out = "WEBVTT\n\n";
      for (const Segment& s : t.segments)
        out += subtitle_time(s.start, '.') + " --> " + subtitle_time(s.end, '.') + "\n" + s.text + "\n\n";
      return out;
  }
  return out;
}

}  // namespace tessel::audio
