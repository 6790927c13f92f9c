// Resampling through libswresample. Its default filter (32 taps a phase, a Kaiser window,
// the pass band to 97% of the new Nyquist frequency) already keeps aliases near -100 dB; the
// longer filter here buys a steeper edge for speech energy just above 8 kHz.

#include "tessel/audio/resample.h"

#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tessel::audio {

struct Resampler::State {
  SwrContext* swr = nullptr;
  ~State() { swr_free(&swr); }
};

Resampler::Resampler(uint32_t input_rate) : input_rate_(input_rate) {
  if (input_rate == 0 || input_rate == kSpeechSampleRate) return;
  state_ = std::make_unique<State>();
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&state_->swr, &mono, AV_SAMPLE_FMT_FLT, int(kSpeechSampleRate), &mono, AV_SAMPLE_FMT_FLT,
                          int(input_rate), 0, nullptr) < 0 ||
      !state_->swr)
    throw std::runtime_error("resampler: failed to allocate");
  av_opt_set_int(state_->swr, "filter_size", 64, 0);
  av_opt_set_int(state_->swr, "phase_shift", 10, 0);
  av_opt_set_double(state_->swr, "cutoff", 0.95, 0);
  if (swr_init(state_->swr) < 0) throw std::runtime_error("resampler: failed to initialise");
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::push(std::span<const float> samples, std::vector<float>& out) {
  if (samples.empty()) return;
  if (!state_) {
    if (input_rate_ != 0) out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  const int room = swr_get_out_samples(state_->swr, int(samples.size()));
  if (room <= 0) return;
  const size_t at = out.size();
  out.resize(at + size_t(room));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  const auto* src = reinterpret_cast<const uint8_t*>(samples.data());
  const int made = swr_convert(state_->swr, &dst, room, &src, int(samples.size()));
  out.resize(at + size_t(made > 0 ? made : 0));
}

void Resampler::finish(std::vector<float>& out) {
  if (!state_) return;
  const int room = swr_get_out_samples(state_->swr, 0);
  if (room > 0) {
    const size_t at = out.size();
    out.resize(at + size_t(room));
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int made = swr_convert(state_->swr, &dst, room, nullptr, 0);
    out.resize(at + size_t(made > 0 ? made : 0));
  }
  state_.reset();
}

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  std::vector<float> out;
  if (samples.empty() || rate == 0) return out;
  Resampler resampler(rate);
  // A long input goes through in pieces, so the filter's buffers stay small.
  constexpr size_t kPiece = size_t(1) << 16;
  for (size_t at = 0; at < samples.size(); at += kPiece)
    resampler.push(samples.subspan(at, std::min(kPiece, samples.size() - at)), out);
  resampler.finish(out);
  return out;
}

}  // namespace tessel::audio
