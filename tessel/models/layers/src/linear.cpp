/*
 * Applies a weight matrix, held in dense, quantized or rotated 4-bit form, to the last axis of an
 * input, and joins several such layers into one. Stacking concatenates the rows of matching layers
 * and then replaces each source layer with its slice of the joined matrix, so one product can
 * yield the outputs of them all. Parts that do not match give an empty optional and stay as they
 * were. split_stacked_heads cuts a joint output back into its three pieces.
 */
#include "tessel/models/layers/linear.h"

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/paroquant.h"

namespace tessel::models::layers {
namespace {

namespace ops = mlx::ops;

// x [..., in] rotated and multiplied by the 4-bit matrix, rows flattened for the rotation.
Result<mlx::Array> paro_forward(const Linear::Paro& p, const mlx::Array& x, mlx::Device device) {
  const auto shape = x.shape();
  const int32_t in = shape.back();
  // paro_rotate accepts only 2-D input, so the leading axes collapse into rows: [2, 5, 64] becomes
  // [10, 64].
  int32_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  mlx::Array flat = TRY(x.reshape({rows, in}, device));
  const ParoRotation& r = p.rotation;
  mlx::Array rotated = TRY(paro_rotate(flat, r.packed_pairs, r.cos_theta, r.sin_theta, r.channel_scales, r.krot,
                                       r.group_size, device));
  mlx::Array y = TRY(p.matrix.matmul_transposed(rotated, device));
  std::vector<int32_t> out_shape(shape.begin(), shape.end());
  // The leading axes come back as they were and only the last one takes the matrix's output width.
  out_shape.back() = y.shape().back();
  return y.reshape(out_shape, device);
}

}  // namespace

Result<ParoRotation> ParoRotation::try_clone() const {
  mlx::Array pairs = TRY(packed_pairs.try_clone());
  mlx::Array cos = TRY(cos_theta.try_clone());
  mlx::Array sin = TRY(sin_theta.try_clone());
  mlx::Array scales = TRY(channel_scales.try_clone());
  return ParoRotation{std::move(pairs), std::move(cos), std::move(sin), std::move(scales), krot, group_size};
}

// The quantized and rotated forms transpose inside their own product. Dense is tried last, where
// std::get would throw for a form not handled above.
Result<mlx::Array> Linear::forward(const mlx::Array& x, mlx::Device device) const {
  if (const auto* q = std::get_if<Quantized>(&kind)) return q->matmul_transposed(x, device);
  if (const auto* p = std::get_if<Paro>(&kind)) return paro_forward(*p, x, device);
  const auto& dense = std::get<Dense>(kind);
  // Dense weights are stored [out, in], so x [..., in] needs the transpose to give [..., out].
  mlx::Array wt = TRY(dense.weight.transpose({1, 0}, device));
  return ops::matmul::matmul(x, wt, device);
}

// Joins two or more 2-D dense layers of one element type and input width. The checks run over the
// whole list before a part is changed, so an empty result means untouched parts.
Result<std::optional<Linear>> stack_dense_rows(std::initializer_list<Linear*> parts) {
  std::vector<const mlx::Array*> weights;
  for (const Linear* part : parts) {
    const auto* d = std::get_if<Linear::Dense>(&part->kind);
    if (d == nullptr || d->weight.ndim() != 2) return std::optional<Linear>();
    // The first part is compared with itself and so sets the type and width for the rest.
    const mlx::Array& first = weights.empty() ? d->weight : *weights.front();
    if (d->weight.dtype() != first.dtype() || d->weight.shape()[1] != first.shape()[1]) return std::optional<Linear>();
    weights.push_back(&d->weight);
  }
  if (weights.size() < 2) return std::optional<Linear>();
  const mlx::Device load = mlx::Device::Cpu;
  // The pointers in weights refer to arrays inside the parts, so the join must happen before the
  // loop below overwrites those parts.
  mlx::Array both = TRY(ops::arith::concatenate(weights, 0, load));
  // row is where the current part begins in the joined matrix: parts of 8 and 4 rows take [0, 8)
  // and [8, 12).
  int32_t row = 0;
  for (Linear* part : parts) {
    const int32_t rows = std::get<Linear::Dense>(part->kind).weight.shape()[0];
    std::vector<int32_t> start{row, 0}, stop{row + rows, both.shape()[1]};
    *part = Linear::dense(TRY(both.slice(start, stop, {1, 1}, load)));
    row += rows;
  }
  return std::optional<Linear>(Linear::dense(std::move(both)));
}

namespace {

// Rows [begin, end) of a 2-D array, as a view.
Result<mlx::Array> row_range(const mlx::Array& a, int32_t begin, int32_t end, mlx::Device device) {
  std::vector<int32_t> start{begin, 0}, stop{end, a.shape()[1]};
  return a.slice(start, stop, {1, 1}, device);
}

// Whether b can share one stacked product with a.
bool same_packing(const QuantizedMatrix& a, const QuantizedMatrix& b) {
  // One product reads its codes with a single mode, group size and bit width, so these must agree.
  // Checking that both have biases or both lack them comes before the bias types are compared,
  // which keeps b.biases from being read when empty.
  return b.weight.ndim() == 2 && b.mode == a.mode && b.group_size == a.group_size && b.bits == a.bits &&
         b.biases.has_value() == a.biases.has_value() && b.weight.shape()[1] == a.weight.shape()[1] &&
         b.scales.dtype() == a.scales.dtype() && (!a.biases || b.biases->dtype() == a.biases->dtype());
}

}  // namespace

// The quantized counterpart of stack_dense_rows: codes, scales and biases are joined along their
// rows in step, and each part then becomes a view of its own rows.
Result<std::optional<Linear>> stack_quantized_rows(std::initializer_list<Linear*> parts) {
  std::vector<const QuantizedMatrix*> matrices;
  for (const Linear* part : parts) {
    const auto* q = std::get_if<QuantizedMatrix>(&part->kind);
    // With no earlier matrix the candidate is checked against itself, which still rejects a first
    // weight that is not 2-D.
    if (q == nullptr || !same_packing(matrices.empty() ? *q : *matrices.front(), *q)) return std::optional<Linear>();
    matrices.push_back(q);
  }
  if (matrices.size() < 2) return std::optional<Linear>();
  const mlx::Device load = mlx::Device::Cpu;
  std::vector<const mlx::Array*> weights, scales, biases;
  for (const QuantizedMatrix* q : matrices) {
    weights.push_back(&q->weight);
    scales.push_back(&q->scales);
    // same_packing has made sure that either each part adds biases here or none does, so the list
    // is complete or empty.
    if (q->biases) biases.push_back(&*q->biases);
  }
  QuantizedMatrix all;
  all.mode = matrices.front()->mode;
  all.group_size = matrices.front()->group_size;
  all.bits = matrices.front()->bits;
  all.weight = TRY(ops::arith::concatenate(weights, 0, load));
  all.scales = TRY(ops::arith::concatenate(scales, 0, load));
  if (!biases.empty()) all.biases = TRY(ops::arith::concatenate(biases, 0, load));
  int32_t row = 0;
  for (Linear* part : parts) {
    const int32_t rows = std::get<QuantizedMatrix>(part->kind).weight.shape()[0];
    QuantizedMatrix view;
    view.mode = all.mode;
    view.group_size = all.group_size;
    view.bits = all.bits;
    // Scales and biases have a row for each weight row, so one range cuts all three consistently.
    view.weight = TRY(row_range(all.weight, row, row + rows, load));
    view.scales = TRY(row_range(all.scales, row, row + rows, load));
    if (all.biases) view.biases = TRY(row_range(*all.biases, row, row + rows, load));
    *part = Linear::quantized(std::move(view));
    row += rows;
  }
  return std::optional<Linear>(Linear::quantized(std::move(all)));
}

Result<std::optional<Linear>> stack_rows(std::initializer_list<Linear*> parts) {
  // The next line dereferences begin(), which an empty list does not allow.
  if (parts.size() == 0) return std::optional<Linear>();
  // The first part alone picks the path. A mixed list, or one of rotated layers, then fails the
  // form check inside the chosen function and gives an empty optional.
  if (std::holds_alternative<Linear::Dense>((*parts.begin())->kind)) return stack_dense_rows(parts);
  return stack_quantized_rows(parts);
}

Result<std::array<mlx::Array, 3>> split_stacked_heads(const mlx::Array& qkv, int32_t b, int32_t l, int32_t q_heads,
                                                      int32_t kv_heads, int32_t head_dim, mlx::Device device) {
  const int32_t heads = q_heads + 2 * kv_heads;
  mlx::Array all = TRY(qkv.reshape({b, l, heads, head_dim}, device));
  // Piece i covers heads cuts[i] to cuts[i + 1]: 8 query heads and 2 key/value heads make 12 in
  // total, cut at 0, 8, 10 and 12.
  const int32_t cuts[4] = {0, q_heads, q_heads + kv_heads, heads};
  auto part = [&](int i) { return all.slice({0, 0, cuts[i], 0}, {b, l, cuts[i + 1], head_dim}, {1, 1, 1, 1}, device); };
  return std::array<mlx::Array, 3>{TRY(part(0)), TRY(part(1)), TRY(part(2))};
}

Result<Linear> Linear::try_clone() const {
  if (const auto* q = std::get_if<Quantized>(&kind)) return Linear::quantized(TRY(q->try_clone()));
  if (const auto* p = std::get_if<Paro>(&kind)) return Linear::paro(TRY(p->matrix.try_clone()), TRY(p->rotation.try_clone()));
  return Linear::dense(TRY(std::get<Dense>(kind).weight.try_clone()));
}

}  // namespace tessel::models::layers
