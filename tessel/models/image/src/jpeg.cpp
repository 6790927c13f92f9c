// JPEG through libjpeg-turbo. Errors arrive by longjmp (see png.cpp for the rule that follows);
// warnings about corrupt data are errors too: a damaged file is refused, not half-decoded.

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "formats.h"

namespace tessel::models::image::detail {
namespace {

// `base` has to stay the first member: libjpeg keeps only a pointer to it, and on_error_exit casts
// that pointer back to the whole struct.
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX + 32];
};

// libjpeg expects error_exit never to return, so the text is saved first and control then jumps to
// the setjmp in decode_into.
void on_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  std::snprintf(errors->error, sizeof errors->error, "%s", text);
  std::longjmp(errors->jump, 1);
}

void on_message(j_common_ptr info, int level) {
  // Levels of zero and above are trace messages and are dropped.
  if (level < 0) on_error_exit(info);  // a warning: corrupt or truncated data
}

bool decode_into(std::span<const uint8_t> bytes, JpegErrors& errors, DecodedImage& out, std::string& refusal) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error_exit;
  errors.base.emit_message = on_message;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Checked before jpeg_start_decompress, which allocates the library's working buffers for the
  // picture.
  refusal = check_caps(info.image_width, info.image_height);
  if (!refusal.empty()) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Must be settled before decompression starts. Grey stays at one channel and YCbCr is converted
  // to RGB, so output_components comes out as 1 or 3.
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE: info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_YCbCr:
    case JCS_RGB: info.out_color_space = JCS_RGB; break;
    default:
      std::snprintf(errors.error, sizeof errors.error, "unsupported JPEG colour space (CMYK or YCCK)");
      jpeg_destroy_decompress(&info);
      return false;
  }
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.channels = static_cast<uint8_t>(info.output_components);
  out.bit_depth = 8;
  const size_t row_bytes = size_t{out.width} * out.channels;
  try {
    // An exception leaving here would skip jpeg_destroy_decompress, as `info` has no destructor;
    // it is caught and turned into a message.
    out.data.resize(row_bytes * out.height);
  } catch (...) {
    std::snprintf(errors.error, sizeof errors.error, "out of memory for the JPEG pixels");
    jpeg_destroy_decompress(&info);
    return false;
  }
  // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out afresh
  // from it on each turn.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data.data() + size_t{info.output_scanline} * row_bytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Reads on to the end-of-image marker, so a warning raised here still fails the picture though
  // its rows are filled.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

common::Result<DecodedImage, std::string> decode_jpeg(std::span<const uint8_t> bytes) {
  JpegErrors errors{};
  DecodedImage out;
  std::string refusal;
  if (!decode_into(bytes, errors, out, refusal)) {
    // A cap refusal goes out as it stands, without the "JPEG: " prefix kept for decoding errors.
    if (!refusal.empty()) return common::fail(std::move(refusal));
    return common::fail("JPEG: " + std::string(errors.error));
  }
  return out;
}

}  // namespace tessel::models::image::detail
