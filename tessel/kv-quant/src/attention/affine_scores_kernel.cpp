// The key scores of a decode step over 3-bit affine codes: kernel text, the CPU implementation
// behind its name and the wrapper.

#include "tessel/kv-quant/affine_scores.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_buffers.h"
#include "simd_rows.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Runs one thread per score: tid = r * P + t, for query row r and position t. Substituting key =
// scale * code + bias turns the dot product of each group into scale * sum(q * code) + bias *
// sum(q), so no key is ever decoded. Key rows lie T apart although only P of them are scored. A
// code may straddle two words: with 3 bits, d = 10 starts at bit 30, so two bits come from word 0
// and the third from word 1.
constexpr const char* kBody = R"(
    uint tid = thread_position_in_grid.x;
    uint B = params[0], n_kv = params[1], n_rep = params[2], T = params[3];
    uint head_dim = params[4], group_size = params[5], bits = params[6], P = params[7];
    uint t = tid % P;
    uint r = tid / P;
    uint h = r % (n_kv * n_rep);
    uint b = r / (n_kv * n_rep);
    if (b >= B) return;
    uint kv = h / n_rep;
    uint words = head_dim * bits / 32, groups = head_dim / group_size;
    uint row = (b * n_kv + kv) * T + t;
    const device float* qr = q + (b * n_kv * n_rep + h) * head_dim;
    float score = 0.0f;
    for (uint g = 0; g < groups; ++g) {
        float dot = 0.0f, sum = 0.0f;
        for (uint d = g * group_size; d < (g + 1) * group_size; ++d) {
            uint bit = d * bits, at = row * words + bit / 32, shift = bit % 32;
            uint code = k_codes[at] >> shift;
            if (shift + bits > 32) code |= k_codes[at + 1] << (32 - shift);
            code &= (1u << bits) - 1u;
            dot += qr[d] * float(code);
            sum += qr[d];
        }
        score += k_scales[row * groups + g] * dot + k_biases[row * groups + g] * sum;
    }
    out[(b * n_kv * n_rep + h) * P + t] = score;
)";

// Positions per piece of work.
constexpr int64_t kChunk = 1024;
constexpr int kMaxGroups = 8;  // groups of 32 or more in rows of at most 256
// Length of the params input. Its order is fixed by position in three places that must change
// together: kBody, run_scores and the values array in affine_key_scores.
constexpr int64_t kParams = 8;

#ifdef TESSEL_ATTN_AVX2
// NR query rows (f32, their group sums in qsum) against eight consecutive rows of 3-bit codes
// (row_bytes apart; their scales and biases `groups` apart): out[r][k] the score of key k. A
// few keys go through each group together, so each load of a query's eight values serves all of
// them; each key's dot per group is its eight lanes added as lane_sums8 adds them.
template <int NR>
void three_bit_scores8(const float* const* qs, const float (*qsum)[kMaxGroups], const uint8_t* rows,
                       int64_t row_bytes, const float* scales, const float* biases, int32_t groups, int32_t group,
                       float* const* out) {
  // Keys handled per pass; it must divide 8. The choice keeps the inner loop within the 16 AVX2
  // registers: NR = 4 needs 8 sums, 2 keys and 1 query, and NR = 2 needs 8 sums, 4 keys and 1
  // query.
  constexpr int kTogether = NR <= 2 ? 4 : 2;
  __m256 total[NR];
  for (int r = 0; r < NR; ++r) total[r] = _mm256_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    __m256 acc[NR][8];
    // The group's range in chunks of eight values, 24 bits of codes each. With groups of 64, g = 1
    // covers chunks 8 to 15, which are values 64 to 127.
    const int32_t c0 = g * group / 8, c1 = c0 + group / 8;
    for (int k0 = 0; k0 < 8; k0 += kTogether) {
      __m256 a[NR][kTogether];
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < kTogether; ++j) a[r][j] = _mm256_setzero_ps();
      for (int32_t c = c0; c < c1; ++c) {
        __m256 key[kTogether];
        for (int j = 0; j < kTogether; ++j) key[j] = attn_rows::three_bit_chunk(rows + (k0 + j) * row_bytes, c);
        for (int r = 0; r < NR; ++r) {
          __m256 q = _mm256_loadu_ps(qs[r] + 8 * c);
          // Held in a register: folded into every multiply-add, the loads would keep the load
          // ports as busy as the sums keep the vector pipes.
          asm("" : "+x"(q));
          for (int j = 0; j < kTogether; ++j) a[r][j] = _mm256_fmadd_ps(q, key[j], a[r][j]);
        }
      }
      for (int r = 0; r < NR; ++r)
        for (int j = 0; j < kTogether; ++j) acc[r][k0 + j] = a[r][j];
    }
    // Gathers this group's scale and bias of all eight keys, which lie `groups` floats apart, so
    // that lane k belongs to key k just as in the lane sums.
    alignas(32) float s[8], b[8];
    for (int k = 0; k < 8; ++k) {
      s[k] = scales[int64_t(k) * groups + g];
      b[k] = biases[int64_t(k) * groups + g];
    }
    const __m256 sv = _mm256_load_ps(s), bv = _mm256_load_ps(b);
    for (int r = 0; r < NR; ++r) {
      // Adds scale * dot and then bias * sum(q) for eight keys at once. The bias term needs no
      // codes, only the query's group sum.
      total[r] = _mm256_fmadd_ps(attn_rows::lane_sums8(acc[r]), sv, total[r]);
      total[r] = _mm256_fmadd_ps(bv, _mm256_set1_ps(qsum[r][g]), total[r]);
    }
  }
  for (int r = 0; r < NR; ++r) _mm256_storeu_ps(out[r], total[r]);
}
#endif

// out[r][k] for k < 8 as three_bit_scores8 gives them (rows past the codes' end read as zeros
// by the caller); without AVX2 one key at a time.
void scores8(int nr, const float* const* qs, const float (*qsum)[kMaxGroups], const uint8_t* rows, int64_t row_bytes,
             const float* scales, const float* biases, int32_t groups, int32_t group, float* const* out) {
#ifdef TESSEL_ATTN_AVX2
  // The caller passes 1 to 4 query rows, so the default case is exactly 4.
  switch (nr) {
    case 1: return three_bit_scores8<1>(qs, qsum, rows, row_bytes, scales, biases, groups, group, out);
    case 2: return three_bit_scores8<2>(qs, qsum, rows, row_bytes, scales, biases, groups, group, out);
    case 3: return three_bit_scores8<3>(qs, qsum, rows, row_bytes, scales, biases, groups, group, out);
    default: return three_bit_scores8<4>(qs, qsum, rows, row_bytes, scales, biases, groups, group, out);
  }
#else
  for (int r = 0; r < nr; ++r)
    for (int k = 0; k < 8; ++k) {
      // Rows start on word boundaries because head_dim is a multiple of 32: every 32 codes of 3
      // bits fill 12 bytes.
      const auto* words = reinterpret_cast<const uint32_t*>(rows + k * row_bytes);
      float score = 0.0f;
      for (int32_t g = 0; g < groups; ++g) {
        float dot = 0.0f;
        for (int32_t d = g * group; d < (g + 1) * group; ++d)
          dot += qs[r][d] * static_cast<float>(attn_rows::stream_code(words, d, 3));
        score += scales[k * groups + g] * dot + biases[k * groups + g] * qsum[r][g];
      }
      out[r][k] = score;
    }
#endif
}

// The CPU counterpart of kBody, with inputs taken by position in the order slot() declares. Work
// is cut into pieces of one (batch, KV head) pair and up to kChunk positions, and all n_rep
// queries of that head are scored in the piece, so they share its key rows.
void run_scores(const mlx::KernelLaunch& launch) {
  const auto* params = input_of<uint32_t>(launch, 4, Dtype::U32, kParams);
  const int64_t B = params[0], n_kv = params[1], n_rep = params[2], T = params[3];
  const int32_t head_dim = static_cast<int32_t>(params[4]), group = static_cast<int32_t>(params[5]);
  const int32_t bits = static_cast<int32_t>(params[6]);
  const int64_t P = params[7];
  // The layout check also bounds the fixed arrays below, which hold kMaxGroups groups and 96-byte
  // rows. P beyond T would run into the next head's keys.
  if (!affine_key_scores_fit(bits, head_dim, group) || P > T)
    throw std::runtime_error("affine_key_scores: parameters do not fit the kernel");
  if (launch.grid[0] != B * n_kv * n_rep * P) throw std::runtime_error("affine_key_scores: grid does not cover the output");
  const int64_t heads = B * n_kv, row_bytes = head_dim * bits / 8, words = row_bytes / 4;
  const int32_t groups = head_dim / group;
  const FloatRows q(launch, 0, heads * n_rep * head_dim);
  const auto* codes = reinterpret_cast<const uint8_t*>(input_of<uint32_t>(launch, 1, Dtype::U32, heads * T * words));
  const FloatRows scales(launch, 2, heads * T * groups);
  const FloatRows biases(launch, 3, heads * T * groups);
  float* out = output_of<float>(launch, 0, Dtype::F32, heads * n_rep * P);
  // Rounded up, so P = 2500 gives three chunks: 0 to 1023, 1024 to 2047 and 2048 to 2499.
  const int64_t chunks = std::max<int64_t>(1, (P + kChunk - 1) / kChunk);
  const auto body = [&](int64_t begin, int64_t end) {
    // Scratch space for the float reads, one set per thread and kept between pieces, so concurrent
    // pieces do not share it.
    thread_local std::vector<float> q_rows, wide_scales, wide_biases;
    for (int64_t item = begin; item < end; ++item) {
      // Pieces are numbered chunk by chunk within a head. With P = 2500, item 4 is head pair 1,
      // chunk 1, positions 1024 to 2047.
      const int64_t bk = item / chunks, chunk = item % chunks;
      const int64_t t0 = chunk * kChunk, t1 = std::min(P, t0 + kChunk);
      q_rows.resize(size_t(n_rep * head_dim));
      const float* qf = q.read(bk * n_rep * head_dim, n_rep * head_dim, q_rows);
      // Keys are addressed with the stride T of the stored rows, whereas the scores written below
      // use the stride P.
      const int64_t first = bk * T + t0, n = t1 - t0;
      const float* s = scales.read(first * groups, n * groups, wide_scales);
      const float* b = biases.read(first * groups, n * groups, wide_biases);
      const uint8_t* rows = codes + first * row_bytes;
      // Takes up to four repeats at a time, the most scores8 accepts; n_rep = 6 goes as 4 and then
      // 2.
      for (int64_t rep0 = 0; rep0 < n_rep; rep0 += 4) {
        const int nr = static_cast<int>(std::min<int64_t>(4, n_rep - rep0));
        const float* qs[4];
        float qsum[4][kMaxGroups];
        float* o[4];
        for (int r = 0; r < nr; ++r) {
          qs[r] = qf + (rep0 + r) * head_dim;
          for (int32_t g = 0; g < groups; ++g) {
            float sum = 0.0f;
            // The sum depends on the query alone, so it is computed once here and reused for every
            // key of the chunk.
            for (int32_t d = g * group; d < (g + 1) * group; ++d) sum += qs[r][d];
            qsum[r][g] = sum;
          }
        }
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
          // The same cell as in kBody: bk * n_rep + rep0 + r is its query row b * n_kv * n_rep +
          // h, and t0 + i is its t.
          for (int r = 0; r < nr; ++r) o[r] = out + (bk * n_rep + rep0 + r) * P + t0 + i;
          scores8(nr, qs, qsum, rows + i * row_bytes, row_bytes, s + i * groups, b + i * groups, groups, group, o);
        }
        if (i == n) continue;
        // The last few keys go through the same form from a copy padded with zero rows, so a
        // key's score does not depend on where the held positions end.
        alignas(32) uint8_t tail_rows[8 * 96] = {};
        // Room for eight rows at the widest layout, where 256 codes of 3 bits take 96 bytes. Fewer
        // than eight keys remain here: a chunk of 452 positions leaves 4 after 56 full rounds.
        alignas(32) float tail_s[8 * kMaxGroups] = {}, tail_b[8 * kMaxGroups] = {};
        alignas(32) float tail_out[4][8];
        const int64_t m = n - i;
        std::memcpy(tail_rows, rows + i * row_bytes, size_t(m * row_bytes));
        std::memcpy(tail_s, s + i * groups, size_t(m * groups) * sizeof(float));
        std::memcpy(tail_b, b + i * groups, size_t(m * groups) * sizeof(float));
        for (int r = 0; r < nr; ++r) o[r] = tail_out[r];
        scores8(nr, qs, qsum, tail_rows, row_bytes, tail_s, tail_b, groups, group, o);
        // Copies back just the m real scores. kChunk is a multiple of 8, so a remainder occurs
        // only in a head's last chunk, and writing all eight would spill into the next query row
        // or past the output.
        for (int r = 0; r < nr; ++r)
          std::memcpy(out + (bk * n_rep + rep0 + r) * P + t0 + i, tail_out[r], size_t(m) * sizeof(float));
      }
    }
  };
  // Each piece writes its own scores, so how the pieces are shared out changes nothing.
  launch.parallel_for_independent(heads * chunks, 1, body);
}

// Built on the first call and shared by later ones. Both input lists must keep the order in which
// run_scores indexes its inputs and affine_key_scores fills call.inputs.
CodecKernel& slot() {
  static CodecKernel kernel("affine_key_scores", "tessel_affine_key_scores", "", kBody,
                            {"q", "k_codes", "k_scales", "k_biases", "params"}, {"out"},
                            mlx::KernelImplementation{{"q", "k_codes", "k_scales", "k_biases", "params"},
                                                      {"out"},
                                                      run_scores});
  return kernel;
}

}  // namespace

// Multiples of 32 make every 3-bit group a whole number of words, and the limit of 256 keeps a row
// within kMaxGroups groups. For example, head_dim 128 with groups of 64 fits, while head_dim 96
// with groups of 64 does not divide evenly.
bool affine_key_scores_fit(int32_t bits, int32_t head_dim, int32_t group_size) {
  return bits == 3 && head_dim > 0 && head_dim % 32 == 0 && head_dim <= 256 && group_size > 0 &&
         group_size % 32 == 0 && head_dim % group_size == 0;
}

// Checks the layout, flattens the inputs, launches one thread per score and returns F32 scores
// shaped [batch, n_kv_heads, n_repeats, 1, positions]. `rows` is the stored length per head, and
// `positions` is how many of those rows, from the first, are scored.
Result<Array> affine_key_scores(const Array& queries, const Array& codes, const Array& scales, const Array& biases,
                                int32_t batch, int32_t n_kv_heads, int32_t n_repeats, int32_t positions, int32_t rows,
                                int32_t head_dim, int32_t group_size, int32_t bits) {
  if (!affine_key_scores_fit(bits, head_dim, group_size))
    return common::fail(Error::quant("affine_key_scores: bits=" + std::to_string(bits) + ", head_dim=" +
                                     std::to_string(head_dim) + ", group_size=" + std::to_string(group_size) +
                                     " is not a layout of the kernel"));
  if (positions < 0 || positions > rows)
    return common::fail(Error::quant("affine_key_scores: positions=" + std::to_string(positions) +
                                     " outside the tuples' " + std::to_string(rows) + " rows"));
  // No positions means an empty result, returned before a launch with an empty grid.
  if (positions == 0) return mlx::ops::arith::zeros({batch, n_kv_heads, n_repeats, 1, 0}, Dtype::F32, Device::Gpu);
  // Held in 64 bits because the products below can pass the int32 range: 32 heads * 131072 rows *
  // 256 values * 3 bits is about 3.2 billion.
  const int64_t cells = int64_t(batch) * n_kv_heads * rows;
  // Bf16 inputs keep their type, and other types go through flat_f32. run_scores reads these three
  // inputs through FloatRows for that reason.
  const auto as_read = [](const Array& a, int64_t n) -> Result<Array> {
    return a.dtype() == Dtype::Bf16 ? flat(a, n) : flat_f32(a, n);
  };
  const Array flat_q = TRY(as_read(queries, int64_t(batch) * n_kv_heads * n_repeats * head_dim));
  // The count is in 32-bit words: head_dim 128 gives 128 * 3 / 32 = 12 per row.
  const Array flat_codes = TRY(flat(codes, cells * head_dim * bits / 32));
  const Array flat_scales = TRY(as_read(scales, cells * (head_dim / group_size)));
  const Array flat_biases = TRY(as_read(biases, cells * (head_dim / group_size)));
  const uint32_t values[kParams] = {uint32_t(batch),    uint32_t(n_kv_heads), uint32_t(n_repeats), uint32_t(rows),
                                    uint32_t(head_dim), uint32_t(group_size), uint32_t(bits),      uint32_t(positions)};
  std::vector<uint8_t> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);
  auto params = Array::from_bytes(bytes, {int32_t(kParams)}, Dtype::U32);
  if (!params.ok())
    return common::fail(Error::mlx("affine_key_scores: params array: " + std::string(params.error().text())));
  const mlx::MetalKernel* kernel = TRY(slot().get());
  KernelCall call;
  call.inputs = {&flat_q, &flat_codes, &flat_scales, &flat_biases, &*params};
  // The grid equals the number of scores, which run_scores checks before it writes.
  const int32_t outputs = batch * n_kv_heads * n_repeats * positions;
  call.outputs = {{{outputs}, Dtype::F32}};
  call.grid = {outputs, 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx("affine_key_scores: expected 1 output"));
  return out[0].reshape({batch, n_kv_heads, n_repeats, 1, positions}, Device::Gpu);
}

}  // namespace tessel::kv_quant
