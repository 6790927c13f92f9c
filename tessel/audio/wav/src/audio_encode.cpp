// Encoding through libavcodec into a muxer writing to memory. Frames are cut at the encoder's
// own frame size (zero-padded at the end where the codec needs whole frames) and converted
// from floats to the first sample format the encoder takes.

#include "tessel/audio/audio_encode.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace tessel::audio {
namespace {

// Gives texts such as "open encoder: Invalid argument", with the step first and FFmpeg's
// description of the code after it.
std::string failure(int code, const char* step) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::string(step) + ": " + text;
}

// FFmpeg's free functions take the address of a pointer and null it. The by-value parameter
// supplies that address, so the unique_ptr's own pointer is not touched.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

WavError encode_error(std::string message) { return {WavError::Kind::Encode, std::move(message)}; }

// Writes frames [first, first + count) of the samples into the frame's format; the rest of the
// frame is silence. False for a sample format with no conversion.
bool fill_frame(AVFrame& frame, std::span<const float> interleaved, int channels, size_t first, int count) {
  const auto format = AVSampleFormat(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // Planar formats are mapped to their packed counterpart, so one comparison covers both layouts
  // of a sample type.
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  if (packed != AV_SAMPLE_FMT_S16 && packed != AV_SAMPLE_FMT_S32 && packed != AV_SAMPLE_FMT_FLT) return false;
  for (int i = 0; i < frame.nb_samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      // For stereo with first = 1024, i = 3 and c = 1 this is 1027 * 2 + 1 = 2055.
      const size_t at = (first + size_t(i)) * size_t(channels) + size_t(c);
      const float raw = i < count && at < interleaved.size() ? interleaved[at] : 0.0f;
      // std::clamp would let NaN through, and converting NaN to an integer has no defined result.
      const float v = std::isnan(raw) ? 0.0f : std::clamp(raw, -1.0f, 1.0f);
      // Planar frames hold one plane per channel, packed ones hold all channels interleaved in
      // plane 0. extended_data also reaches the planes beyond the eight that data has room for.
      const int index = planar ? i : i * channels + c;
      uint8_t* plane = frame.extended_data[planar ? c : 0];
      // -1 maps to -32768, but +1 would give 32768, which does not fit and is capped at 32767. The
      // 32-bit case computes in double because a float cannot represent 2147483647 and would round
      // it up to an overflowing value.
      if (packed == AV_SAMPLE_FMT_S16)
        reinterpret_cast<int16_t*>(plane)[index] = int16_t(std::lrint(std::min(v * 32768.0f, 32767.0f)));
      else if (packed == AV_SAMPLE_FMT_S32)
        reinterpret_cast<int32_t*>(plane)[index] = int32_t(std::llrint(std::min(double(v) * 2147483648.0, 2147483647.0)));
      else
        reinterpret_cast<float*>(plane)[index] = v;
    }
  }
  return true;
}

// Sends one frame and writes out the packets it completes, which may be none. A null frame starts
// the flush, after which the encoder accepts no more input.
WavResult<void> write_packets(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream, const AVFrame* frame) {
  if (const int r = avcodec_send_frame(encoder, frame); r < 0) return common::fail(encode_error(failure(r, "send frame")));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return common::fail(encode_error("failed to allocate a packet"));
  while (true) {
    const int r = avcodec_receive_packet(encoder, packet.get());
    // EAGAIN means the encoder wants another frame, EOF that the flush is complete; both end the
    // call successfully. Draining this far each time leaves the encoder ready for the next send.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return common::fail(encode_error(failure(r, "receive packet")));
    // The muxer may have replaced the stream's time base while writing the header. With 1/24000 in
    // the encoder and 1/48000 in the stream, a timestamp of 1024 becomes 2048.
    av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    if (const int w = av_interleaved_write_frame(output, packet.get()); w < 0)
      return common::fail(encode_error(failure(w, "write packet")));
  }
}

}  // namespace

MemoryMuxer::~MemoryMuxer() {
  if (!context_) return;
  // pb is still set when finish() was not reached or its trailer failed. avformat_free_context
  // does not release it, and the buffer that closing hands over has to be freed as well.
  if (context_->pb) {
    uint8_t* data = nullptr;
    avio_close_dyn_buf(context_->pb, &data);
    av_free(data);
  }
  avformat_free_context(context_);
}

int MemoryMuxer::open(const std::string& muxer) {
  // If the second step below fails, context_ stays set and the destructor frees it.
  if (const int r = avformat_alloc_output_context2(&context_, nullptr, muxer.c_str(), nullptr); r < 0) return r;
  return avio_open_dyn_buf(&context_->pb);
}

// The header must have been written before this call, since av_write_trailer relies on it.
WavResult<std::vector<uint8_t>> MemoryMuxer::finish() {
  if (const int r = av_write_trailer(context_); r < 0)
    return common::fail(WavError{WavError::Kind::Encode, failure(r, "trailer")});
  uint8_t* data = nullptr;
  const int size = avio_close_dyn_buf(context_->pb, &data);
  // Closing has freed the I/O context; without this reset the destructor would close it again.
  context_->pb = nullptr;
  std::vector<uint8_t> out(data, data + std::max(size, 0));
  av_free(data);
  return out;
}

// Looks the names up without opening anything, so encode_audio_file can still fail, for example on
// an experimental encoder that the spec does not allow.
bool can_encode(const EncodeSpec& spec) {
  return avcodec_find_encoder_by_name(spec.encoder.c_str()) != nullptr &&
         av_guess_format(spec.muxer.c_str(), nullptr, nullptr) != nullptr;
}

WavResult<std::vector<uint8_t>> encode_audio_file(const EncodeSpec& spec, std::span<const float> interleaved) {
  const AVCodec* codec = avcodec_find_encoder_by_name(spec.encoder.c_str());
  if (!codec) return common::fail(encode_error("this FFmpeg build has no encoder '" + spec.encoder + "'"));
  // Zero channels would divide by zero in the frame count below, and a zero rate would give a time
  // base of 1/0.
  if (spec.channels == 0 || spec.sample_rate == 0) return common::fail(encode_error("no channels or no sample rate"));
  MemoryMuxer output;
  if (const int r = output.open(spec.muxer); r < 0) return common::fail(encode_error(failure(r, "output context")));
  std::unique_ptr<AVCodecContext, CodecFree> encoder(avcodec_alloc_context3(codec));
  if (!encoder) return common::fail(encode_error("failed to allocate the encoder"));
  encoder->sample_rate = int(spec.sample_rate);
  av_channel_layout_default(&encoder->ch_layout, int(spec.channels));
  encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // One tick is one sample per channel, so a frame's pts is simply the index of its first sample.
  encoder->time_base = AVRational{1, int(spec.sample_rate)};
  encoder->bit_rate = spec.bit_rate;
  if (spec.allow_experimental) encoder->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // Some containers keep the codec's setup data in their header. The flag has to be set before
  // avcodec_open2, which produces that data for the stream parameters copied below.
  if (output.get()->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int r = avcodec_open2(encoder.get(), codec, nullptr); r < 0)
    return common::fail(encode_error(failure(r, "open encoder")));

  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (!stream) return common::fail(encode_error("failed to add the stream"));
  if (const int r = avcodec_parameters_from_context(stream->codecpar, encoder.get()); r < 0)
    return common::fail(encode_error(failure(r, "stream parameters")));
  stream->time_base = encoder->time_base;
  if (const int r = avformat_write_header(output.get(), nullptr); r < 0)
    return common::fail(encode_error(failure(r, "header")));

  // A trailing incomplete frame is dropped: 7 stereo values give 3 frames. With no frames the loop
  // is skipped, but the flush and the trailer still run.
  const size_t frames = interleaved.size() / spec.channels;
  const bool any_size = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || encoder->frame_size == 0;
  const bool short_last = any_size || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  const int step = any_size ? 1024 : encoder->frame_size;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) return common::fail(encode_error("failed to allocate a frame"));
  for (size_t first = 0; first < frames; first += size_t(step)) {
    const int count = int(std::min<size_t>(size_t(step), frames - first));
    // With a step of 1024, 2500 frames are cut into 1024, 1024 and 452. The last piece is sent as
    // 452 where the codec allows it, otherwise as 1024 with silence behind the 452.
    frame->nb_samples = short_last ? count : step;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    if (const int r = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout); r < 0)
      return common::fail(encode_error(failure(r, "frame layout")));
    // The buffer's size follows from the sample count, format and layout, so those are set first.
    if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0)
      return common::fail(encode_error(failure(r, "frame buffer")));
    if (!fill_frame(*frame, interleaved, int(spec.channels), first, count))
      return common::fail(encode_error("unsupported sample format of encoder '" + spec.encoder + "'"));
    frame->pts = int64_t(first);
    TRY_VOID(write_packets(encoder.get(), output.get(), stream, frame.get()));
    // The encoder may still hold a reference to the samples, so each round gets a new buffer.
    // Unref also resets the fields, which is why they are set again on every pass.
    av_frame_unref(frame.get());
  }
  // Encoders may hold back frames; without this flush before the trailer, the end of the audio
  // would be missing.
  TRY_VOID(write_packets(encoder.get(), output.get(), stream, nullptr));
  return output.finish();
}

}  // namespace tessel::audio
