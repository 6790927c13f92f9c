// PNG through libpng. libpng reports errors by longjmp, so the function that calls it holds no
// C++ object of its own past setjmp: the output lives in the caller's frame and the error text
// in a plain buffer.

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "formats.h"

namespace tessel::models::image::detail {
namespace {

struct PngInput {
  const uint8_t* data;
  size_t size;
  size_t offset;
  char error[200];
};

void on_error(png_structp png, png_const_charp message) {
  auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(input->error, sizeof input->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->size - input->offset < length) png_error(png, "truncated PNG data");
  std::memcpy(out, input->data + input->offset, length);
  input->offset += length;
}

// Decodes into `out`; on failure returns false with the reason in input.error (or in `refusal`
// when the header is over the caps).
bool decode_into(PngInput& input, DecodedImage& out, std::string& refusal, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(input.error, sizeof input.error, "cannot start the PNG decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(input.error, sizeof input.error, "cannot start the PNG decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &input, read_bytes);
  // The caps below are ours; libpng's own width limit must not refuse first with its own text.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  refusal = check_caps(width, height);
  if (!refusal.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int color_type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = width;
  out.height = height;
  out.channels = png_get_channels(png, info);
  out.bit_depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != size_t{width} * out.channels * (out.bit_depth / 8)) {
    std::snprintf(input.error, sizeof input.error, "unexpected PNG row layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    out.data.resize(row_bytes * height);
    rows.resize(height);
  } catch (...) {
    std::snprintf(input.error, sizeof input.error, "out of memory for the PNG pixels");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (size_t y = 0; y < height; ++y) rows[y] = out.data.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

common::Result<DecodedImage, std::string> decode_png(std::span<const uint8_t> bytes) {
  PngInput input{bytes.data(), bytes.size(), 0, {}};
  DecodedImage out;
  std::string refusal;
  std::vector<png_bytep> rows;
  if (!decode_into(input, out, refusal, rows)) {
    if (!refusal.empty()) return common::fail(std::move(refusal));
    return common::fail("PNG: " + std::string(input.error));
  }
  return out;
}

}  // namespace tessel::models::image::detail
