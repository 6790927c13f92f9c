// The value products of a decode step over codes: the sparse affine product and the turbo4 one,
// each a kernel text, the CPU implementation behind its name and the wrapper.

#include "tessel/kv-quant/sparse_v.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/half.h"
#include "kernel_buffers.h"
#include "simd_rows.h"
#include "simd_rows512.h"
#include "tessel/kv-quant/codec_kernel.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Computes probability-weighted sums of quantized value rows for attention, one output row per
// query head, from either affine codes or turbo4 codes. The public functions check sizes, flatten
// the arrays and hand them to value_sums, which packs the parameters, launches the kernel and
// shapes its flat output. Each kernel exists twice, as a text and as a CPU function, and both read
// the parameters by position, so the wrapper's list, the text and the CPU function have to change
// together. The CPU functions cut each KV head's positions into chunks, sum them in parallel into
// separate places and add those in chunk order.
constexpr const char* kHeader = R"(// SPARSE_V_EPS = 1e-6 (f32 bit pattern 0x358637BD)
constant float SPARSE_V_EPS = as_type<float>(0x358637BDu);
)";

// Each grid thread forms one output float: tid splits into dimension d and output row r.
// Probability rows are P long while value rows are counted by T, so the two offsets differ when
// fewer positions take part than are stored. Codes are a bit stream with the lowest bits first.
// With 3 bits and d = 21, bit is 63, so w = 1 and shift = 31: one bit comes from word 1 and the
// other two from word 2. Codes of 4 and 8 bits do not cross a word.
constexpr const char* kBody = R"(
    uint tid = thread_position_in_grid.x;
    uint B = params[0], n_kv = params[1], n_rep = params[2], T = params[3];
    uint head_dim = params[4], group_size = params[5], bits = params[6], words = params[7];
    uint P = params[8];
    uint d = tid % head_dim;
    uint r = tid / head_dim;
    uint h = r % (n_kv * n_rep);
    uint b = r / (n_kv * n_rep);
    if (b >= B) return;
    uint kv = h / n_rep;
    uint p_row = (b * n_kv * n_rep + h) * P;
    uint v_row = (b * n_kv + kv) * T;
    uint groups = head_dim / group_size;
    uint bit = d * bits, w = bit / 32, shift = bit % 32, mask = (1u << bits) - 1u, g = d / group_size;
    float acc = 0.0f;
    for (uint t = 0; t < P; ++t) {
        float p = probs[p_row + t];
        if (p < SPARSE_V_EPS) continue;
        uint at = (v_row + t) * words + w;
        uint code = v_codes[at] >> shift;
        if (shift + bits > 32) code |= v_codes[at + 1] << (32 - shift);
        code &= mask;
        acc += p * (v_scales[(v_row + t) * groups + g] * float(code) + v_biases[(v_row + t) * groups + g]);
    }
    out[(b * n_kv * n_rep + h) * head_dim + d] = acc;
)";

// The kernel's parameters: B, n_kv, n_rep, the rows of the value tuples (T), head_dim, the group
// size, the bits, the code words per row and the positions taking part (P <= T, the length of a
// probability row).
constexpr int64_t kParams = 9;

// Both the wrapper and the CPU function ask this, so a new width has to work in the kernel text
// and in every row routine before it is added here.
bool supported_bits(int32_t bits) { return bits == 3 || bits == 4 || bits == 8; }

// Positions per piece of work: each piece of a row's positions sums on its own and the pieces
// are added in order afterwards.
constexpr int64_t kChunk = 2048;

// sums(rows, w, o) for the probability rows in runs of up to four (row r at probs + r * stride,
// its sums at acc + r * head_dim), rows a compile-time count.
template <class Sums>
void by_runs_of_rows(const float* probs, int64_t stride, int64_t n_rep, int32_t head_dim, float* acc, Sums sums) {
  // The last run takes what is left: n_rep = 6 gives a run of four rows and then one of two.
  for (int64_t rep0 = 0; rep0 < n_rep; rep0 += 4) {
    const int count = static_cast<int>(std::min<int64_t>(4, n_rep - rep0));
    const float* w[4];
    float* o[4];
    for (int r = 0; r < count; ++r) {
      w[r] = probs + (rep0 + r) * stride;
      o[r] = acc + (rep0 + r) * head_dim;
    }
    // The count travels as a type, which lets the callers' generic lambdas use
    // decltype(rows)::value as a template argument. count lies between 1 and 4, so the default
    // case is exactly four rows.
    switch (count) {
      case 1: sums(std::integral_constant<int, 1>{}, w, o); break;
      case 2: sums(std::integral_constant<int, 2>{}, w, o); break;
      case 3: sums(std::integral_constant<int, 3>{}, w, o); break;
      default: sums(std::integral_constant<int, 4>{}, w, o); break;
    }
  }
}

// acc[r][d] += Σ_t p_r[t] · value[t][d] over n positions for n_rep probability rows (row r at
// probs + r * stride), positions with p below the threshold skipped.
void sum_rows(const float* probs, int64_t stride, int64_t n_rep, int32_t n, const uint32_t* codes, const float* scales,
              const float* biases, int32_t group, int32_t bits, int32_t head_dim, float* acc) {
  // Sizes of one stored row: head_dim 128 with 4 bits and groups of 32 gives 16 code words and 4
  // scales, with as many biases.
  const int64_t words = head_dim * bits / 32, groups = head_dim / group;
#ifdef TESSEL_ATTN_AVX512
  // 3-bit rows take the 8-lane form.
  if (group % 64 == 0 && bits != 3) {
    // Taken when each group is a multiple of 64 values. The return after it matters, because the
    // forms below would add the same positions to acc a second time.
    by_runs_of_rows(probs, stride, n_rep, head_dim, acc, [&](auto rows, const float* const* w, float* const* o) {
      attn_rows::affine_sums512<decltype(rows)::value>(w, n, kSparseVEps, codes, scales, biases, group, bits, head_dim,
                                                       o);
    });
    return;
  }
#endif
#ifdef TESSEL_ATTN_AVX2
  // Groups that are not a multiple of 32, such as 8 or 16, go on to the loop below.
  if (group % 32 == 0) {
    by_runs_of_rows(probs, stride, n_rep, head_dim, acc, [&](auto rows, const float* const* w, float* const* o) {
      attn_rows::affine_tile_sums<decltype(rows)::value>(w, n, kSparseVEps, codes, scales, biases, group, bits,
                                                         head_dim, o);
    });
    return;
  }
#endif
  // The plain form walks the value rows once per probability row and decodes a position again for
  // each row that weighs it.
  for (int64_t rep = 0; rep < n_rep; ++rep) {
    const float* p = probs + rep * stride;
    float* o = acc + rep * head_dim;
    for (int32_t t = 0; t < n; ++t) {
      // The test comes before the decode, so a skipped position costs one comparison. A NaN
      // probability compares false here and is therefore added, which carries it into the sums.
      if (p[t] < kSparseVEps) continue;
      attn_rows::add_affine(o, codes + t * words, scales + t * groups, biases + t * groups, group, bits, p[t],
                            head_dim);
    }
  }
}

// out[(head, rep)] = the sum of the head's chunks' sums in chunk order; partial[(head, chunk)]
// holds n_rep rows of head_dim sums.
void add_chunks(const std::vector<float>& partial, int64_t heads, int64_t chunks, int64_t n_rep, int32_t head_dim,
                float* out) {
  // heads counts KV heads over the whole batch, and each gives n_rep output rows. Float addition
  // depends on order, so the fixed chunk order keeps the result the same whichever thread finished
  // first.
  for (int64_t bk = 0; bk < heads; ++bk)
    for (int64_t rep = 0; rep < n_rep; ++rep) {
      float* o = out + (bk * n_rep + rep) * head_dim;
      // The output is cleared here, so nothing depends on what its buffer held before.
      std::fill(o, o + head_dim, 0.0f);
      for (int64_t chunk = 0; chunk < chunks; ++chunk) {
        // partial is laid out as head, chunk, repeat, dimension, the order in which the jobs
        // number their items. With 2 chunks and n_rep = 3, head 1, chunk 0, repeat 2 is row (1 * 2
        // + 0) * 3 + 2 = 8.
        const float* part = partial.data() + ((bk * chunks + chunk) * n_rep + rep) * head_dim;
        for (int32_t d = 0; d < head_dim; ++d) o[d] += part[d];
      }
    }
}

void run_sparse_v(const mlx::KernelLaunch& launch) {
  // Input 4 is the parameter array, after probs, codes, scales and biases in the order that slot()
  // names them.
  const auto* params = input_of<uint32_t>(launch, 4, Dtype::U32, kParams);
  const int64_t B = params[0], n_kv = params[1], n_rep = params[2], T = params[3];
  const int32_t head_dim = static_cast<int32_t>(params[4]), group = static_cast<int32_t>(params[5]);
  const int32_t bits = static_cast<int32_t>(params[6]);
  const int64_t words = params[7], P = params[8];
  // These rules keep the pointer arithmetic below in range: head_dim in multiples of 32 makes a
  // row a whole number of words at each width, groups divide the row evenly, and P <= T keeps the
  // positions read inside each head's stored rows.
  if (!supported_bits(bits) || head_dim % 32 != 0 || words != head_dim * bits / 32 || group <= 0 ||
      head_dim % group != 0 || group % 8 != 0 || P > T)
    throw std::runtime_error("sparse_v_weighted_sum: parameters do not fit the kernel");
  // The grid has one thread per output float, as the kernel text expects, so its size must equal
  // the output's.
  if (launch.grid[0] != B * n_kv * n_rep * head_dim)
    throw std::runtime_error("sparse_v_weighted_sum: grid does not cover the output");
  const int64_t groups = head_dim / group;
  const FloatRows probs(launch, 0, B * n_kv * n_rep * P);
  const auto* codes = input_of<uint32_t>(launch, 1, Dtype::U32, B * n_kv * T * words);
  const FloatRows scales(launch, 2, B * n_kv * T * groups);
  const FloatRows biases(launch, 3, B * n_kv * T * groups);
  float* out = output_of<float>(launch, 0, Dtype::F32, B * n_kv * n_rep * head_dim);
  // Rounds up, with at least one chunk: P = 5000 gives chunks of 2048, 2048 and 904 positions. P =
  // 0 gives one empty chunk, whose zeroed sums make the output zero.
  const int64_t chunks = std::max<int64_t>(1, (P + kChunk - 1) / kChunk);
  const int64_t heads = B * n_kv;
  // partial[(head, chunk)] holds n_rep rows of head_dim sums.
  std::vector<float> partial(static_cast<size_t>(heads * chunks * n_rep * head_dim), 0.0f);
  const auto body = [&](int64_t begin, int64_t end) {
    // Declared inside the job body so that each worker has its own buffers, which keep their
    // capacity from one item to the next.
    thread_local std::vector<float> wide_probs, wide_scales, wide_biases;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t bk = item / chunks, chunk = item % chunks;
      // The end is cut at P, so the last chunk may be shorter and n, not kChunk, sizes everything
      // below.
      const int64_t t0 = chunk * kChunk, t1 = std::min(P, t0 + kChunk), n = t1 - t0;
      float* acc = partial.data() + item * n_rep * head_dim;
      // Counted in rows of the value tuples, hence T and not P: each head's block holds T rows
      // even when fewer take part.
      const int64_t first = bk * T + t0;
      // The chunk's probability rows, P apart in place or n apart once widened.
      const float* p = probs.f32 ? probs.f32 + bk * n_rep * P + t0 : nullptr;
      // Rows read in place lie a full probability row apart. The widened copy holds just this
      // chunk's n positions per repeat, so its stride changes together with the pointer.
      int64_t stride = P;
      if (!p) {
        wide_probs.resize(size_t(n_rep * n));
        for (int64_t rep = 0; rep < n_rep; ++rep)
          probs.widen((bk * n_rep + rep) * P + t0, n, wide_probs.data() + rep * n);
        p = wide_probs.data(), stride = n;
      }
      // Codes are offset in words and scales and biases in groups, all from the same first row.
      // acc starts at zero because partial was filled with zeros, and sum_rows adds to it.
      sum_rows(p, stride, n_rep, static_cast<int32_t>(n), codes + first * words,
               scales.read(first * groups, n * groups, wide_scales),
               biases.read(first * groups, n * groups, wide_biases), group, bits, head_dim, acc);
    }
  };
  // Each chunk's sums have a place of their own, so how the chunks are shared out changes nothing.
  launch.parallel_for_independent(heads * chunks, 1, body);
  // Needs every chunk's sums, so it has to follow the parallel loop.
  add_chunks(partial, heads, chunks, n_rep, head_dim, out);
}

// The store is laid out token after token, with every head's row inside each token. For B = 1,
// n_kv = 2 and head_dim = 64 a token takes 16 words and 4 scales, so t = 3, kv = 1, d = 13 reads
// word 48 + 8 + 1 = 57, bits 20 to 23, and scale 12 + 2 + 0 = 14. Unlike the affine kernel it
// skips a position only when its weight is exactly zero. It reads five parameters; the sixth, the
// token count, serves the CPU function.
constexpr const char* kTurboBody = R"(
    uint tid = thread_position_in_grid.x;
    uint B = params[0], n_kv = params[1], n_rep = params[2], P = params[3], head_dim = params[4];
    uint d = tid % head_dim;
    uint r = tid / head_dim;
    uint h = r % (n_kv * n_rep);
    uint b = r / (n_kv * n_rep);
    if (b >= B) return;
    uint kv = h / n_rep;
    uint p_row = (b * n_kv * n_rep + h) * P;
    uint token_words = B * n_kv * head_dim / 8, token_scales = B * n_kv * head_dim / 32;
    uint row = b * n_kv + kv;
    float acc = 0.0f;
    for (uint t = 0; t < P; ++t) {
        float p = probs[p_row + t];
        if (p == 0.0f) continue;
        uint word = v_words[t * token_words + row * head_dim / 8 + d / 8];
        float scale = v_scales[t * token_scales + row * head_dim / 32 + d / 32];
        acc += p * (cb[(word >> (4 * (d % 8))) & 0xFu] * scale);
    }
    out[(b * n_kv * n_rep + h) * head_dim + d] = acc;
)";

// acc[r][d] += Σ_t p_r[t] · value[t][d] over n contiguous turbo4 rows (d / 8 words and d / 32
// scales each) for n_rep probability rows; positions every row weighs 0 are skipped.
void turbo4_rows(const float* probs, int64_t stride, int64_t n_rep, int32_t n, const uint32_t* words,
                 const float* scales, const float* cb, int32_t head_dim, float* acc) {
#ifdef TESSEL_ATTN_AVX512
  // Rows whose length is not a multiple of 64, such as 32 or 96, go on to the next form.
  if (head_dim % 64 == 0) {
    by_runs_of_rows(probs, stride, n_rep, head_dim, acc, [&](auto rows, const float* const* w, float* const* o) {
      attn_rows::turbo4_sums512<decltype(rows)::value>(w, n, words, scales, cb, head_dim, o);
    });
    return;
  }
#endif
#ifdef TESSEL_ATTN_AVX2
  // Needs no test of its own, since run_turbo4 has already refused lengths that are not a multiple
  // of 32.
  by_runs_of_rows(probs, stride, n_rep, head_dim, acc, [&](auto rows, const float* const* w, float* const* o) {
    attn_rows::turbo4_tile_sums<decltype(rows)::value>(w, n, words, scales, cb, head_dim, o);
  });
  return;
#endif
  // One decoded row, overwritten for each position and then added with its weight.
  std::vector<float> values(static_cast<size_t>(head_dim));
  for (int64_t rep = 0; rep < n_rep; ++rep) {
    const float* p = probs + rep * stride;
    float* o = acc + rep * head_dim;
    for (int32_t t = 0; t < n; ++t) {
      if (p[t] == 0.0f) continue;
      attn_rows::decode_turbo4(words + int64_t(t) * (head_dim / 8), scales + int64_t(t) * (head_dim / 32), cb,
                               head_dim, values.data());
      attn_rows::axpy(o, values.data(), p[t], head_dim);
    }
  }
}

void run_turbo4(const mlx::KernelLaunch& launch) {
  // Six parameters; the last is the number of tokens in the store, which may exceed the P
  // positions that take part.
  const auto* params = input_of<uint32_t>(launch, 4, Dtype::U32, 6);
  const int64_t B = params[0], n_kv = params[1], n_rep = params[2], P = params[3];
  const int32_t head_dim = static_cast<int32_t>(params[4]);
  const int64_t tokens = params[5];
  // The store must hold at least P tokens, because the gathering below reads tokens 0 to P - 1.
  if (head_dim % 32 != 0 || head_dim > 256 || P > tokens)
    throw std::runtime_error("turbo4_weighted_sum: parameters do not fit the kernel");
  if (launch.grid[0] != B * n_kv * n_rep * head_dim)
    throw std::runtime_error("turbo4_weighted_sum: grid does not cover the output");
  const int64_t heads = B * n_kv, row_words = head_dim / 8, row_scales = head_dim / 32;
  const FloatRows probs(launch, 0, heads * n_rep * P);
  // Sized by tokens rather than P: the whole store is passed and the jobs pick their rows out of
  // it.
  const auto* words = input_of<uint32_t>(launch, 1, Dtype::U32, tokens * heads * row_words);
  const auto* scales = input_of<float>(launch, 2, Dtype::F32, tokens * heads * row_scales);
  const auto* cb = input_of<float>(launch, 3, Dtype::F32, 16);
  float* out = output_of<float>(launch, 0, Dtype::F32, heads * n_rep * head_dim);
  const int64_t chunks = std::max<int64_t>(1, (P + kChunk - 1) / kChunk);
  std::vector<float> partial(static_cast<size_t>(heads * chunks * n_rep * head_dim), 0.0f);
  const auto body = [&](int64_t begin, int64_t end) {
    // The store's rows are token after token, every head's row in each: a chunk's rows of one
    // head are gathered contiguous first.
    thread_local std::vector<float> wide_probs, rows_scales;
    thread_local std::vector<uint32_t> rows_words;
    for (int64_t item = begin; item < end; ++item) {
      const int64_t bk = item / chunks, chunk = item % chunks;
      const int64_t t0 = chunk * kChunk, t1 = std::min(P, t0 + kChunk), n = t1 - t0;
      const float* p = probs.f32 ? probs.f32 + bk * n_rep * P + t0 : nullptr;
      int64_t stride = P;
      if (!p) {
        wide_probs.resize(size_t(n_rep * n));
        for (int64_t rep = 0; rep < n_rep; ++rep)
          probs.widen((bk * n_rep + rep) * P + t0, n, wide_probs.data() + rep * n);
        p = wide_probs.data(), stride = n;
      }
      // Resized for each item, as the last chunk of a head can be shorter than the others.
      rows_words.resize(size_t(n * row_words));
      rows_scales.resize(size_t(n * row_scales));
      for (int64_t t = 0; t < n; ++t) {
        // Row (t0 + t) * heads + bk is head bk's row at that position. With 8 heads, t0 = 2048, t
        // = 1 and bk = 3 it is row 2049 * 8 + 3 = 16395. The copy gives turbo4_rows a contiguous
        // run, so that routine needs no stride between value rows.
        std::memcpy(rows_words.data() + t * row_words, words + ((t0 + t) * heads + bk) * row_words,
                    size_t(row_words) * sizeof(uint32_t));
        std::memcpy(rows_scales.data() + t * row_scales, scales + ((t0 + t) * heads + bk) * row_scales,
                    size_t(row_scales) * sizeof(float));
      }
      // Each item writes to its own n_rep rows of partial, so the jobs need no lock.
      turbo4_rows(p, stride, n_rep, static_cast<int32_t>(n), rows_words.data(), rows_scales.data(), cb, head_dim,
                  partial.data() + item * n_rep * head_dim);
    }
  };
  launch.parallel_for_independent(heads * chunks, 1, body);
  add_chunks(partial, heads, chunks, n_rep, head_dim, out);
}

// The kernel is a function-local static, built on the first call and shared by later ones. The
// order of the input names is the order of the indices that run_turbo4 reads and of the arrays
// that value_sums passes.
CodecKernel& turbo_slot() {
  static CodecKernel kernel("turbo4_weighted_sum", "tessel_turbo4_weighted_sum", "", kTurboBody,
                            {"probs", "v_words", "v_scales", "cb", "params"}, {"out"},
                            mlx::KernelImplementation{{"probs", "v_words", "v_scales", "cb", "params"},
                                                      {"out"},
                                                      run_turbo4});
  return kernel;
}

// Built once on first use, like turbo_slot. kHeader supplies the threshold that the kernel text
// compares with, while the CPU path uses kSparseVEps, so the two values must be kept equal.
CodecKernel& slot() {
  static CodecKernel kernel("sparse_v_weighted_sum", "tessel_sparse_v_weighted_sum", kHeader, kBody,
                            {"probs", "v_codes", "v_scales", "v_biases", "params"}, {"out"},
                            mlx::KernelImplementation{{"probs", "v_codes", "v_scales", "v_biases", "params"},
                                                      {"out"},
                                                      run_sparse_v});
  return kernel;
}

// Runs one of the value kernels over its four arrays and its parameters: the sums [B, Hkv,
// n_rep, 1, head_dim] in out_dtype.
Result<Array> value_sums(const mlx::MetalKernel& kernel, const char* what, std::array<const Array*, 4> inputs,
                         const std::vector<uint32_t>& values, int32_t batch, int32_t n_kv_heads, int32_t n_repeats,
                         int32_t head_dim, Dtype out_dtype) {
  // from_bytes takes raw bytes, so the 32-bit parameters are copied in unchanged, in the machine's
  // own byte order.
  std::vector<uint8_t> bytes(values.size() * sizeof(uint32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto params = Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, Dtype::U32);
  if (!params.ok())
    return common::fail(Error::mlx(std::string(what) + ": params array: " + std::string(params.error().text())));
  KernelCall call;
  // The call holds pointers to the arrays, so the parameter array and the caller's flat arrays
  // must stay alive until run_kernel returns. The parameters go last, at index 4.
  call.inputs = {inputs[0], inputs[1], inputs[2], inputs[3], &*params};
  // One grid thread per float: batch 1, 8 KV heads, 4 repeats and head_dim 128 give 4096. Both CPU
  // functions throw if the grid differs from this product.
  const int32_t outputs = batch * n_kv_heads * n_repeats * head_dim;
  call.outputs = {{{outputs}, Dtype::F32}};
  call.grid = {outputs, 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(kernel, call));
  if (out.empty()) return common::fail(Error::mlx(std::string(what) + ": expected 1 output"));
  // The kernel writes a flat run ordered by batch, KV head, repeat and dimension, so a reshape is
  // enough; the axis of length 1 is the single query position.
  Array shaped = TRY(out[0].reshape({batch, n_kv_heads, n_repeats, 1, head_dim}, Device::Gpu));
  // The sums are formed in f32 whatever the caller asked for, and the cast is made once at the
  // end.
  if (out_dtype == Dtype::F32) return shaped;
  return shaped.astype(out_dtype, Device::Gpu);
}

}  // namespace

Result<const mlx::MetalKernel*> sparse_v_kernel() { return slot().get(); }

Result<Array> sparse_v_weighted_sum(const Array& probs, const Array& codes, const Array& scales, const Array& biases,
                                    int32_t batch, int32_t n_kv_heads, int32_t n_repeats, int32_t positions,
                                    int32_t head_dim, int32_t group_size, int32_t bits, Dtype out_dtype,
                                    Device device, int32_t rows) {
  (void)device;  // the kernel runs on the kernel stream whatever the caller's device
  // The checks here return an error before anything is launched, where the CPU function would
  // throw.
  if (!supported_bits(bits))
    return common::fail(Error::quant("sparse_v_weighted_sum: v_bits=" + std::to_string(bits) +
                                     " not supported (only 3, 4 or 8)"));
  if (head_dim % 32 != 0)
    return common::fail(Error::quant("sparse_v_weighted_sum: head_dim=" + std::to_string(head_dim) +
                                     " not a multiple of 32"));
  if (group_size <= 0 || head_dim % group_size != 0)
    return common::fail(Error::quant("sparse_v_weighted_sum: head_dim=" + std::to_string(head_dim) +
                                     " not divisible by group_size=" + std::to_string(group_size)));
  // A negative rows means the tuples hold exactly the positions that take part. It has to be
  // settled before the next check, which compares positions with it.
  if (rows < 0) rows = positions;
  if (positions < 0 || positions > rows)
    return common::fail(Error::quant("sparse_v_weighted_sum: positions=" + std::to_string(positions) +
                                     " outside the tuples' " + std::to_string(rows) + " rows"));
  // Exact because head_dim is a multiple of 32: 128 values of 3 bits take 12 words.
  const int32_t words = head_dim * bits / 32;
  // Widened to 64 bits before multiplying, since the row count over all heads is multiplied again
  // by the words per row.
  const int64_t cells = int64_t(batch) * n_kv_heads * rows;
  // f32 and bf16 go to the kernel as they are; other types as f32.
  const auto as_read = [](const Array& a, int64_t n) -> Result<Array> {
    return a.dtype() == Dtype::Bf16 ? flat(a, n) : flat_f32(a, n);
  };
  const Array flat_probs = TRY(as_read(probs, int64_t(batch) * n_kv_heads * n_repeats * positions));
  const Array flat_codes = TRY(flat(codes, cells * words));
  const Array flat_scales = TRY(as_read(scales, cells * (head_dim / group_size)));
  const Array flat_biases = TRY(as_read(biases, cells * (head_dim / group_size)));
  const mlx::MetalKernel* kernel = TRY(sparse_v_kernel());
  // The order is the one the kernel reads: rows goes fourth as T and positions last as P. Swapping
  // them would still compile and would shift every head's offset.
  return value_sums(*kernel, "sparse_v_weighted_sum", {&flat_probs, &flat_codes, &flat_scales, &flat_biases},
                    {uint32_t(batch), uint32_t(n_kv_heads), uint32_t(n_repeats), uint32_t(rows), uint32_t(head_dim),
                     uint32_t(group_size), uint32_t(bits), uint32_t(words), uint32_t(positions)},
                    batch, n_kv_heads, n_repeats, head_dim, out_dtype);
}

Result<Array> turbo4_weighted_sum(const Array& probs, const Array& words, const Array& scales, const Array& codebook,
                                  int32_t batch, int32_t n_kv_heads, int32_t n_repeats, int32_t positions,
                                  int32_t head_dim, Dtype out_dtype) {
  if (head_dim % 32 != 0 || head_dim > 256)
    return common::fail(Error::quant("turbo4_weighted_sum: head_dim=" + std::to_string(head_dim) +
                                     " not a multiple of 32 up to 256"));
  const int64_t heads = int64_t(batch) * n_kv_heads;
  // The store's length is not passed in but worked out from its word count. With batch 1, 8 KV
  // heads and head_dim 128 a token takes 128 words, so 131072 words mean 1024 tokens.
  const int64_t tokens = element_count(words) / (heads * (head_dim / 8));
  // The scales may cover more tokens than the words do but not fewer, and the codebook must have
  // one entry for each of the 16 values a 4-bit code can take.
  if (positions < 0 || positions > tokens || element_count(scales) < tokens * heads * (head_dim / 32) ||
      element_count(codebook) != 16)
    return common::fail(Error::quant("turbo4_weighted_sum: positions=" + std::to_string(positions) +
                                     " outside the store's " + std::to_string(tokens) + " rows"));
  const Array flat_probs = TRY(probs.dtype() == Dtype::Bf16 ? flat(probs, heads * n_repeats * positions)
                                                           : flat_f32(probs, heads * n_repeats * positions));
  // The whole store is flattened, not just the positions taking part; the kernel steps through it
  // a token at a time.
  const Array flat_words = TRY(flat(words, element_count(words)));
  const Array flat_scales = TRY(flat_f32(scales, element_count(scales)));
  const Array flat_cb = TRY(flat_f32(codebook, 16));
  const mlx::MetalKernel* kernel = TRY(turbo_slot().get());
  // Here positions is the fourth parameter, where the affine kernel has its stored rows, and the
  // token count comes last.
  return value_sums(*kernel, "turbo4_weighted_sum", {&flat_probs, &flat_words, &flat_scales, &flat_cb},
                    {uint32_t(batch), uint32_t(n_kv_heads), uint32_t(n_repeats), uint32_t(positions),
                     uint32_t(head_dim), uint32_t(tokens)},
                    batch, n_kv_heads, n_repeats, head_dim, out_dtype);
}

}  // namespace tessel::kv_quant
