// Image input figures for this machine, one line per case:
//   image preprocess: a 1920 x 1080 JPEG decoded, resized (fixed-point bicubic) and rescaled by
//   the Gemma 4 processor with its default settings;
//   vision encode: the default Gemma 4 vision tower (768 wide, 16 blocks, 12 heads, patch 16,
//   pooling 3) over a 768 x 768 image (48 x 48 = 2304 patches), random weights, f32, beside the
//   f32 matrix-product throughput of the tower's own projection shapes.
// The tower's blocks share one set of weights: the work is the same, the memory a sixteenth.
// Usage: vision_bench [repeats] [only]   (only: run the cases whose name contains it)

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/common/f32_arrays.h"
#include "bench/common/gemma4_default_tower.h"
#include "bench/common/median_time.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/gemma4/vision/tower.h"

namespace {

using bench::checked;
using bench::random_f32;
using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;
namespace ops = tessel::mlx::ops;
namespace g4 = tessel::models::gemma4;
namespace vision = tessel::models::gemma4::vision;

// A photograph-like picture: smooth colour gradients with some noise, so the JPEG carries
// detail in every block.
std::vector<uint8_t> synthetic_rgb(int width, int height) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      const double base[3] = {255 * u, 255 * v, 128 + 100 * std::sin(12 * u + 7 * v)};
      for (int c = 0; c < 3; ++c) {
        const int value = static_cast<int>(base[c]) + noise(random);
        rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return rgb;
}

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

void bench_preprocess(int repeats) {
  const int width = 1920, height = 1080;
  const std::vector<uint8_t> jpeg = encode_jpeg(synthetic_rgb(width, height), width, height);
  const g4::Gemma4ImageProcessor processor;
  uint64_t out_h = 0, out_w = 0;
  const double s = bench::median_seconds(repeats, [&] {
    const auto prepared = checked(processor.preprocess(jpeg));
    out_h = prepared.first.height;
    out_w = prepared.first.width;
  });
  std::printf("image preprocess src=%dx%d dst=%llux%llu ms=%.2f\n", width, height,
              static_cast<unsigned long long>(out_h), static_cast<unsigned long long>(out_w), s * 1e3);
  // Its two stages on their own: the decode, and the resize of the decoded picture.
  tessel::models::image::RgbImage rgb;
  const double decode = bench::median_seconds(repeats, [&] {
    auto decoded = tessel::models::image::decode_rgb8(jpeg);
    if (!decoded) std::exit(1);
    rgb = std::move(decoded).value();
  });
  std::printf("image decode jpeg src=%dx%d ms=%.2f\n", width, height, decode * 1e3);
  const double resize = bench::median_seconds(repeats, [&] {
    (void)g4::resize_rgb8_fixed(rgb.rgb, rgb.height, rgb.width, out_h, out_w);
  });
  std::printf("image resize bicubic src=%dx%d dst=%llux%llu ms=%.2f\n", width, height,
              static_cast<unsigned long long>(out_h), static_cast<unsigned long long>(out_w), resize * 1e3);
}

void bench_encode(int repeats) {
  const vision::VisionModel model = bench::gemma4_default_tower();
  const vision::Gemma4VisionConfig& c = model.config;
  const int64_t side = 768, p = static_cast<int64_t>(c.patch_size);
  const int64_t n = (side / p) * (side / p);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  g4::Gemma4PixelValues image{std::vector<float>(static_cast<size_t>(3 * side * side)), side, side};
  for (float& v : image.pixels) v = unit(random);
  const double s = bench::median_seconds(repeats, [&] {
    (void)checked(model.forward(image, Device::Gpu)).eval();
  });

  // Multiply-adds of the tower: the patch projection, then per block the four attention
  // projections, the scores and the weighted values, and the three MLP products.
  const double d = static_cast<double>(c.hidden_size), inter = static_cast<double>(c.intermediate_size);
  const double q_width = static_cast<double>(c.num_attention_heads * c.head_dim);
  const double kv_width = static_cast<double>(c.num_key_value_heads * c.head_dim);
  const double rows = static_cast<double>(n);
  const double per_block = rows * d * (2 * q_width + 2 * kv_width) + 2 * rows * rows * q_width + 3 * rows * d * inter;
  const double flops = 2 * (rows * d * 3.0 * static_cast<double>(p * p) + static_cast<double>(c.num_hidden_layers) * per_block);

  // The same projection products alone, weighted as the tower runs them.
  const auto m = static_cast<int32_t>(n), di = static_cast<int32_t>(c.hidden_size);
  const auto ii = static_cast<int32_t>(c.intermediate_size), qi = static_cast<int32_t>(q_width);
  const double square = bench::linear_seconds(m, di, qi, repeats);
  const double up = bench::linear_seconds(m, di, ii, repeats);
  const double down = bench::linear_seconds(m, ii, di, repeats);
  const double matmul_flops = 2 * rows * d * (2 * q_width + 3 * inter);
  const double matmul_rate = matmul_flops / (2 * square + 2 * up + down) / 1e9;
  const double rate = flops / s / 1e9;
  std::printf("vision encode tower=gemma4-default patches=%lld ms=%.1f gflops=%.1f matmul_f32_gflops=%.1f ratio=%.2f\n",
              static_cast<long long>(n), s * 1e3, rate, matmul_rate, rate / matmul_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  std::printf("threads %d\n", tessel::mlx::memory::worker_threads());
  if (wanted("image preprocess")) bench_preprocess(repeats);
  if (wanted("vision encode")) bench_encode(repeats);
  return 0;
}
