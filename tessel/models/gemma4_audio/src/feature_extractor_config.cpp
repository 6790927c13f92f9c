// Reading the feature extractor's section of processor_config.json with the strict record
// reader, so that a wrong kind, a repeated key or a long positional form is reported with the
// reader's text and position.

#include <cmath>

#include "common/json_record.h"
#include "tessel/models/gemma4_audio/feature_extractor.h"

namespace common::json {

using tessel::models::gemma4::audio::AudioFeatureExtractorConfig;

template <>
const Record<AudioFeatureExtractorConfig>& json_record<AudioFeatureExtractorConfig>() {
  using C = AudioFeatureExtractorConfig;
  static const auto record = Record<C>("AudioFeatureExtractorConfig")
                                 .positional()
                                 .defaulted("num_mel_filters", &C::num_mel_filters)
                                 .alias("feature_size")
                                 .defaulted("sampling_rate", &C::sampling_rate)
                                 .defaulted("frame_length_ms", &C::frame_length_ms)
                                 .defaulted("hop_length_ms", &C::hop_length_ms)
                                 .optional("hop_length", &C::hop_length)
                                 .optional("fft_length", &C::fft_length)
                                 .defaulted("min_frequency", &C::min_frequency)
                                 .defaulted("max_frequency", &C::max_frequency)
                                 .defaulted("preemphasis", &C::preemphasis)
                                 .defaulted("preemphasis_htk_flavor", &C::preemphasis_htk_flavor)
                                 .defaulted("fft_overdrive", &C::fft_overdrive)
                                 .defaulted("mel_floor", &C::mel_floor)
                                 .defaulted("input_scale_factor", &C::input_scale_factor)
                                 .optional("per_bin_mean", &C::per_bin_mean)
                                 .optional("per_bin_stddev", &C::per_bin_stddev);
  return record;
}

}  // namespace common::json

namespace tessel::models::gemma4::audio {
namespace {

namespace json = common::json;

uint64_t samples_of_ms(double ms, uint32_t sampling_rate) {
  const double samples = std::round(ms * static_cast<double>(sampling_rate) / 1000.0);
  // Negative (and NaN) become 0; the refusal of a zero step comes when the extractor is built.
  if (!(samples > 0.0)) return 0;
  if (samples >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(samples);
}

uint64_t next_power_of_two(uint64_t n) {
  uint64_t p = 1;
  while (p < n && p <= UINT64_MAX / 2) p *= 2;
  return p;
}

}  // namespace

std::string AudioFeatError::display() const {
  switch (kind) {
    case Kind::Config: return "audio feature extractor config error: " + message;
    case Kind::TooShort:
      return "audio input too short: " + std::to_string(got) + " samples, need at least " + std::to_string(need);
  }
  return message;
}

AudioFrameSizes derive_frame_sizes(const AudioFeatureExtractorConfig& c) {
  AudioFrameSizes s;
  s.feature_size = c.num_mel_filters;
  s.frame_length = samples_of_ms(c.frame_length_ms, c.sampling_rate);
  s.hop_length = c.hop_length ? *c.hop_length : samples_of_ms(c.hop_length_ms, c.sampling_rate);
  s.fft_length = c.fft_length ? *c.fft_length : next_power_of_two(s.frame_length);
  if (c.fft_overdrive) s.fft_length = s.fft_length > UINT64_MAX / 2 ? UINT64_MAX : s.fft_length * 2;
  return s;
}

AudioFeatResult<AudioFeatureExtractorConfig> read_feature_extractor_config(std::string_view text) {
  json::JsonTokens tokens = json::tokenize(text);
  // The parser's own message is dropped: the loader only says the file is not JSON.
  if (tokens.error) return common::fail(AudioFeatError::config("invalid JSON"));
  json::JsonCursor in(tokens);
  auto whole = in.hold();
  if (!whole.ok()) return common::fail(AudioFeatError::config("invalid JSON"));

  // The section when the document is an object that has one (the last, if repeated); else the
  // whole document is read as a flat section whose unknown keys are skipped.
  json::JsonCursor::Held source = *whole;
  json::JsonCursor scan = in.replay(*whole);
  if (scan.peek().ok() && (*scan.peek())->kind == json::JsonToken::Kind::BeginObject) {
    (void)scan.next();
    for (;;) {
      auto key = scan.next();
      if (!key.ok() || (*key)->kind != json::JsonToken::Kind::Key) break;
      if ((*key)->text == "feature_extractor") {
        auto held = scan.hold();
        if (!held.ok()) break;
        source = *held;
      } else if (!scan.skip().ok()) {
        break;
      }
    }
  }
  json::JsonCursor reader = in.replay(source);
  AudioFeatureExtractorConfig config;
  auto read = json::JsonRead<AudioFeatureExtractorConfig>::read(reader, config);
  if (!read.ok()) return common::fail(AudioFeatError::config(read.error().text()));
  return config;
}

}  // namespace tessel::models::gemma4::audio
