#pragma once
// The runtime's kernels, one function per operation, over Tensor values. The API layer
// (tcr-api-*.cpp) validates handles and maps failures to status codes; new operations add a
// kernel here and an entry point there.

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "tcr-tensor.h"

namespace tessel::tcr::detail {

enum class UnaryOp { Negative, Exp, Sqrt, Log1p, Sigmoid, Tanh, Cos, Sin, Erf, Abs, Log, Square, Rsqrt, Silu };
enum class BinaryOp { Add, Subtract, Multiply, Divide, FloorDivide, Maximum, Minimum, GreaterEqual, Greater, Less,
                      LessEqual, Equal, NotEqual, Power };

// Elementwise (tcr-elementwise.cpp).
Tensor unary(UnaryOp op, const Tensor& a);
Tensor binary(BinaryOp op, const Tensor& a, const Tensor& b);
Tensor where(const Tensor& cond, const Tensor& x, const Tensor& y);
Tensor astype(const Tensor& a, DT dtype);
Tensor contiguous_copy(const Tensor& a);     // always a fresh row-contiguous buffer
Tensor make_contiguous(const Tensor& a);     // a itself when already row-contiguous
// Writes src (broadcast to dst's shape, converted to dst's type) into the strided view dst.
void copy_into(const Tensor& src, const Tensor& dst);

// Shape and layout (tcr-shape.cpp).
Tensor reshape(const Tensor& a, const Shape& shape);
Tensor transpose(const Tensor& a, const std::vector<int>& axes);
Tensor expand_dims(const Tensor& a, int axis);
Tensor broadcast_to(const Tensor& a, const Shape& shape);
struct SliceRegion {
  Shape start, shape, step;
};
SliceRegion slice_region(const Tensor& a, const std::vector<int>& start, const std::vector<int>& stop,
                         const std::vector<int>& strides, const char* op);
Tensor slice(const Tensor& a, const SliceRegion& region);
Tensor concatenate(const std::vector<Tensor>& parts, int axis);
Tensor pad_constant(const Tensor& a, const std::vector<int>& axes, const std::vector<int>& low,
                    const std::vector<int>& high, const Tensor& value);
Tensor tril(const Tensor& a, int k);

// Indexing, reductions, sorting (tcr-reduce.cpp, tcr-index.cpp).
Tensor sum_axis(const Tensor& a, int axis, bool keepdims);
Tensor max_axis(const Tensor& a, int axis, bool keepdims);
Tensor argmax_axis(const Tensor& a, int axis, bool keepdims);
Tensor softmax_last(const Tensor& a);
Tensor argsort_last(const Tensor& a);
Tensor argpartition_last(const Tensor& a, int kth);
Tensor take_axis(const Tensor& a, const Tensor& indices, int axis);
Tensor take_along_last(const Tensor& a, const Tensor& indices);

// Products and convolutions (tcr-matmul.cpp, tcr-conv.cpp).
Tensor matmul(const Tensor& a, const Tensor& b);
// matmul(x, transpose(w)) for each weight w [N_i, K], side by side along the last axis, each block
// with the bits of its own product. Products the packed one takes run as one job over all the
// blocks' columns, x packed once.
Tensor stacked_linear(const Tensor& x, const std::vector<Tensor>& weights);
Tensor conv1d(const Tensor& input, const Tensor& weight, int stride, int padding, int dilation, int groups);
Tensor conv2d(const Tensor& input, const Tensor& weight, int stride_h, int stride_w, int pad_h, int pad_w,
              int dilation_h, int dilation_w, int groups);
Tensor conv_transpose1d(const Tensor& input, const Tensor& weight, int stride, int padding, int dilation,
                        int output_padding, int groups);

// Fused operations (tcr-fast.cpp, tcr-attention.cpp).
Tensor rms_norm(const Tensor& x, const Tensor* weight, float eps);
// a + b (one shape, float) rounded to its type, and rms_norm of that sum, in one pass.
std::pair<Tensor, Tensor> add_rms_norm(const Tensor& a, const Tensor& b, const Tensor* weight, float eps);
Tensor swiglu(const Tensor& gate, const Tensor& up);  // tcr-elementwise.cpp
// gelu_tanh(gate) * up in gate's type, rounded as the tanh form's separate operations round it.
Tensor geglu(const Tensor& gate, const Tensor& up);
// tanh(x / cap) * cap for a scalar cap, each step rounded to promote(x, cap) as the separate
// divide, tanh and multiply round it.
Tensor softcap(const Tensor& x, const Tensor& cap);
// swiglu of the two halves of x's last axis (gate first), read in place.
Tensor swiglu_halves(const Tensor& x);
// The swiglu of n gate and up sums of a product whose output type is `type`, exactly as the
// product storing them in that type and swiglu reading them back give it: both are rounded to
// type in place, and the result is stored at out in type. (tcr-elementwise.cpp)
void swiglu_of_sums(DT type, float* gate, float* up, void* out, int64_t n);
// geglu of the two halves of x's last axis (gate first), as geglu of the two views gives it.
Tensor geglu_halves(const Tensor& x);
// geglu_of_sums is swiglu_of_sums with geglu's steps: the product's roundings of gate and up
// to type, then geglu's. (tcr-elementwise.cpp)
void geglu_of_sums(DT type, float* gate, float* up, void* out, int64_t n);
Tensor rope(const Tensor& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
            const Tensor* freqs);
// rope(swapaxes(rms_norm(x, weight, eps), -3, -2), ...) of x [..., L, H, D] in one pass: the
// normed rows rounded to the output type as rope would read them; result [..., H, L, D].
Tensor rms_norm_rope(const Tensor& x, const Tensor* weight, float eps, int dims, bool traditional,
                     std::optional<float> base, float scale, int offset, const Tensor* freqs);
// The heads of a stacked q, k and v projection x [..., L, (q_heads + 2 * kv_heads) * head_dim]
// laid out heads first: q [..., q_heads, L, D] and k [..., kv_heads, L, D] each as rms_norm_rope
// with its own weight gives them, v [..., kv_heads, L, D] as it is.
// Where k and v may go instead of fresh tensors: views [..., kv_heads, L, head_dim] with
// contiguous rows, such as rows [p, p + L) of a KV cache. They are written there as the heads
// are made when their types are the heads' own, converted after otherwise, and the k and v
// returned are these views.
struct KvRows {
  Tensor k, v;
};
std::array<Tensor, 3> qkv_heads(const Tensor& x, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                                const Tensor* q_weight, const Tensor* k_weight, float eps, int dims, bool traditional,
                                std::optional<float> base, float scale, int offset, const Tensor* freqs,
                                const KvRows* into = nullptr);
// The heads with k and v copied into `into` (converted to its types) and replaced by its views.
std::array<Tensor, 3> kv_written_into(std::array<Tensor, 3> heads, const KvRows& into);
// qkv_heads set up once for an input of shape x_shape and type x_type (checks, widened weights,
// rotation tables, the three outputs), so that the input's heads can be written as they become
// available: write_row(r, src) takes input row r (one head of one position, head_dim entries of
// x_type at src) to where qkv_heads puts it, from any thread, while the plan lives on the
// thread that made it.
struct RopeTables;
class QkvHeadsPlan {
 public:
  QkvHeadsPlan(const Shape& x_shape, DT x_type, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
               const Tensor* q_weight, const Tensor* k_weight, float eps, int dims, bool traditional,
               std::optional<float> base, float scale, int offset, const Tensor* freqs);
  // Input rows: positions times heads.
  int64_t rows() const { return outer_ * L_ * H_; }
  void write_row(int64_t r, const void* src) const;
  // Sends the keys and values to k_rows and v_rows instead (views [B, kv_heads, L, head_dim] of
  // the plan's types whose rows are contiguous, such as the rows of a KV cache), and true; false
  // and no change when they do not fit.
  bool write_kv_into(const Tensor& k_rows, const Tensor& v_rows);
  std::array<Tensor, 3> take() { return std::move(out_); }

 private:
  // Where head h of position l of batch entry o of output part lands.
  char* row_at(int part, int64_t o, int64_t h, int64_t l) const;

  int64_t q_heads_, kv_heads_, D_, H_ = 0, L_ = 0, outer_ = 0;
  float eps_;
  bool traditional_;
  DT x_type_, q_type_ = DT::F32, k_type_ = DT::F32;
  const float* wq_ = nullptr;
  const float* wk_ = nullptr;
  const RopeTables* tables_ = nullptr;
  std::array<Tensor, 3> out_;
};
enum class MaskMode { None, Causal, Array };
Tensor scaled_dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale, MaskMode mode,
                                    const Tensor* mask);

}  // namespace tessel::tcr::detail
