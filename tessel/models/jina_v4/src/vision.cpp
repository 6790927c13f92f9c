// The vision tower's forward and its loading (all weights converted to f32 once, at load).

#include "tessel/models/jina_v4/vision.h"

#include <algorithm>
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/shard_tensors.h"
#include "support.h"

namespace tessel::models::jina_v4 {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

// Goes to each tensor load in this file and heads the message when a tensor is missing.
constexpr const char* kVisionWhat = "jina-v4 vision";

// The final true asks for f32 weights. A bias that no shard lists leaves the optional empty and is
// not an error.
Result<VisionLinear> load_linear(ShardTensors& st, const std::string& prefix) {
  WeightAndBias parts = TRY(load_weight_and_bias(st, prefix, kVisionWhat, true));
  return VisionLinear{std::move(parts.weight), std::move(parts.bias)};
}

}  // namespace

Result<Array> VisionLinear::forward(const Array& x, Device device) const {
  // The weight is stored as [out, in] while x holds one sample per row, so the transpose lets [n,
  // in] times [in, out] give [n, out].
  const Array wt = TRY(weight.transpose({1, 0}, device));
  Array y = TRY(ops::matmul::matmul(x, wt, device));
  if (bias) y = TRY(ops::arith::add(y, *bias, device));
  return y;
}

// Gate and up are two projections of the same input. They are joined element by element, so their
// output widths must agree, and down_proj then maps the result to its own output width.
Result<Array> VisionMlp::forward(const Array& z, Device device) const {
  const Array gate = TRY(gate_proj.forward(z, device));
  const Array up = TRY(up_proj.forward(z, device));
  return down_proj.forward(TRY(mlx::fast_ops::swiglu(gate, up, device)), device);
}

Result<Array> apply_rotary_pos_emb_vision(const Array& x, const Array& cos, const Array& sin, Device device) {
  const std::vector<int32_t> s = x.shape();
  const int32_t n = s.at(0), heads = s.at(1), d = s.at(2), half = d / 2;
  // The middle axis of size 1 lets all heads at a position share that position's angles.
  const Array c = TRY(cos.reshape({n, 1, d}, device));
  const Array sn = TRY(sin.reshape({n, 1, d}, device));
  const Array x1 = TRY(x.slice({0, 0, 0}, {n, heads, half}, {1, 1, 1}, device));
  const Array x2 = TRY(x.slice({0, 0, half}, {n, heads, d}, {1, 1, 1}, device));
  const Array neg = TRY(ops::arith::negative(x2, device));
  // Builds (-x2, x1), which pairs element i with element i + half. For d = 4, {a, b, c, d} becomes
  // {-c, -d, a, b}, so the first output is a * cos - c * sin and the third is c * cos + a * sin.
  // This is a true rotation only if the two halves of cos and sin repeat the same angles.
  const Array rotated = TRY(ops::arith::concatenate({&neg, &x1}, 2, device));
  const Array xc = TRY(ops::arith::multiply(x, c, device));
  const Array rs = TRY(ops::arith::multiply(rotated, sn, device));
  return ops::arith::add(xc, rs, device);
}

Result<Array> Block::forward(const Array& x, const Array& cos, const Array& sin, const Array& mask,
                             Device device) const {
  const int32_t n = TRY(x.dim(0));
  const int32_t c = num_heads * head_dim;
  const Array y = TRY(mlx::fast_ops::rms_norm(x, &norm1, eps, device));
  // The qkv layer gives one row of 3 * num_heads * head_dim values per patch. Bringing the axis of
  // size 3 to the front lets the loop below take query, key and value as slices 0, 1 and 2.
  Array parts = TRY(TRY(qkv.forward(y, device)).reshape({n, 3, num_heads, head_dim}, device));
  parts = TRY(parts.transpose({1, 0, 2, 3}, device));
  Array heads[3];
  for (int32_t i = 0; i < 3; ++i) {
    const Array one = TRY(parts.slice({i, 0, 0, 0}, {i + 1, n, num_heads, head_dim}, {1, 1, 1, 1}, device));
    heads[i] = TRY(one.reshape({n, num_heads, head_dim}, device));
  }
  // Only queries and keys are rotated. Position thus affects the attention weights, while the
  // values in heads[2] are mixed as they are.
  heads[0] = TRY(apply_rotary_pos_emb_vision(heads[0], cos, sin, device));
  heads[1] = TRY(apply_rotary_pos_emb_vision(heads[1], cos, sin, device));
  for (Array& h : heads) {
    // Attention runs over the second-last axis, so heads must move ahead of patches and a batch
    // axis of 1 is added.
    h = TRY(h.transpose({1, 0, 2}, device));
    h = TRY(h.reshape({1, num_heads, n, head_dim}, device));
  }
  Array a = TRY(mlx::fast_ops::scaled_dot_product_attention(heads[0], heads[1], heads[2], "array", &mask, scale, device));
  a = TRY(a.reshape({num_heads, n, head_dim}, device));
  // Patches go back in front of heads before the last two axes are joined. Reshaping without this
  // transpose would keep the element count but mix values of different patches in one row.
  a = TRY(a.transpose({1, 0, 2}, device));
  a = TRY(a.reshape({n, c}, device));
  a = TRY(proj.forward(a, device));
  // The residual adds the input from before the norm, x rather than y. The second half does the
  // same with h.
  const Array h = TRY(ops::arith::add(x, a, device));
  const Array m = TRY(mlp.forward(TRY(mlx::fast_ops::rms_norm(h, &norm2, eps, device)), device));
  return ops::arith::add(h, m, device);
}

Result<Array> PatchMerger::forward(const Array& x, Device device) const {
  Array y = TRY(mlx::fast_ops::rms_norm(x, &ln_q, eps, device));
  // Joins each run of consecutive patch rows into one: with a hidden size of 1280 and a merge unit
  // of 4, four rows become one of 5120. This is correct only while the patches of a merge square
  // stay next to each other.
  y = TRY(y.reshape({-1, input_width}, device));
  y = TRY(mlp0.forward(y, device));
  y = TRY(ops::activation::gelu(y, device));
  return mlp2.forward(y, device);
}

Result<Array> JinaV4Vision::forward(const PixelValues& image, Device device) const {
  const uint64_t m = config.spatial_merge_size, u = config.merge_unit();
  if (image.grid_h % m != 0 || image.grid_w % m != 0) {
    return common::fail(Error::model("jina-v4 vision: grid " + std::to_string(image.grid_h) + "x" +
                                     std::to_string(image.grid_w) + " not divisible by spatial_merge_size " +
                                     std::to_string(m)));
  }
  if (image.num_patches % u != 0) {
    return common::fail(Error::model("jina-v4 vision: num_patches " + std::to_string(image.num_patches) +
                                     " not divisible by merge_unit " + std::to_string(u)));
  }
  const auto n = static_cast<int32_t>(image.num_patches);
  const auto c = static_cast<int32_t>(config.hidden_size);
  const auto width = static_cast<int32_t>(image.patch_dim);
  const Array pixels = TRY(host_array(image.pixels, {n, width}, mlx::Dtype::F32));
  Array x = TRY(ops::matmul::matmul(pixels, TRY(patch_embed.transpose({1, 0}, device)), device));

  const auto dv = static_cast<uint64_t>(config.head_dim());
  const Geometry g = TRY(compute_geometry(config, image.grid_t, image.grid_h, image.grid_w, dv));
  const auto units = static_cast<int32_t>(g.window_index.size());
  const Array window_index = TRY(host_array(g.window_index, {units}, mlx::Dtype::I32));
  // Reordering moves whole merge units, never single patches, so each square stays together for
  // the merger. With 16 patches and a unit of 4 there are four units, and an index of {2, 0, 1, 3}
  // puts the third one first.
  x = TRY(x.reshape({units, static_cast<int32_t>(u), c}, device));
  x = TRY(x.take(window_index, 0, device));
  x = TRY(x.reshape({n, c}, device));
  // The blocks apply these tables to the reordered rows, so row i must belong to the patch that is
  // at place i after the take.
  const Array cos = TRY(host_array(g.cos, {n, static_cast<int32_t>(dv)}, mlx::Dtype::F32));
  const Array sin = TRY(host_array(g.sin, {n, static_cast<int32_t>(dv)}, mlx::Dtype::F32));
  // Both masks are built once and shared by the blocks. They differ only in the segment bounds
  // they are built from.
  const Array full = TRY(build_block_mask(g.cu_seqlens, image.num_patches));
  const Array windowed = TRY(build_block_mask(g.cu_window_seqlens, image.num_patches));
  // The level is tested first so that the strings and lists are not built when debug logging is
  // off.
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kLogTarget,
                "jina-v4 vision: dispatching " + std::to_string(blocks.size()) + " blocks",
                {common::LogField::number("num_patches", n), common::LogField::number("seq", n),
                 {"full_blocks", bracketed(std::span<const uint64_t>(config.fullatt_block_indexes))}});
  }
  const auto& full_blocks = config.fullatt_block_indexes;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Blocks listed in the config use the full mask and the others the windowed one. With {7, 15,
    // 23, 31}, blocks 0 to 6 are windowed and block 7 is full.
    const bool whole = std::find(full_blocks.begin(), full_blocks.end(), b) != full_blocks.end();
    x = TRY(blocks[b].forward(x, cos, sin, whole ? full : windowed, device));
  }
  x = TRY(merger.forward(x, device));
  // Must follow the merger: only then is there one row per unit, which is what the reverse index
  // counts. For the order {2, 0, 1, 3} the inverse is {1, 2, 0, 3}, which brings the rows back to
  // 0, 1, 2, 3.
  const Array reverse = TRY(host_array(g.reverse_index, {units}, mlx::Dtype::I32));
  return x.take(reverse, 0, device);
}

Result<JinaV4Vision> load_vision_tower(const std::filesystem::path& model_dir, const JinaV4Config& config) {
  const JinaV4VisionConfig& v = config.vision;
  const uint64_t head_dim = v.head_dim();
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: loading vision tower (bf16, bias=true, no LoRA)",
              {common::LogField::number("depth", v.depth), common::LogField::number("hidden", v.hidden_size),
               common::LogField::number("intermediate", v.intermediate_size),
               common::LogField::number("num_heads", v.num_heads), common::LogField::number("head_dim", head_dim),
               common::LogField::number("fullatt", v.fullatt_block_indexes.size())});
  ShardTensors st = TRY(ShardTensors::open(model_dir));
  JinaV4Vision tower;
  tower.config = v;
  const Array stored = TRY(st.load_f32("visual.patch_embed.proj.weight", kVisionWhat));
  const std::vector<int32_t> shape = stored.shape();
  // Multiplies all axes but the first, so a kernel of {1280, 3, 2, 14, 14} becomes {1280, 1176}.
  // Its channel, temporal, row, column order matches the samples inside a patchify row, which is
  // why a plain matrix product can stand in for the convolution.
  int32_t flat = 1;
  for (size_t i = 1; i < shape.size(); ++i) flat *= shape[i];
  tower.patch_embed = TRY(stored.reshape({shape.empty() ? 1 : shape[0], flat}, mlx::Device::Cpu));
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kLogTarget, "jina-v4 vision: patch_embed Conv3d -> flat matmul weight",
                {{"pe_shape", bracketed(std::span<const int32_t>(shape))}, common::LogField::number("flat", flat)});
  }
  // The usual attention factor, one over the square root of the head width: about 0.112 for a
  // width of 80.
  const float scale = std::pow(static_cast<float>(head_dim), -0.5f);
  // A missing norm or weight in any block ends the load at once, so no partly filled tower is
  // returned.
  for (uint64_t b = 0; b < v.depth; ++b) {
    const std::string p = "visual.blocks." + std::to_string(b);
    Block block;
    block.norm1 = TRY(st.load_f32(p + ".norm1.weight", kVisionWhat));
    block.norm2 = TRY(st.load_f32(p + ".norm2.weight", kVisionWhat));
    block.qkv = TRY(load_linear(st, p + ".attn.qkv"));
    block.proj = TRY(load_linear(st, p + ".attn.proj"));
    block.mlp.gate_proj = TRY(load_linear(st, p + ".mlp.gate_proj"));
    block.mlp.up_proj = TRY(load_linear(st, p + ".mlp.up_proj"));
    block.mlp.down_proj = TRY(load_linear(st, p + ".mlp.down_proj"));
    block.num_heads = static_cast<int32_t>(v.num_heads);
    block.head_dim = static_cast<int32_t>(head_dim);
    block.scale = scale;
    tower.blocks.push_back(std::move(block));
    COMMON_LOG(common::LogLevel::Debug, kLogTarget, "jina-v4 vision: loaded block", {common::LogField::number("block", b)});
  }
  tower.merger.ln_q = TRY(st.load_f32("visual.merger.ln_q.weight", kVisionWhat));
  tower.merger.mlp0 = TRY(load_linear(st, "visual.merger.mlp.0"));
  tower.merger.mlp2 = TRY(load_linear(st, "visual.merger.mlp.2"));
  // Must equal the width of one joined merge unit, as PatchMerger::forward reshapes by it and
  // leaves the row count to be inferred.
  tower.merger.input_width = static_cast<int32_t>(v.hidden_size * v.merge_unit());
  common::log(common::LogLevel::Info, kLogTarget, "jina-v4: vision tower loaded",
              {common::LogField::number("total_blocks", tower.blocks.size())});
  return tower;
}

}  // namespace tessel::models::jina_v4
