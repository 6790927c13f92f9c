/*
 * Packs mono float samples into a complete 16-bit PCM WAV image in memory. encode_wav allocates
 * the whole buffer once, and the helpers write each field low byte first at a fixed offset.
 */
#include "tessel/audio/wav_encode.h"

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::audio {
namespace {

// Little-endian writes into a buffer sized up front.
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

// The array type admits only four-character literals; their terminating null is not written.
void put_text(uint8_t* at, const char (&text)[5]) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(text[i]);
}

int16_t to_pcm16(float sample) {
  // Tested before clamping, because fmax would turn NaN into -1.0 and so into a full-scale click.
  // 0.5 gives 16383.5 and rounds to 16384; -1.0 gives -32767, so -32768 is never produced.
  if (std::isnan(sample)) return 0;
  const float clamped = std::fmin(std::fmax(sample, -1.0f), 1.0f);
  return int16_t(std::round(clamped * 32767.0f));  // std::round takes halves away from zero
}

}  // namespace

std::vector<uint8_t> encode_wav(std::span<const float> samples, uint32_t sample_rate) {
  const uint32_t data_size = uint32_t(samples.size() * 2);
  std::vector<uint8_t> out(kWavHeaderBytes + samples.size() * 2);
  uint8_t* b = out.data();
  put_text(b, "RIFF");
  // The RIFF size omits its own first 8 bytes: 44 header bytes less 8 is 36.
  put_u32(b + 4, data_size + 36);
  put_text(b + 8, "WAVE");
  put_text(b + 12, "fmt ");
  put_u32(b + 16, 16);
  put_u16(b + 20, 1);  // integer PCM
  put_u16(b + 22, 1);  // one channel
  put_u32(b + 24, sample_rate);
  put_u32(b + 28, sample_rate * 2);
  put_u16(b + 32, 2);   // block align
  put_u16(b + 34, 16);  // bits per sample
  put_text(b + 36, "data");
  put_u32(b + 40, data_size);
  for (size_t i = 0; i < samples.size(); ++i) put_u16(b + kWavHeaderBytes + 2 * i, uint16_t(to_pcm16(samples[i])));
  COMMON_LOG(common::LogLevel::Debug, "tessel_audio::wav", "WAV encode done",
             {common::LogField::number("sample_rate", sample_rate), common::LogField::number("num_channels", 1),
              common::LogField::number("num_samples", uint64_t(samples.size())),
              common::LogField::number("output_bytes", uint64_t(out.size()))});
  return out;
}

}  // namespace tessel::audio
