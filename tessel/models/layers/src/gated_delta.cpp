/*
 * Carries a state matrix per sequence and value head through T tokens: each token decays it by g,
 * reads it with k, corrects it by beta times the error against v, and reads it with q for the
 * output. gated_delta_step checks shapes and types, then launches the kernel it gets from
 * gated_delta_kernel_handle. The step is written twice, as kernel text and as step_on_cpu, which
 * is registered under the kernel's name before the kernel is requested. A change to the
 * arithmetic, the layout or the input order has to reach both.
 */
#include "tessel/models/layers/gated_delta.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_values.h"

namespace tessel::models::layers {
namespace {

// The kernel text as a GPU build would compile it: one SIMD group of 32 lanes per state row,
// each lane owning Dk / 32 consecutive entries.
constexpr const char* kSource = R"(auto n = thread_position_in_grid.z;
auto b_idx = n / Hv;
auto hv_idx = n % Hv;
auto hk_idx = hv_idx / (Hv / Hk);
constexpr int n_per_t = Dk / 32;
auto dk_idx = thread_position_in_threadgroup.x;
auto dv_idx = thread_position_in_grid.y;
int t_len = T;
auto q_ = q + b_idx * t_len * Hk * Dk + hk_idx * Dk;
auto k_ = k + b_idx * t_len * Hk * Dk + hk_idx * Dk;
auto v_ = v + b_idx * t_len * Hv * Dv + hv_idx * Dv;
auto y_ = y + b_idx * t_len * Hv * Dv + hv_idx * Dv;
auto g_ = g + b_idx * t_len * Hv;
auto beta_ = beta + b_idx * t_len * Hv;
auto i_state = state_in + (n * Dv + dv_idx) * Dk;
auto o_state = state_out + (n * Dv + dv_idx) * Dk;
float state[n_per_t];
for (int i = 0; i < n_per_t; ++i) state[i] = static_cast<float>(i_state[n_per_t * dk_idx + i]);
for (int t = 0; t < t_len; ++t) {
  float kv_mem = 0.0f;
  for (int i = 0; i < n_per_t; ++i) {
    auto s_idx = n_per_t * dk_idx + i;
    state[i] = state[i] * g_[hv_idx];
    kv_mem += state[i] * static_cast<float>(k_[s_idx]);
  }
  kv_mem = simd_sum(kv_mem);
  auto delta = (static_cast<float>(v_[dv_idx]) - kv_mem) * static_cast<float>(beta_[hv_idx]);
  float out = 0.0f;
  for (int i = 0; i < n_per_t; ++i) {
    auto s_idx = n_per_t * dk_idx + i;
    state[i] = state[i] + static_cast<float>(k_[s_idx]) * delta;
    out += state[i] * static_cast<float>(q_[s_idx]);
  }
  out = simd_sum(out);
  if (thread_index_in_simdgroup == 0) y_[dv_idx] = static_cast<InT>(out);
  q_ += Hk * Dk; k_ += Hk * Dk; v_ += Hv * Dv; y_ += Hv * Dv; g_ += Hv; beta_ += Hv;
}
for (int i = 0; i < n_per_t; ++i) o_state[n_per_t * dk_idx + i] = static_cast<StT>(state[i]);
)";

// The order is a contract: step_on_cpu reads its inputs by position and gated_delta_step adds them
// in this sequence, so a name moved here has to move in both.
const std::vector<std::string> kInputs = {"q", "k", "v", "g", "beta", "state_in", "T"};
const std::vector<std::string> kOutputs = {"y", "state_out"};

// With Dk = 128 a chunk takes 16 · 128 floats, 8 KiB, for q and the same for k; the rows of a unit
// all reuse them before the next chunk is loaded.
constexpr int64_t kTokensPerChunk = 16;  // q and k rows converted to f32 at a time
constexpr int64_t kRowsPerUnit = 16;     // state rows one work unit carries through a chunk

std::string shape_text(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

std::string dtype_text(mlx::Dtype dtype) { return std::string(mlx::dtype_debug_name(dtype)); }

Error refuse(std::string text) { return Error::quant("gated_delta_step_gpu: " + std::move(text)); }

// s <- from * g, answering s . k. Eight running sums so that the loop vectorizes; the tail past
// the last full eight is summed on its own. A row's first step reads it from the state given
// (memory apart from s); the later steps decay it in place (decay_and_read).
inline float decay_from_and_read(const float* __restrict from, float* __restrict s, const float* __restrict k, float g,
                                 int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // For n = 20 the blocks cover entries 0 to 15 and the tail 16 to 19. Launches from
  // gated_delta_step have Dk a multiple of 32, so their tail is empty.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const float x = from[i + j] * g;
      s[i + j] = x;
      acc[j] += x * k[i + j];
    }
  }
  float tail = 0.0f;
  for (; i < n; ++i) {
    s[i] = from[i] * g;
    tail += s[i] * k[i];
  }
  // Floating-point addition is not associative, so another grouping of the partial sums could
  // change the last bits of the result; the three loops share this one.
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// Source and destination are the same memory here, which the __restrict pointers of
// decay_from_and_read do not allow.
inline float decay_and_read(float* s, const float* k, float g, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const float x = s[i + j] * g;
      s[i + j] = x;
      acc[j] += x * k[i + j];
    }
  }
  float tail = 0.0f;
  for (; i < n; ++i) {
    s[i] *= g;
    tail += s[i] * k[i];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// s <- s + delta * k, answering s . q.
inline float correct_and_read(float* __restrict s, const float* __restrict k, float delta, const float* __restrict q,
                              int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      // The read with q uses the entry after its correction, so a token's output already reflects
      // that token's own k and v.
      const float x = s[i + j] + k[i + j] * delta;
      s[i + j] = x;
      acc[j] += x * q[i + j];
    }
  }
  float tail = 0.0f;
  for (; i < n; ++i) {
    s[i] += k[i] * delta;
    tail += s[i] * q[i];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// Looks a size up by name, so the names have to match those gated_delta_step sets on the launch.
int32_t template_int(const mlx::KernelLaunch& launch, const char* name) {
  auto it = launch.template_ints.find(name);
  if (it == launch.template_ints.end()) throw std::runtime_error(std::string("gated_delta_step: missing ") + name);
  return it->second;
}

// The CPU work of one launch. The state rows of (sequence, value head) pairs are independent:
// work units of up to kRowsPerUnit rows of one pair run in parallel, each carrying its rows
// through the tokens chunk by chunk, so a row is read and written once whatever T is: the first
// token reads it from state_in, every step works on it in state_out.
void step_on_cpu(const mlx::KernelLaunch& launch) {
  const auto& in = launch.inputs;
  const mlx::KernelBuffer &q = in[0], &k = in[1], &v = in[2], &g = in[3], &beta = in[4], &state_in = in[5];
  const mlx::KernelBuffer &y = launch.outputs[0], &state_out = launch.outputs[1];
  const int64_t dk = template_int(launch, "Dk"), dv = template_int(launch, "Dv");
  const int64_t hk = template_int(launch, "Hk"), hv = template_int(launch, "Hv");
  if (in[6].dtype != mlx::Dtype::I32 || in[6].size() != 1) throw std::runtime_error("gated_delta_step: T must be one I32");
  const int64_t t_len = *static_cast<const int32_t*>(in[6].data);
  // hk <= 0 is tested ahead of hv % hk, so short-circuiting keeps a zero divisor out of the
  // remainder and of the division below.
  if (dk <= 0 || dv <= 0 || hk <= 0 || hv <= 0 || hv % hk != 0 || t_len < 0) {
    throw std::runtime_error("gated_delta_step: sizes out of range");
  }
  // g and the state are read below through plain float pointers, without the conversion load_f32
  // does for the other inputs, so another element type has to stop here.
  if (g.dtype != mlx::Dtype::F32 || state_in.dtype != mlx::Dtype::F32 || state_out.dtype != mlx::Dtype::F32) {
    throw std::runtime_error("gated_delta_step: g and the state must be f32");
  }
  const int64_t batch = q.shape.empty() ? 0 : q.shape[0];
  // The offsets computed below come from the template sizes, the batch and T alone, so each buffer
  // has to hold exactly the count they imply.
  if (q.size() != batch * t_len * hk * dk || k.size() != q.size() || v.size() != batch * t_len * hv * dv ||
      g.size() != batch * t_len * hv || beta.size() != g.size() || state_in.size() != batch * hv * dv * dk ||
      state_out.size() != state_in.size() || y.size() != v.size()) {
    throw std::runtime_error("gated_delta_step: buffer sizes disagree with the template sizes");
  }
  // Several value heads share one key head: with Hv = 32 and Hk = 16, heads 0 and 1 use key head 0
  // and head 5 uses key head 2, as hk_idx does in the kernel text.
  const int64_t per_key_head = hv / hk;
  // Rounds up, so a short last block counts: Dv = 40 gives 3 blocks of 16, 16 and 8 rows.
  const int64_t row_blocks = (dv + kRowsPerUnit - 1) / kRowsPerUnit;
  const int64_t units = batch * hv * row_blocks;
  const auto* s_in = static_cast<const float*>(state_in.data);
  auto* s_out = static_cast<float*>(state_out.data);
  const auto* g_data = static_cast<const float*>(g.data);

  // Units need no locking among themselves: each writes its own rows of state_out and its own
  // elements of y, and the inputs are just read.
  launch.parallel_for(units, 1, [&](int64_t first, int64_t last) {
    // Grown once per thread: a decode step runs this for every layer.
    thread_local std::vector<float> qf, kf, vf, betaf;
    // The sizes are set again on every call because a thread may serve launches with a different
    // Dk. Old contents do not matter, as each chunk is loaded before it is read.
    qf.resize(static_cast<size_t>(kTokensPerChunk * dk));
    kf.resize(qf.size());
    vf.resize(static_cast<size_t>(kTokensPerChunk * kRowsPerUnit));
    betaf.resize(kTokensPerChunk);
    for (int64_t unit = first; unit < last; ++unit) {
      // A unit number unpacks to a pair, then to a block of rows. With 3 blocks and Hv = 4, unit
      // 17 is pair 5, that is sequence 1 and head 1, and its block 2 starts at row 32.
      const int64_t n = unit / row_blocks, b = n / hv, h = n % hv, key_head = h / per_key_head;
      const int64_t row0 = (unit % row_blocks) * kRowsPerUnit, rows = std::min(kRowsPerUnit, dv - row0);
      float* s = s_out + (n * dv + row0) * dk;
      const float* s0 = s_in + (n * dv + row0) * dk;
      // Without tokens no step would carry the state over, so it is copied unchanged.
      if (t_len == 0) std::memcpy(s, s0, static_cast<size_t>(rows * dk) * 4);
      // T = 40 runs as chunks of 16, 16 and 8 tokens. The rows stay in state_out between chunks,
      // so chunks have to go in token order.
      for (int64_t t0 = 0; t0 < t_len; t0 += kTokensPerChunk) {
        const int64_t tokens = std::min(kTokensPerChunk, t_len - t0);
        for (int64_t i = 0; i < tokens; ++i) {
          const int64_t bt = b * t_len + t0 + i;
          load_f32(q, (bt * hk + key_head) * dk, dk, qf.data() + i * dk);
          load_f32(k, (bt * hk + key_head) * dk, dk, kf.data() + i * dk);
          // The stride stays kRowsPerUnit even when the block has fewer rows; a short block leaves
          // the rest of each slot unused, and the read of vf below uses the same stride.
          load_f32(v, (bt * hv + h) * dv + row0, rows, vf.data() + i * kRowsPerUnit);
          load_f32(beta, bt * hv + h, 1, betaf.data() + i);
        }
        for (int64_t r = 0; r < rows; ++r) {
          float* row = s + r * dk;
          for (int64_t i = 0; i < tokens; ++i) {
            const int64_t bt = b * t_len + t0 + i;
            const float* kt = kf.data() + i * dk;
            const float g = g_data[bt * hv + h];
            // t0 + i is the token's place in the whole sequence: the second chunk starts at 16,
            // not 0, and so continues from the row in state_out instead of reloading the initial
            // state.
            const float predicted = t0 + i == 0 ? decay_from_and_read(s0 + r * dk, row, kt, g, dk)
                                                : decay_and_read(row, kt, g, dk);
            // For a single entry with state 2, g 0.5, k 1, v 3, beta 0.5 and q 2: the decayed
            // state and the prediction are 1, delta is (3 - 1) · 0.5 = 1, the state becomes 2 and
            // the output 4.
            const float delta = (vf[i * kRowsPerUnit + r] - predicted) * betaf[i];
            const float out = correct_and_read(row, kt, delta, qf.data() + i * dk, dk);
            // Rounding to y's element type touches the output alone; the state goes on to the next
            // token in f32.
            store_f32(y, (bt * hv + h) * dv + row0 + r, out);
          }
        }
      }
    }
  });
}

mlx::MetalKernelSlot& kernel_slot() {
  static mlx::MetalKernelSlot slot("gated_delta_step", "", kSource, kInputs, kOutputs);
  return slot;
}

}  // namespace

Result<const mlx::MetalKernel*> gated_delta_kernel_handle() {
  static std::once_flag registered;
  // Threads arriving during the registration wait for it to finish, so none asks the slot for the
  // kernel before the CPU implementation is registered.
  std::call_once(registered, [] {
    mlx::register_kernel_implementation("gated_delta_step", mlx::KernelImplementation{kInputs, kOutputs, step_on_cpu});
  });
  auto kernel = kernel_slot().get();
  if (!kernel.ok()) return common::fail(Error::mlx("gated_delta kernel init: " + kernel.error().display()));
  return kernel;
}

// Takes q and k as [B, T, Hk, Dk], v as [B, T, Hv, Dv], g and beta as [B, T, Hv], and the state as
// [B, Hv, Dv, Dk]. Passing the returned state to the next call continues the sequence where this
// one ended.
Result<GatedDeltaOutput> gated_delta_step(const mlx::Array& q, const mlx::Array& k, const mlx::Array& v,
                                          const mlx::Array& g, const mlx::Array& beta, const mlx::Array& state,
                                          mlx::Device device) {
  const auto qs = q.shape(), ks = k.shape(), vs = v.shape(), gs = g.shape(), bs = beta.shape(), ss = state.shape();
  // Ranks are settled first, because the size checks after them index into these shapes.
  if (qs.size() != 4 || ks.size() != 4 || vs.size() != 4) {
    return common::fail(refuse("q/k/v must be 4-D, got q=" + shape_text(qs) + " k=" + shape_text(ks) +
                               " v=" + shape_text(vs)));
  }
  if (gs.size() != 3 || bs.size() != 3) {
    return common::fail(refuse("g/beta must be 3-D [B,T,Hv], got g=" + shape_text(gs) + " beta=" + shape_text(bs)));
  }
  if (ss.size() != 4) return common::fail(refuse("state_in must be 4-D [B,Hv,Dv,Dk], got " + shape_text(ss)));
  const int32_t b = qs[0], t = qs[1], hk = qs[2], dk = qs[3], hv = vs[2], dv = vs[3];
  if (ks != qs) return common::fail(refuse("k shape " + shape_text(ks) + " must match q shape " + shape_text(qs)));
  if (vs[0] != b || vs[1] != t) {
    return common::fail(refuse("v[0..2] " + shape_text({vs[0], vs[1]}) + " must match q[0..2] " +
                               shape_text({b, t})));
  }
  const std::string btv = "[B=" + std::to_string(b) + ",T=" + std::to_string(t) + ",Hv=" + std::to_string(hv) + "]";
  if (gs != std::vector<int32_t>{b, t, hv}) return common::fail(refuse("g shape " + shape_text(gs) + " must be " + btv));
  if (bs != std::vector<int32_t>{b, t, hv}) {
    return common::fail(refuse("beta shape " + shape_text(bs) + " must be " + btv));
  }
  if (ss != std::vector<int32_t>{b, hv, dv, dk}) {
    return common::fail(refuse("state_in shape " + shape_text(ss) + " must be [B=" + std::to_string(b) +
                               ",Hv=" + std::to_string(hv) + ",Dv=" + std::to_string(dv) +
                               ",Dk=" + std::to_string(dk) + "]"));
  }
  // The kernel text splits a state row over 32 lanes of Dk / 32 entries: Dk = 128 gives 4 each,
  // while Dk = 100 would give 3 and leave the last 4 entries out.
  if (dk % 32 != 0) return common::fail(refuse("Dk=" + std::to_string(dk) + " must be a multiple of 32"));
  if (hk == 0 || hv % hk != 0) {
    return common::fail(refuse("Hv=" + std::to_string(hv) + " must be a multiple of Hk=" + std::to_string(hk)));
  }
  // The kernel has one template type for these inputs, InT, set from q; y is created in that type
  // too.
  if (k.dtype() != q.dtype() || v.dtype() != q.dtype() || beta.dtype() != q.dtype()) {
    return common::fail(refuse("q/k/v/beta dtype must match (got q=" + dtype_text(q.dtype()) + " k=" +
                               dtype_text(k.dtype()) + " v=" + dtype_text(v.dtype()) +
                               " beta=" + dtype_text(beta.dtype()) + ")"));
  }
  if (g.dtype() != mlx::Dtype::F32) return common::fail(refuse("g must be f32, got " + dtype_text(g.dtype())));
  if (state.dtype() != mlx::Dtype::F32) {
    return common::fail(refuse("state_in must be f32 (only currently used dtype), got " + dtype_text(state.dtype())));
  }

  // T travels as a data input and not as a template integer like Dk, so the template arguments
  // stay the same when the number of tokens changes.
  const int32_t t_value = t;
  mlx::Array t_scalar = TRY(mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&t_value), sizeof t_value), {}, mlx::Dtype::I32));
  const mlx::MetalKernel* kernel = TRY(gated_delta_kernel_handle());
  mlx::MetalKernelInvoke invoke;
  for (const mlx::Array* input : std::initializer_list<const mlx::Array*>{&q, &k, &v, &g, &beta, &state, &t_scalar}) {
    TRY_VOID(invoke.add_input(*input));
  }
  // y goes first and the state second, the order in which step_on_cpu and the return below pick
  // them up.
  TRY_VOID(invoke.add_output_shape({b, t, hv, dv}, q.dtype()));
  TRY_VOID(invoke.add_output_shape({b, hv, dv, dk}, state.dtype()));
  TRY_VOID(invoke.set_template_dtype("InT", q.dtype()));
  TRY_VOID(invoke.set_template_dtype("StT", state.dtype()));
  TRY_VOID(invoke.set_template_int("Dk", dk));
  TRY_VOID(invoke.set_template_int("Dv", dv));
  TRY_VOID(invoke.set_template_int("Hk", hk));
  TRY_VOID(invoke.set_template_int("Hv", hv));
  // x is the lane within a row, y the state row and z the (sequence, value head) pair. With B = 2,
  // Hv = 4 and Dv = 64 that is 64 · 8 = 512 rows of 32 lanes.
  TRY_VOID(invoke.set_grid(32, dv, b * hv));
  // A group 32 wide makes the kernel's position in the group run from 0 to 31 along x, which
  // selects the lane's share of the row.
  TRY_VOID(invoke.set_thread_group(32, 4));
  auto outputs = TRY(kernel->apply(std::move(invoke), device));
  if (outputs.size() < 2) {
    return common::fail(Error::mlx("gated_delta_step_gpu: expected 2 outputs, got " + std::to_string(outputs.size())));
  }
  return GatedDeltaOutput{std::move(outputs[0]), std::move(outputs[1])};
}

}  // namespace tessel::models::layers
