// The FFmpeg side of audio decoding. The bytes come from outside (uploads, named files), so the
// demuxer is held to a fixed list of audio containers and may open nothing besides them: a
// playlist or concatenation format could otherwise make it read local files or the network.

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/declared_length.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/audio/resample.h"
#include "tessel/audio/wav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

namespace tessel::audio {
namespace {

constexpr const char* kTarget = "tessel_audio::wav";
constexpr const char* kAllowedDemuxers = "wav,mp3,flac,ogg,matroska,webm,mov,mp4,m4a,aac";
constexpr int kIoBufferSize = 64 * 1024;

using common::LogField;
using common::LogLevel;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f seconds", seconds);
  return text;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg's own messages go to the debug log: every failure that matters is reported by decode.
void forward_ffmpeg_log(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !common::log_enabled(LogLevel::Debug)) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  COMMON_LOG(LogLevel::Debug, kTarget, "ffmpeg", {{"line", text}});
}

struct MemorySource {
  std::span<const uint8_t> bytes;
  int64_t position = 0;
};

int read_memory(void* opaque, uint8_t* buffer, int size) {
  auto* source = static_cast<MemorySource*>(opaque);
  const int64_t left = int64_t(source->bytes.size()) - source->position;
  if (left <= 0) return AVERROR_EOF;
  const int n = int(std::min<int64_t>(left, size));
  std::memcpy(buffer, source->bytes.data() + source->position, size_t(n));
  source->position += n;
  return n;
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
  auto* source = static_cast<MemorySource*>(opaque);
  const int64_t size = int64_t(source->bytes.size());
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += source->position; break;
    case SEEK_END: offset += size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0 || offset > size) return AVERROR(EINVAL);
  source->position = offset;
  return offset;
}

// Every nested open a demuxer asks for (a playlist entry, a referenced track file) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  common::log(LogLevel::Warn, kTarget, "audio container asked to open another resource; refused",
              {{"url", url ? url : ""}});
  return AVERROR(EPERM);
}

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The channel count the container declares: positions present, a plain count, (n + 1)^2 for an
// ambisonic layout of order n, or the list's length; 1 when nothing usable is declared.
uint32_t declared_channels(const AVChannelLayout& layout) {
  uint64_t count = 0;
  switch (layout.order) {
    case AV_CHANNEL_ORDER_NATIVE: count = uint64_t(std::popcount(layout.u.mask)); break;
    case AV_CHANNEL_ORDER_UNSPEC:
    case AV_CHANNEL_ORDER_CUSTOM: count = uint64_t(std::max(layout.nb_channels, 0)); break;
    case AV_CHANNEL_ORDER_AMBISONIC: {
      // Non-diegetic channels (the mask) follow the ambisonic ones.
      const int ambisonic = layout.nb_channels - std::popcount(layout.u.mask);
      if (ambisonic > 0) {
        const uint64_t order = uint64_t(std::sqrt(double(ambisonic))) - 1;
        count = (order + 1) * (order + 1);
      }
      break;
    }
  }
  return count == 0 || count > UINT32_MAX ? 1u : uint32_t(count);
}

// Integers scaled so that full scale is +-1.0; floats as they are.
template <class T>
float to_f32(T value) {
  if constexpr (std::is_same_v<T, uint8_t>) return (float(value) - 128.0f) / 128.0f;
  else if constexpr (std::is_same_v<T, int16_t>) return float(value) / 32768.0f;
  else if constexpr (std::is_same_v<T, int32_t>) return float(double(value) / 2147483648.0);
  else if constexpr (std::is_same_v<T, int64_t>) return float(double(value) / 9223372036854775808.0);
  else return float(value);
}

template <class T>
void push_frame(const AVFrame& frame, int channels, bool planar, MonoMixer& mixer) {
  const int n = frame.nb_samples;
  if (planar) {
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) mixer.push(to_f32(reinterpret_cast<const T*>(frame.extended_data[c])[i]));
  } else {
    const T* data = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (int64_t i = 0, total = int64_t(n) * channels; i < total; ++i) mixer.push(to_f32(data[i]));
  }
}

// Appends the frame's samples, interleaved, to the mixer; false for a sample format with no
// conversion.
bool push_samples(const AVFrame& frame, MonoMixer& mixer) {
  const int channels = frame.ch_layout.nb_channels;
  const auto format = AVSampleFormat(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: push_frame<uint8_t>(frame, channels, planar, mixer); return true;
    case AV_SAMPLE_FMT_S16: push_frame<int16_t>(frame, channels, planar, mixer); return true;
    case AV_SAMPLE_FMT_S32: push_frame<int32_t>(frame, channels, planar, mixer); return true;
    case AV_SAMPLE_FMT_S64: push_frame<int64_t>(frame, channels, planar, mixer); return true;
    case AV_SAMPLE_FMT_FLT: push_frame<float>(frame, channels, planar, mixer); return true;
    case AV_SAMPLE_FMT_DBL: push_frame<double>(frame, channels, planar, mixer); return true;
    default: return false;
  }
}

// One decoding run over an opened track.
struct TrackDecoder {
  AVCodecContext* codec;
  AVFrame* frame;
  MonoMixer mixer;
  uint64_t interleaved = 0;  // samples appended, all channels counted
  uint64_t max_frames;
  uint64_t max_seconds;
  std::optional<double> declared;  // the container's length, in seconds
  bool declared_limit;              // max_seconds follows from `declared`, not the decoder's limit
  std::optional<Resampler> resampler;  // set: each frame's mono samples leave at 16 kHz
  std::vector<float> resampled;

  void warn_corrupt(int code) const {
    common::log(LogLevel::Warn, kTarget, "skipping corrupt audio packet", {{"msg", av_error_text(code)}});
  }

  // Takes every frame the decoder has ready.
  WavResult<void> drain() {
    while (true) {
      const int r = avcodec_receive_frame(codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR_INVALIDDATA) {
        warn_corrupt(r);
        continue;
      }
      if (r < 0) return common::fail(WavError::decode(av_error_text(r)));
      const bool converted = push_samples(*frame, mixer);
      interleaved += uint64_t(frame->nb_samples) * uint64_t(std::max(frame->ch_layout.nb_channels, 0));
      av_frame_unref(frame);
      if (!converted) return common::fail(WavError::decode("unsupported sample format"));
      if (mixer.frames() > max_frames)
        return common::fail(WavError::decode(
            declared_limit ? "decoded more than " + std::to_string(max_seconds) + " seconds of audio from a file that declares " +
                                 seconds_text(*declared)
                           : "decoded audio is longer than the limit of " + std::to_string(max_seconds) + " seconds"));
      if (resampler) {
        resampler->push(mixer.ready(), resampled);
        mixer.clear_ready();
      }
    }
  }

  // A packet, or the end of the stream when null.
  WavResult<void> feed(const AVPacket* packet) {
    const int r = avcodec_send_packet(codec, packet);
    if (r == AVERROR_INVALIDDATA) {
      warn_corrupt(r);
      return {};
    }
    if (r < 0 && r != AVERROR_EOF) return common::fail(WavError::decode(av_error_text(r)));
    return drain();
  }
};

}  // namespace

WavResult<DecodedAudio> WavDecoder::decode(std::span<const uint8_t> bytes) const { return decode_to(bytes, false); }

WavResult<DecodedAudio> WavDecoder::decode_16k(std::span<const uint8_t> bytes) const {
  try {
    return decode_to(bytes, true);
  } catch (const std::exception& e) {  // the resampler's own allocation
    return common::fail(WavError::decode(std::string("resampling: ") + e.what()));
  }
}

WavResult<DecodedAudio> WavDecoder::decode_to(std::span<const uint8_t> bytes, bool to_16k) const {
  static std::once_flag log_hook;
  std::call_once(log_hook, [] { av_log_set_callback(forward_ffmpeg_log); });
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "decode", {LogField::number("len", bytes.size())});

  MemorySource source{bytes};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return common::fail(WavError::probe("failed to allocate the read buffer"));
  std::unique_ptr<AVIOContext, IoContextFree> io(
      avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_memory, nullptr, seek_memory));
  if (!io) {
    av_free(buffer);
    return common::fail(WavError::probe("failed to allocate the read context"));
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return common::fail(WavError::probe("failed to allocate the container context"));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->format_whitelist = av_strdup(kAllowedDemuxers);
  raw_format->protocol_whitelist = av_strdup("");
  raw_format->io_open = refuse_nested_open;
  // Probed here, with no file-type hint, so that a container outside the list is named.
  const AVInputFormat* input_format = nullptr;
  if (const int r = av_probe_input_buffer2(io.get(), &input_format, "", nullptr, 0, 0); r < 0) {
    avformat_free_context(raw_format);
    return common::fail(WavError::probe(av_error_text(r)));
  }
  if (av_match_list(input_format->name, kAllowedDemuxers, ',') <= 0) {
    avformat_free_context(raw_format);
    return common::fail(WavError::probe("container format '" + std::string(input_format->name) +
                                        "' is not accepted (audio containers only: " + kAllowedDemuxers + ")"));
  }
  // On failure the context is freed and the pointer cleared.
  if (const int r = avformat_open_input(&raw_format, "", input_format, nullptr); r < 0)
    return common::fail(WavError::probe(av_error_text(r)));
  std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);
  // Fills codec parameters that only the first packets carry (raw ADTS, some MP3 files).
  if (const int r = avformat_find_stream_info(format.get(), nullptr); r < 0)
    COMMON_LOG(LogLevel::Debug, kTarget, "stream info incomplete", {{"error", av_error_text(r)}});

  const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return common::fail(WavError::no_audio_track());
  const AVCodecParameters* params = format->streams[track]->codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return common::fail(WavError::no_audio_track());
  if (params->sample_rate <= 0) return common::fail(WavError::decode("missing sample_rate in codec params"));
  const auto sample_rate = uint32_t(params->sample_rate);
  // A header that says 1 Hz makes every byte a second of audio once resampled.
  if (sample_rate < WavDecoder::kMinSampleRate)
    return common::fail(WavError::decode("the track is sampled at " + std::to_string(sample_rate) +
                                         " Hz, too slow to carry speech (" + std::to_string(WavDecoder::kMinSampleRate) +
                                         " Hz and faster are decoded)"));
  const std::optional<double> declared =
      format->duration > 0 ? std::optional<double>(double(format->duration) / AV_TIME_BASE) : std::nullopt;
  const uint32_t channels = declared_channels(params->ch_layout);
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "WAV track selected",
                {LogField::number("sample_rate", sample_rate), LogField::number("n_channels", channels)});

  const AVCodec* codec_def = avcodec_find_decoder(params->codec_id);
  if (!codec_def) return common::fail(WavError::decode("no decoder for audio codec"));
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(codec_def));
  if (!codec) return common::fail(WavError::decode("failed to allocate the decoder"));
  if (const int r = avcodec_parameters_to_context(codec.get(), params); r < 0)
    return common::fail(WavError::decode(av_error_text(r)));
  codec->thread_count = 1;  // frames come back in step with their packets
  if (const int r = avcodec_open2(codec.get(), codec_def, nullptr); r < 0)
    return common::fail(WavError::decode(av_error_text(r)));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return common::fail(WavError::decode("failed to allocate packet buffers"));
  // A decode may run past the declared length only as far as an estimate can be wrong.
  const uint64_t declared_max =
      declared ? uint64_t(std::ceil(common::longest_decode_seconds(*declared))) : UINT64_MAX;
  const uint64_t max_seconds = std::min(max_seconds_, declared_max);
  TrackDecoder decoder{codec.get(), frame.get(), MonoMixer(channels), 0, max_seconds * sample_rate, max_seconds,
                       declared, declared_max < max_seconds_, {}, {}};
  if (to_16k) {
    decoder.resampler.emplace(sample_rate);
    // Room for the length the container declares (within the limit), so that the samples are
    // not copied over and over as they grow.
    if (format->duration > 0) {
      const double seconds = std::min(double(format->duration) / AV_TIME_BASE, double(max_seconds_));
      decoder.resampled.reserve(size_t(seconds * kSpeechSampleRate) + kSpeechSampleRate);
    }
  }

  while (true) {
    const int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      common::log(LogLevel::Warn, kTarget, "WAV packet error; stopping decode", {{"error", av_error_text(r)}});
      break;
    }
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    auto fed = decoder.feed(packet.get());
    av_packet_unref(packet.get());
    if (!fed.ok()) return common::fail(std::move(fed).error());
  }
  if (auto flushed = decoder.feed(nullptr); !flushed.ok()) return common::fail(std::move(flushed).error());

  if (decoder.interleaved == 0) return common::fail(WavError::empty());
  if (const double decoded = double(decoder.mixer.frames()) / sample_rate;
      declared && decoded < common::shortest_decode_seconds(*declared))
    return common::fail(WavError::decode("decoded only " + seconds_text(decoded) + " of audio from a file that declares " +
                                         seconds_text(*declared)));
  DecodedAudio out;
  if (decoder.resampler) {
    decoder.resampler->push(decoder.mixer.ready(), decoder.resampled);
    decoder.resampler->finish(decoder.resampled);
    out = {std::move(decoder.resampled), kSpeechSampleRate};
  } else {
    out = {std::move(decoder.mixer).take(), sample_rate};
  }
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "WAV decode done",
                {LogField::number("sample_rate", sample_rate), LogField::number("mono_samples", out.samples.size())});
  return out;
}

}  // namespace tessel::audio
