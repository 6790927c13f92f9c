/*
 * Builds audio for tests in memory: clips from the real encoder, streams muxed from ready-made
 * packets with no encoding, 16-bit WAV bytes written by hand, and a synthetic tone whose samples
 * can feed the WAV writer. The muxing path has a fixed order: open the muxer, add the stream,
 * write the header, write the packets, then finish. FFmpeg error codes on that path go through
 * check, which turns them into exceptions.
 */
#include "tessel/audio/test_support/audio_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "tessel/audio/audio_encode.h"

namespace tessel::audio::test_support {
namespace {

// FFmpeg reports errors as negative codes; zero and positive results both pass, which matters for
// calls whose success value can be above zero, such as avformat_write_header.
void check(int code, const char* what) {
  if (code >= 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

// A memory muxer that throws where a fixture cannot go on.
class MemoryOutput {
 public:
  // Throwing here means that a MemoryOutput that exists has an opened muxer.
  explicit MemoryOutput(const std::string& muxer) { check(muxer_.open(muxer), "output context"); }
  AVFormatContext* get() const { return muxer_.get(); }
  std::vector<uint8_t> finish() {
    auto bytes = muxer_.finish();
    if (!bytes.ok()) throw std::runtime_error(bytes.error().display());
    return std::move(bytes).value();
  }

 private:
  MemoryMuxer muxer_;
};

struct PacketFree {
  // av_packet_free nulls the pointer it is given, here only the local copy. It also releases the
  // payload, so a throw between filling and unreferencing a packet leaks nothing.
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

// An empty result means only that can_encode turned the spec down, so a caller can tell an
// unavailable format from an encoding that failed, which throws.
std::optional<std::vector<uint8_t>> encode_audio(const AudioClip& clip) {
  const EncodeSpec spec{clip.muxer, clip.encoder, clip.sample_rate, clip.channels, 96000, true};
  if (!can_encode(spec)) return std::nullopt;
  auto bytes = encode_audio_file(spec, clip.interleaved);
  if (!bytes.ok()) throw std::runtime_error("encode_audio: " + bytes.error().display());
  return std::move(bytes).value();
}

std::vector<uint8_t> write_raw_stream(const std::string& muxer, const RawStream& raw) {
  // Only the codec's descriptor is looked up, so no encoder for it has to be built in.
  const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(raw.codec.c_str());
  if (!codec) throw std::runtime_error("write_raw_stream: unknown codec " + raw.codec);
  MemoryOutput output(muxer);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  AVCodecParameters* p = stream->codecpar;
  p->codec_id = codec->id;
  if (raw.video) {
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->width = 16;
    p->height = 16;
    p->format = AV_PIX_FMT_YUVJ420P;
    stream->time_base = AVRational{1, 25};
  } else {
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->sample_rate = int(raw.sample_rate);
    av_channel_layout_default(&p->ch_layout, int(raw.channels));
    // Zero for codecs without a fixed sample size, which makes block_align zero too. 16-bit stereo
    // PCM gives 2 * 16 / 8 = 4 bytes.
    p->bits_per_coded_sample = av_get_bits_per_sample(codec->id);
    p->block_align = int(raw.channels) * p->bits_per_coded_sample / 8;
    stream->time_base = AVRational{1, int(raw.sample_rate)};
  }
  check(avformat_write_header(output.get(), nullptr), "header");
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  int64_t pts = 0;
  for (const auto& bytes : raw.packets) {
    check(av_new_packet(packet.get(), int(bytes.size())), "packet");
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->stream_index = stream->index;
    packet->pts = packet->dts = pts;
    // Durations are fixed and do not depend on the payload size: audio packets get pts 0, 160,
    // 320, video packets 0, 1, 2.
    packet->duration = raw.video ? 1 : 160;
    pts += packet->duration;
    packet->flags |= AV_PKT_FLAG_KEY;
    check(av_write_frame(output.get(), packet.get()), "write packet");
    // av_write_frame leaves the reference with the caller, so it is dropped here before
    // av_new_packet fills the same packet again.
    av_packet_unref(packet.get());
  }
  return output.finish();
}

std::vector<uint8_t> pcm16_wav(const std::vector<float>& interleaved, uint32_t sample_rate, uint32_t channels) {
  const uint32_t data_bytes = uint32_t(interleaved.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_bytes);
  auto put = [&](uint32_t v, int bytes) {
    // Lowest byte first, as RIFF requires, whatever the byte order of the host.
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(t[i]));
  };
  tag("RIFF");
  // The RIFF size leaves out its own tag and size field: 44 header bytes minus 8 is 36.
  put(36 + data_bytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(sample_rate, 4);
  put(sample_rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  tag("data");
  put(data_bytes, 4);
  // Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 is clamped to
  // 32767 because 32768 does not fit in int16_t.
  for (float v : interleaved) put(uint16_t(int16_t(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)))), 2);
  return out;
}

std::vector<float> gliding_tone(size_t samples, uint32_t sample_rate, float amplitude) {
  std::vector<float> x(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / double(sample_rate);
    const double glide = std::fmod(t, 8.0);  // 180 Hz rising to 820 Hz, every 8 s
    // The phase is the integral of the frequency 180 + 80 * glide. At 8 s it reaches 1440 + 2560 =
    // 4000 whole cycles, so the restart at zero causes no jump. The second factor moves the level
    // between 0.2 and 1.0 of the amplitude three times a second.
    x[i] = float(amplitude * std::sin(2 * M_PI * (180.0 * glide + 40.0 * glide * glide)) *
                 (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
  }
  return x;
}

}  // namespace tessel::audio::test_support
