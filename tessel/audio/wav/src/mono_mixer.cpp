/*
 * Mixes a whole interleaved buffer by running a single MonoMixer over it, and words the WavError
 * texts, where the kinds that carry no message get a fixed sentence.
 */
#include "tessel/audio/wav.h"

namespace tessel::audio {

// Zero channels count as one. The reciprocal reads the corrected channels_, so that member must
// stay declared before it.
MonoMixer::MonoMixer(uint32_t channels) : channels_(channels == 0 ? 1 : channels), reciprocal_(1.0f / float(channels_)) {}

std::vector<float> mix_to_mono(std::span<const float> interleaved, uint32_t channels) {
  MonoMixer mixer(channels);
  mixer.push(interleaved);
  return std::move(mixer).take();
}

std::string WavError::display() const {
  switch (kind) {
    case Kind::Probe: return "WAV probe failed: " + message;
    case Kind::NoAudioTrack: return "no audio track in WAV";
    case Kind::Decode: return "WAV decode error: " + message;
    case Kind::Empty: return "WAV stream contained zero samples";
    case Kind::Encode: return "WAV encode error: " + message;
  }
  return message;
}

}  // namespace tessel::audio
