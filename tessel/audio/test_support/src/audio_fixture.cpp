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

namespace tessel::audio::test_support {
namespace {

void check(int code, const char* what) {
  if (code >= 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  throw std::runtime_error(std::string(what) + ": " + text);
}

// An output context writing into memory; finish() gives the bytes.
class MemoryOutput {
 public:
  explicit MemoryOutput(const std::string& muxer) {
    check(avformat_alloc_output_context2(&context_, nullptr, muxer.c_str(), nullptr), "output context");
    check(avio_open_dyn_buf(&context_->pb), "memory buffer");
  }
  ~MemoryOutput() {
    if (!context_) return;
    if (context_->pb) {
      uint8_t* data = nullptr;
      avio_close_dyn_buf(context_->pb, &data);
      av_free(data);
    }
    avformat_free_context(context_);
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  AVFormatContext* get() const { return context_; }

  std::vector<uint8_t> finish() {
    check(av_write_trailer(context_), "trailer");
    uint8_t* data = nullptr;
    const int size = avio_close_dyn_buf(context_->pb, &data);
    context_->pb = nullptr;
    std::vector<uint8_t> out(data, data + size);
    av_free(data);
    return out;
  }

 private:
  AVFormatContext* context_ = nullptr;
};

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Writes the interleaved float samples [first, first + count frames) into the frame's format.
void fill_frame(AVFrame& frame, const AudioClip& clip, size_t first, int count) {
  const int channels = int(clip.channels);
  const auto format = AVSampleFormat(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  for (int i = 0; i < frame.nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      const size_t at = (first + size_t(i)) * size_t(channels) + size_t(c);
      const float v = i < count && at < clip.interleaved.size() ? std::clamp(clip.interleaved[at], -1.0f, 1.0f) : 0.0f;
      const int index = planar ? i : i * channels + c;
      uint8_t* plane = frame.extended_data[planar ? c : 0];
      switch (packed) {
        case AV_SAMPLE_FMT_S16:
          reinterpret_cast<int16_t*>(plane)[index] = int16_t(std::lrint(std::min(v * 32768.0f, 32767.0f)));
          break;
        case AV_SAMPLE_FMT_S32:
          reinterpret_cast<int32_t*>(plane)[index] = int32_t(std::llrint(std::min(double(v) * 2147483648.0, 2147483647.0)));
          break;
        case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(plane)[index] = v; break;
        default: throw std::runtime_error("encode_audio: unhandled sample format");
      }
    }
  }
}

void write_packets(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream, const AVFrame* frame) {
  check(avcodec_send_frame(encoder, frame), "send frame");
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  while (true) {
    const int r = avcodec_receive_packet(encoder, packet.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    check(r, "receive packet");
    av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    check(av_interleaved_write_frame(output, packet.get()), "write packet");
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_audio(const AudioClip& clip) {
  const AVCodec* codec = avcodec_find_encoder_by_name(clip.encoder.c_str());
  if (!codec || !av_guess_format(clip.muxer.c_str(), nullptr, nullptr)) return std::nullopt;
  MemoryOutput output(clip.muxer);
  std::unique_ptr<AVCodecContext, CodecFree> encoder(avcodec_alloc_context3(codec));
  encoder->sample_rate = int(clip.sample_rate);
  av_channel_layout_default(&encoder->ch_layout, int(clip.channels));
  encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  encoder->time_base = AVRational{1, int(clip.sample_rate)};
  encoder->bit_rate = 96000;
  encoder->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (output.get()->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(encoder.get(), codec, nullptr), "open encoder");

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  check(avcodec_parameters_from_context(stream->codecpar, encoder.get()), "stream parameters");
  stream->time_base = encoder->time_base;
  check(avformat_write_header(output.get(), nullptr), "header");

  const size_t frames = clip.interleaved.size() / std::max<uint32_t>(clip.channels, 1);
  const bool any_size = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || encoder->frame_size == 0;
  const bool short_last = any_size || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  const int step = any_size ? 1024 : encoder->frame_size;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  for (size_t first = 0; first < frames; first += size_t(step)) {
    const int count = int(std::min<size_t>(size_t(step), frames - first));
    frame->nb_samples = short_last ? count : step;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "frame layout");
    check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
    fill_frame(*frame, clip, first, count);
    frame->pts = int64_t(first);
    write_packets(encoder.get(), output.get(), stream, frame.get());
    av_frame_unref(frame.get());
  }
  write_packets(encoder.get(), output.get(), stream, nullptr);
  return output.finish();
}

std::vector<uint8_t> write_raw_stream(const std::string& muxer, const RawStream& raw) {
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
    packet->duration = raw.video ? 1 : 160;
    pts += packet->duration;
    packet->flags |= AV_PKT_FLAG_KEY;
    check(av_write_frame(output.get(), packet.get()), "write packet");
    av_packet_unref(packet.get());
  }
  return output.finish();
}

std::vector<uint8_t> pcm16_wav(const std::vector<float>& interleaved, uint32_t sample_rate, uint32_t channels) {
  const uint32_t data_bytes = uint32_t(interleaved.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + data_bytes);
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(t[i]));
  };
  tag("RIFF");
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
  for (float v : interleaved) put(uint16_t(int16_t(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)))), 2);
  return out;
}

std::vector<float> gliding_tone(size_t samples, uint32_t sample_rate, float amplitude) {
  std::vector<float> x(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / double(sample_rate);
    const double glide = std::fmod(t, 8.0);  // 180 Hz rising to 820 Hz, every 8 s
    x[i] = float(amplitude * std::sin(2 * M_PI * (180.0 * glide + 40.0 * glide * glide)) *
                 (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
  }
  return x;
}

}  // namespace tessel::audio::test_support
