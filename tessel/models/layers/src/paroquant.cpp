/*
 * Scales the channels of a 2-D batch and then turns pairs of them through a series of rotation
 * steps, each pair staying inside its channel group. paro_rotate checks sizes, gathers them in a
 * small params array and launches a kernel made for tiles of one or four rows. Each kernel is
 * built on first use and its outcome kept for the process; building also registers a CPU routine
 * that does the same arithmetic. The kernel text, the CPU routine and the launch code share one
 * input order and one index layout, so they have to change together.
 */
#include "tessel/models/layers/paroquant.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kernel_values.h"

namespace tessel::models::layers {
namespace {

// The kernel body: one thread group per tile of rows and channel group; thread t owns pair
// slot t of every step and channels t and t + group_size / 2 of the group.
constexpr const char* kSourceTemplate = R"(constexpr int ROWS_PER_TILE  = {RPT};
constexpr int MAX_KROT       = {MK};
constexpr int MAX_GROUP_SIZE = {MGS};
const int batch_size = params[0];
const int hidden_size = params[1];
const int krot = params[2];
const int group_size = params[3];
const int half_group = group_size / 2;
const int t = thread_position_in_threadgroup.x;
const int tile = threadgroup_position_in_grid.x;
const int g = threadgroup_position_in_grid.y;
if (t >= half_group) return;
int pair[MAX_KROT];
float c[MAX_KROT];
float s[MAX_KROT];
for (int k = 0; k < krot; ++k) {
  const int at = k * (hidden_size / 2) + g * half_group + t;
  pair[k] = packed_pairs[at];
  c[k] = float(cos_theta[at]);
  s[k] = float(sin_theta[at]);
}
threadgroup float buf[MAX_GROUP_SIZE * ROWS_PER_TILE];
const int lo = g * group_size + t;
const int hi = lo + half_group;
for (int r = 0; r < ROWS_PER_TILE; ++r) {
  const int row = tile * ROWS_PER_TILE + r;
  if (row >= batch_size) break;
  buf[t * ROWS_PER_TILE + r] = float(x[row * hidden_size + lo]) * float(channel_scales[lo]);
  buf[(t + half_group) * ROWS_PER_TILE + r] = float(x[row * hidden_size + hi]) * float(channel_scales[hi]);
}
threadgroup_barrier(mem_flags::mem_threadgroup);
for (int k = 0; k < krot; ++k) {
  const int i = pair[k] & 0xffff;
  const int j = (pair[k] >> 16) & 0xffff;
  for (int r = 0; r < ROWS_PER_TILE; ++r) {
    const float a = buf[i * ROWS_PER_TILE + r];
    const float b = buf[j * ROWS_PER_TILE + r];
    buf[i * ROWS_PER_TILE + r] = a * c[k] + b * s[k];
    buf[j * ROWS_PER_TILE + r] = b * c[k] - a * s[k];
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
}
for (int r = 0; r < ROWS_PER_TILE; ++r) {
  const int row = tile * ROWS_PER_TILE + r;
  if (row >= batch_size) break;
  out[row * hidden_size + lo] = InT(buf[t * ROWS_PER_TILE + r]);
  out[row * hidden_size + hi] = InT(buf[(t + half_group) * ROWS_PER_TILE + r]);
}
)";

// The order is a contract: rotate_on_cpu picks its inputs by these positions, with params at 5,
// and paro_rotate adds its arrays in the same order.
const std::vector<std::string> kInputs = {"x", "packed_pairs", "cos_theta", "sin_theta", "channel_scales", "params"};
const std::vector<std::string> kOutputs = {"out"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. from must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The same computation on the CPU, group by group of every row: scale, then each step rotates
// the step's pairs (disjoint within a step, so their order does not matter).
void rotate_on_cpu(const mlx::KernelLaunch& launch) {
  const auto& in = launch.inputs;
  const auto* params = static_cast<const int32_t*>(in[5].data);
  // Held in 64 bits so that products such as row * hidden do not overflow for large batches.
  const int64_t rows = params[0], hidden = params[1], krot = params[2], group = params[3];
  // This must come before the divisions by group below. An odd group would leave one channel
  // without a partner, and a remainder in hidden would leave channels in no group.
  if (group <= 0 || group % 2 != 0 || hidden % group != 0 || krot < 0 || krot > kParoMaxKrot) {
    throw std::runtime_error("paro rotate: parameters out of range");
  }
  const int64_t half = group / 2;
  const auto* pairs = static_cast<const uint32_t*>(in[1].data);
  // One scratch buffer serves each group in turn, as the loading loop overwrites it in full before
  // the rotations start.
  std::vector<float> tile(static_cast<size_t>(group));
  for (int64_t row = 0; row < rows; ++row) {
    for (int64_t g = 0; g < hidden / group; ++g) {
      for (int64_t c = 0; c < group; ++c) {
        const int64_t ch = g * group + c;
        tile[c] = load_f32(in[0], row * hidden + ch) * load_f32(in[4], ch);
      }
      for (int64_t k = 0; k < krot; ++k) {
        for (int64_t m = 0; m < half; ++m) {
          // A step holds hidden / 2 entries, half of them per group: with hidden 16 and group 8,
          // step 1, group 1, pair 2 is entry 8 + 4 + 2 = 14. The pairs, cosines and sines share
          // this index.
          const int64_t at = k * (hidden / 2) + g * half + m;
          const uint32_t word = pairs[at];
          // The low 16 bits name the first channel and the high 16 the second, both counted within
          // the group: 0x00030002 turns channels 2 and 3.
          const uint32_t i = word & 0xffffu, j = word >> 16;
          // These positions index tile directly, so a larger one would reach outside it.
          if (i >= static_cast<uint32_t>(group) || j >= static_cast<uint32_t>(group)) {
            throw std::runtime_error("paro rotate: pair channel outside its group");
          }
          const float cs = load_f32(in[2], at), sn = load_f32(in[3], at);
          // Both old values are read before either is written; taking the new tile[i] for tile[j]
          // would no longer be a rotation.
          const float a = tile[i], b = tile[j];
          tile[i] = a * cs + b * sn;
          tile[j] = b * cs - a * sn;
        }
      }
      for (int64_t c = 0; c < group; ++c) store_f32(launch.outputs[0], row * hidden + g * group + c, tile[c]);
    }
  }
}

void register_cpu_implementation() {
  // Each kernel build calls this, so the flag keeps registration to one time even when both tile
  // heights are built, or built from different threads.
  static std::once_flag once;
  std::call_once(once, [] {
    // These must equal the names that build_paro_kernel composes. One routine serves both, since
    // tile height changes how rows are shared out and not the result.
    for (const char* name : {"tessel_paro_rotate_r1", "tessel_paro_rotate_r4"}) {
      mlx::register_kernel_implementation(name, mlx::KernelImplementation{kInputs, kOutputs, rotate_on_cpu});
    }
  });
}

// The kernel of R rows per tile, built on first use and kept, or the build's failure.
Result<const mlx::MetalKernel*> kernel_for(int32_t rows_per_tile) {
  // Each height has its own flag; with a shared one, building the first kernel would mark the
  // second as done.
  static std::once_flag once1, once4;
  static Result<mlx::MetalKernel> kernel1 = common::fail(Error::mlx("not built"));
  static Result<mlx::MetalKernel> kernel4 = common::fail(Error::mlx("not built"));
  // Anything but 4 lands in the one-row slot, so callers should pass only 1 or 4.
  auto& once = rows_per_tile == 4 ? once4 : once1;
  auto& slot = rows_per_tile == 4 ? kernel4 : kernel1;
  std::call_once(once, [&] { slot = build_paro_kernel(rows_per_tile); });
  // A failed build stays in its slot, and later calls return the same error without trying again.
  if (!slot.ok()) {
    return common::fail(Error::mlx("paro_rotate_r" + std::to_string(rows_per_tile) +
                                   " kernel init: " + slot.error().display()));
  }
  // The slot is static, so the pointer stays usable after this call and callers do not own it.
  return &slot.value();
}

std::string shape_text(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

Result<mlx::MetalKernel> build_paro_kernel(int32_t rows_per_tile) {
  register_cpu_implementation();
  // The kernel text has many braces of its own, so the sizes go in by replacing whole markers such
  // as {RPT}.
  std::string source = replace_all(kSourceTemplate, "{RPT}", std::to_string(rows_per_tile));
  source = replace_all(source, "{MK}", std::to_string(kParoMaxKrot));
  source = replace_all(source, "{MGS}", std::to_string(kParoMaxGroupSize));
  return mlx::MetalKernel::create("tessel_paro_rotate_r" + std::to_string(rows_per_tile), "", source, kInputs,
                                  kOutputs);
}

Result<mlx::Array> paro_rotate(const mlx::Array& x, const mlx::Array& packed_pairs, const mlx::Array& cos_theta,
                               const mlx::Array& sin_theta, const mlx::Array& channel_scales, uint32_t krot,
                               uint32_t group_size, mlx::Device device) {
  // This limit and the next size the kernel's fixed arrays: pair, c and s have MAX_KROT entries
  // and buf has MAX_GROUP_SIZE channels, so larger values would run past them.
  if (krot > kParoMaxKrot) {
    return common::fail(Error::quant("paro_rotate_gpu: krot=" + std::to_string(krot) +
                                     " exceeds MAX_KROT=" + std::to_string(kParoMaxKrot)));
  }
  if (group_size > kParoMaxGroupSize) {
    return common::fail(Error::quant("paro_rotate_gpu: group_size=" + std::to_string(group_size) +
                                     " exceeds MAX_GROUP_SIZE=" + std::to_string(kParoMaxGroupSize)));
  }
  const auto shape = x.shape();
  if (shape.size() != 2) {
    return common::fail(Error::quant("paro_rotate_gpu: x must be 2D [batch, hidden], got shape " + shape_text(shape)));
  }
  const int32_t rows = shape[0], hidden = shape[1];
  // Zero is tested first because a remainder by zero is undefined.
  if (group_size == 0 || hidden % static_cast<int32_t>(group_size) != 0) {
    return common::fail(Error::quant("paro_rotate_gpu: hidden=" + std::to_string(hidden) +
                                     " not divisible by group_size=" + std::to_string(group_size)));
  }
  // A last tile that is only partly filled is fine, because the kernel stops loading and storing
  // at batch_size.
  const int32_t per_tile = rows > 1 ? 4 : 1;
  const mlx::MetalKernel* kernel = TRY(kernel_for(per_tile));
  const int32_t params_values[4] = {rows, hidden, static_cast<int32_t>(krot), static_cast<int32_t>(group_size)};
  mlx::Array params = TRY(mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(params_values), sizeof params_values), {4},
      mlx::Dtype::I32));
  // The kernel indexes the scales by channel alone, so a [1, hidden] array is flattened; a flat
  // one is cloned so that both branches yield an array to hold.
  mlx::Array scales = channel_scales.ndim() >= 2 ? TRY(channel_scales.reshape({hidden}, device))
                                                 : TRY(channel_scales.try_clone());
  const int32_t half = static_cast<int32_t>(group_size) / 2;
  mlx::MetalKernelInvoke invoke;
  for (const mlx::Array* input :
       std::initializer_list<const mlx::Array*>{&x, &packed_pairs, &cos_theta, &sin_theta, &scales, &params}) {
    TRY_VOID(invoke.add_input(*input));
  }
  TRY_VOID(invoke.add_output_shape({rows, hidden}, x.dtype()));
  TRY_VOID(invoke.set_template_dtype("InT", x.dtype()));
  // The grid counts threads, with one thread per pair slot. Five rows in tiles of four make 2
  // tiles, and with group 8 each has 4 threads, so the width is 8; hidden 16 gives a height of 2
  // groups.
  TRY_VOID(invoke.set_grid((rows + per_tile - 1) / per_tile * half, hidden / static_cast<int32_t>(group_size), 1));
  TRY_VOID(invoke.set_thread_group(half, 1));
  auto outputs = TRY(kernel->apply(std::move(invoke), device));
  if (outputs.empty()) return common::fail(Error::mlx("paro_rotate_gpu: expected 1 output"));
  return std::move(outputs.front());
}

}  // namespace tessel::models::layers
