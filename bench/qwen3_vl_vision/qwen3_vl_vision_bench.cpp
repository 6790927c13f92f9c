// The Qwen3-VL vision tower of the published shape (27 blocks, 1152 wide, 16 heads, MLP 4304,
// patch 16, temporal 2, merge 2, 2304 position rows, deepstack after blocks 8, 16 and 24, output
// 2048 wide) with random f32 weights over a 50 x 62 patch grid (3100 patches, so the attention
// runs in query tiles), beside the f32 matrix-product throughput of the blocks' own projection
// shapes. The blocks share one set of weights, and so do the four mergers: the work is the same
// as a real tower's, the memory far less. One line:
//   vit patches=3100 ms=... gflops=... matmul_f32_gflops=... ratio=...
// Usage: qwen3_vl_vision_bench [repeats]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/f32_arrays.h"
#include "bench/common/median_time.h"
#include "tessel/mlx/memory.h"
#include "tessel/models/qwen3_vl_moe/vision.h"

namespace {

using bench::checked;
using bench::clone;
using bench::ones_f32;
using bench::random_f32;
using tessel::mlx::Array;
using tessel::mlx::Device;
namespace qvl = tessel::models::qwen3_vl_moe;

float spread(int64_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); }

qvl::VisionLinear linear(const Array& weight, const Array& bias) { return {clone(weight), clone(bias)}; }

tessel::models::layers::LayerNorm norm(const Array& weight, const Array& bias, float eps) {
  return {clone(weight), clone(bias), eps};
}

qvl::Qwen3VlMoeVision default_tower() {
  qvl::Qwen3VlMoeVisionConfig c;
  c.deepstack_visual_indexes = {8, 16, 24};
  std::mt19937 random(13);
  const auto d = static_cast<int32_t>(c.hidden_size), inter = static_cast<int32_t>(c.intermediate_size);
  const auto merged = static_cast<int32_t>(c.hidden_size * c.spatial_merge_size * c.spatial_merge_size);
  const auto out = static_cast<int32_t>(c.out_hidden_size);
  const auto patch = static_cast<int32_t>(c.in_channels * c.temporal_patch_size * c.patch_size * c.patch_size);
  qvl::Qwen3VlMoeVision tower;
  tower.config = c;
  tower.head_dim = c.hidden_size / c.num_heads;
  tower.num_grid_per_side = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(c.num_position_embeddings))));
  tower.patch_embed = {random_f32({d, patch}, spread(patch), random), random_f32({d}, 0.01f, random)};
  std::uniform_real_distribution<float> small(-0.02f, 0.02f);
  tower.pos_embed.resize(c.num_position_embeddings * c.hidden_size);
  for (float& v : tower.pos_embed) v = small(random);

  const Array qkv = random_f32({3 * d, d}, spread(d), random), qkv_b = random_f32({3 * d}, 0.01f, random);
  const Array proj = random_f32({d, d}, spread(d), random), proj_b = random_f32({d}, 0.01f, random);
  const Array fc1 = random_f32({inter, d}, spread(d), random), fc1_b = random_f32({inter}, 0.01f, random);
  const Array fc2 = random_f32({d, inter}, spread(inter), random), fc2_b = random_f32({d}, 0.01f, random);
  const Array ones = ones_f32(d), zeros = random_f32({d}, 0.0f, random);
  for (uint64_t i = 0; i < c.depth; ++i) {
    qvl::VisionBlock block;
    block.norm1 = norm(ones, zeros, c.layer_norm_eps);
    block.norm2 = norm(ones, zeros, c.layer_norm_eps);
    block.qkv = linear(qkv, qkv_b);
    block.proj = linear(proj, proj_b);
    block.fc1 = linear(fc1, fc1_b);
    block.fc2 = linear(fc2, fc2_b);
    block.num_heads = static_cast<int32_t>(c.num_heads);
    block.head_dim = static_cast<int32_t>(tower.head_dim);
    block.scale = 1.0f / std::sqrt(static_cast<float>(tower.head_dim));
    tower.blocks.push_back(std::move(block));
  }
  const Array m1 = random_f32({merged, merged}, spread(merged), random), m1_b = random_f32({merged}, 0.01f, random);
  const Array m2 = random_f32({out, merged}, spread(merged), random), m2_b = random_f32({out}, 0.01f, random);
  const Array merged_ones = ones_f32(merged), merged_zeros = random_f32({merged}, 0.0f, random);
  auto merger = [&](bool after) {
    qvl::PatchMerger m;
    m.norm = after ? norm(merged_ones, merged_zeros, c.layer_norm_eps) : norm(ones, zeros, c.layer_norm_eps);
    m.fc1 = linear(m1, m1_b);
    m.fc2 = linear(m2, m2_b);
    m.merged_dim = merged;
    m.norm_after_merge = after;
    return m;
  };
  tower.merger = merger(false);
  for (size_t j = 0; j < c.deepstack_visual_indexes.size(); ++j) tower.deepstack_mergers.push_back(merger(true));
  return tower;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("threads %d\n", tessel::mlx::memory::worker_threads());
  const qvl::Qwen3VlMoeVision tower = default_tower();
  const qvl::Qwen3VlMoeVisionConfig& c = tower.config;
  const std::array<uint64_t, 3> grid = {1, 50, 62};
  const uint64_t n = grid[0] * grid[1] * grid[2];
  const uint64_t patch = c.in_channels * c.temporal_patch_size * c.patch_size * c.patch_size;
  std::mt19937 random(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> pixels(n * patch);
  for (float& v : pixels) v = unit(random);
  const double s = bench::median_seconds(repeats, [&] {
    const auto output = checked(tower.forward(pixels, grid, Device::Gpu));
    (void)checked(output.image_embeds.eval());
  });

  // Multiply-adds: the patch embedding; per block the qkv and output projections, the scores and
  // the weighted values, the two MLP products; the main and deepstack mergers' two products.
  const double rows = static_cast<double>(n), d = static_cast<double>(c.hidden_size);
  const double inter = static_cast<double>(c.intermediate_size), merged = 4 * d;
  const double out = static_cast<double>(c.out_hidden_size);
  const double per_block = rows * d * 4 * d + 2 * rows * rows * d + 2 * rows * d * inter;
  const double mergers = static_cast<double>(1 + c.deepstack_visual_indexes.size()) * (rows / 4) * merged * (merged + out);
  const double flops = 2 * (rows * d * static_cast<double>(patch) + static_cast<double>(c.depth) * per_block + mergers);

  // The blocks' projection products alone, weighted as the tower runs them.
  const auto m = static_cast<int32_t>(n), di = static_cast<int32_t>(c.hidden_size);
  const auto ii = static_cast<int32_t>(c.intermediate_size);
  const double qkv = bench::linear_seconds(m, di, 3 * di, repeats);
  const double proj = bench::linear_seconds(m, di, di, repeats);
  const double up = bench::linear_seconds(m, di, ii, repeats);
  const double down = bench::linear_seconds(m, ii, di, repeats);
  const double matmul_rate = 2 * rows * d * (4 * d + 2 * inter) / (qkv + proj + up + down) / 1e9;
  const double rate = flops / s / 1e9;
  std::printf("vit patches=%llu ms=%.1f gflops=%.1f matmul_f32_gflops=%.1f ratio=%.2f\n",
              static_cast<unsigned long long>(n), s * 1e3, rate, matmul_rate, rate / matmul_rate);
  return 0;
}
