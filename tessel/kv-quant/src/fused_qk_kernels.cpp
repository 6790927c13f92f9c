// The fused Q·K score kernels over a shadow's head-major packed keys: their texts, the CPU
// implementations behind their names and the entries. A KV head's key row is decoded once (with
// the codec's own group routines) for all the query heads that read it, and the rows of a head
// are spread over the worker pool. Planar rows are scored without decoding where the build has a
// fused split-K tile: its planar row kernel reads them against the query turned once.

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "attention/flash_fused.h"
#include "attention/simd_rows.h"
#include "codec_math.h"
#include "common/lazy_log.h"
#include "kind_rows.h"
#include "common/log.h"
#include "flash_decode_rows.h"
#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/flash_decode_headers.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// Most switches below treat Rotor as their default case, so a new enumerator would be handled as
// rotor there without a compiler message. Add its cases by hand.
enum class QkCodec { Q8, Turbo3, Turbo4, Iso, Rotor };

// One constant of this type describes each kernel. They are passed as reference template
// arguments, which requires objects with static storage, so each family gets its own instantiation
// and its own cached kernel.
struct QkFamily {
  QkCodec codec;
  uint8_t bits;
  const char* entry;   // "q8_fused_qk_sdpa"
  const char* cell;    // "q8_fused_qk" (kernel init texts)
  const char* target;  // the trace event's target
};

// ---- kernel texts ------------------------------------------------------------------------------

std::string decode_text(const QkFamily& f) {
  // Each snippet must leave a float named k: element tid of the key row kv_tok, scaled. body_text
  // pastes it between loading the query and forming the product, and relies on that name.
  switch (f.codec) {
    case QkCodec::Q8:
      // Signed bytes, four to a word, one scale per 128. For tid = 130, g = 1 and e = 2, so byte 2
      // of word 32 is read; a byte of 0xFE is 254, has its top bit set and becomes -2.
      return "    uint g = tid / 128u, e = tid % 128u;\n"
             "    int c = int((codes[kv_tok * (head_dim / 4u) + 32u * g + e / 4u] >> (8u * (e % 4u))) & 0xFFu);\n"
             "    if (c & 0x80) c -= 256;\n"
             "    float k = scales[kv_tok * (head_dim / 128u) + g] * float(c);\n";
    case QkCodec::Turbo3:
      // A group of 32 codes fills exactly three words, and a code may straddle two of them. For e
      // = 10, bit = 30: the shift leaves two bits, and as 30 > 29 the next word is shifted left by
      // 2 to supply the third.
      return "    uint g = tid / 32u, e = tid % 32u, bit = 3u * e;\n"
             "    device const uint* w = codes + kv_tok * (3u * head_dim / 32u) + 3u * g;\n"
             "    uint code = (w[bit / 32u] >> (bit % 32u));\n"
             "    if (bit % 32u > 29u) code |= w[bit / 32u + 1u] << (32u - bit % 32u);\n"
             "    float k = CB3[code & 0x7u] * scales[kv_tok * (head_dim / 32u) + g];\n";
    case QkCodec::Turbo4:
      // Eight codes to a word, four words to a group: e = 13 is in word 1 of its group at shift
      // 20.
      return "    uint g = tid / 32u, e = tid % 32u;\n"
             "    uint code = (codes[kv_tok * (head_dim / 8u) + 4u * g + e / 8u] >> (4u * (e % 8u))) & 0xFu;\n"
             "    float k = CB4[code] * scales[kv_tok * (head_dim / 32u) + g];\n";
    case QkCodec::Iso:
      // Each thread decodes one of a block's four values into shared memory, then needs all four
      // for its own output. The barrier between the two steps makes the neighbours' values
      // visible.
      return std::string("    uint g = tid / 4u, l = tid % 4u;\n    uint word = codes[kv_tok * (head_dim / 4u) + g];\n") +
             "    rotated[tid] = ISO_CB[(word >> (" + num(f.bits) + "u * l)) & " + (f.bits == 3 ? "0x7u" : "0xFu") +
             "] * scales[kv_tok * (head_dim / 4u) + g];\n"
             "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
             "    float rw = rotated[4u * g], rx = rotated[4u * g + 1u], ry = rotated[4u * g + 2u], rz = rotated[4u * g + 3u];\n"
             "    float k;\n"
             "    if (l == 0u) k = ISO_QW * rw - ISO_QCX * rx - ISO_QCY * ry - ISO_QCZ * rz;\n"
             "    else if (l == 1u) k = ISO_QW * rx + ISO_QCX * rw + ISO_QCY * rz - ISO_QCZ * ry;\n"
             "    else if (l == 2u) k = ISO_QW * ry - ISO_QCX * rz + ISO_QCY * rw + ISO_QCZ * rx;\n"
             "    else k = ISO_QW * rz + ISO_QCX * ry - ISO_QCY * rx + ISO_QCZ * rw;\n"
             "    k *= norms[kv_tok];\n";
    default:
      // Each thread decodes its whole block of eight codes in private memory, so no barrier is
      // needed, and keeps one of the three vector outputs. For head_dim = 128 the last thread,
      // 127, takes g = 42 and output 1; the block's third output has no thread.
      return "    uint g = tid / 3u;\n    uint word = codes[kv_tok * n_groups + g];\n"
             "    float sc = scales[kv_tok * n_groups + g];\n"
             "    float m[8];\n    for (uint e = 0; e < 8u; ++e) m[e] = ROTOR_CB[(word >> (e * RF_BITS)) & RF_MASK] * sc;\n"
             "    float rev[8] = {rotors[4u * g], 0.0f, 0.0f, 0.0f, -rotors[4u * g + 1u], -rotors[4u * g + 2u], -rotors[4u * g + 3u], 0.0f};\n"
             "    float rot[8] = {rotors[4u * g], 0.0f, 0.0f, 0.0f, rotors[4u * g + 1u], rotors[4u * g + 2u], rotors[4u * g + 3u], 0.0f};\n"
             "    float t[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};\n"
             "    for (uint i = 0; i < 8u; ++i) for (uint j = 0; j < 8u; ++j) t[MUL_T[i * 8u + j]] += rev[i] * m[j] * MUL_S[i * 8u + j];\n"
             "    float y[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};\n"
             "    for (uint i = 0; i < 8u; ++i) for (uint j = 0; j < 8u; ++j) y[MUL_T[i * 8u + j]] += t[i] * rot[j] * MUL_S[i * 8u + j];\n"
             "    float k = y[1u + tid % 3u] * norms[kv_tok];\n";
  }
}

// Builds a kernel in which one threadgroup makes one score: its x is the key position, its y the
// query head over all batches, and its threads are the head_dim elements.
std::string body_text(const QkFamily& f) {
  const bool rotor = f.codec == QkCodec::Rotor;
  std::string text = R"(
    uint s = threadgroup_position_in_grid.x, bh = threadgroup_position_in_grid.y, tid = thread_position_in_threadgroup.x;
    uint head_dim = dims[0], kv_seq = dims[1], kv_h = dims[2], heads_per_kv = dims[3], has_mask = dims[4];
)";
  if (rotor) text += "    uint n_groups = dims[5];\n";
  // Keys are head-major, with all positions of a KV head in a row. With kv_h = 2, heads_per_kv = 4
  // and kv_seq = 10, bh = 13 is batch 1, query head 5, KV head 1, so its keys start at token-head
  // 30. The arrays hold 256 floats, which bounds head_dim.
  text += R"(    uint n_q_heads = kv_h * heads_per_kv, b_index = bh / n_q_heads, hq = bh % n_q_heads;
    uint kv_tok = (b_index * kv_h + hq / heads_per_kv) * kv_seq + s;
    threadgroup float q_shared[256];
    threadgroup float partial[256];
)";
  if (f.codec == QkCodec::Iso) text += "    threadgroup float rotated[256];\n";
  text += "    q_shared[tid] = query[bh * head_dim + tid];\n";
  if (f.codec == QkCodec::Q8 || f.codec == QkCodec::Turbo3 || f.codec == QkCodec::Turbo4)
    text += "    threadgroup_barrier(mem_flags::mem_threadgroup);\n";
  text += decode_text(f);
  // The sum is a tree: for 128 elements the strides are 64, 32, down to 1, and partial[0] ends up
  // with the total. This needs a power-of-two head_dim. In a round the threads below stride write
  // and read slots at or above it, so they don't collide; the barrier publishes the round before
  // the next. The mask is added after scaling.
  text += R"(    partial[tid] = q_shared[tid] * k;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint stride = head_dim / 2u; stride > 0u; stride /= 2u) {
        if (tid < stride) partial[tid] += partial[tid + stride];
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0u) {
        float result = partial[0] * scale_arr[0];
        if (has_mask != 0u) result += mask[bh * kv_seq + s];
        out[bh * kv_seq + s] = result;
    }
)";
  return text;
}

// Supplies the constants that decode_text names. The results are kept by qk_kernel, which also
// reports an error from here.
Result<std::string> header_text(const QkFamily& f) {
  switch (f.codec) {
    case QkCodec::Q8: return std::string();
    case QkCodec::Turbo3: return float_table_text("CB3", turbo_codebook(3));
    case QkCodec::Turbo4: return float_table_text("CB4", turbo_codebook(4));
    case QkCodec::Iso: {
      if (f.bits != 3 && f.bits != 4)
        return common::fail(Error::quant("iso fused-QK: bits must be 3 or 4, got " + num(f.bits)));
      // The flash header carries the same constants and codebook; its decode function is unused.
      return build_iso_flash_header(f.bits);
    }
    default: {
      if (f.bits != 3 && f.bits != 4)
        return common::fail(Error::quant("rotor fused-QK: bits must be 3 or 4, got " + num(f.bits)));
      std::string h = "// rotor fused-QK, " + num(f.bits) + "-bit codes: " + num(1 << f.bits) + " codebook entries, mask " +
                      (f.bits == 3 ? "0x7u" : "0xFu") + ".\n";
      h += "#define RF_BITS " + num(f.bits) + "u\n#define RF_MASK " + (f.bits == 3 ? "0x7u" : "0xFu") + "\n";
      h += float_table_text("ROTOR_CB", turbo_codebook(f.bits));
      std::string t = "constant uint MUL_T[64] = {", s = "constant float MUL_S[64] = {";
      // Both tables are flat with the left factor as the row: entry 12 is the product of slots 1
      // and 4. The kernel text indexes them as i * 8 + j with the left factor i, so the two must
      // agree.
      for (int i = 0; i < 64; ++i) {
        const BladeProduct p = blade_product(i / 8, i % 8);
        t += num(p.slot) + "u" + (i < 63 ? ", " : "};\n");
        s += std::string(p.sign > 0 ? "1.0f" : "-1.0f") + (i < 63 ? ", " : "};\n");
      }
      return h + t + s;
    }
  }
}

// ---- CPU implementation ------------------------------------------------------------------------

using flash_rows::dot;

// The first six fields are read from the launch's dims buffer, where n_groups is 0 unless rotor; b
// and n_q_heads are worked out in run_qk.
struct QkDims {
  int64_t head_dim, kv_seq, kv_h, heads_per_kv, has_mask, n_groups, b, n_q_heads;
};

// Decodes rows [first, first + n) (head-major token-heads) into out, row_len floats a row.
void decode_rows(const QkFamily& f, const mlx::KernelLaunch& launch, const QkDims& d, const flash_rows::RotorLanes* lanes,
                 int64_t first, int32_t n, float* out, int32_t row_len) {
  // Rows must be row_len floats apart, which may exceed head_dim because of padding. Q8 has no
  // case here and would fall into the rotor branch, so run_qk scores it without calling this.
  const auto hd = static_cast<int32_t>(d.head_dim);
  switch (f.codec) {
    case QkCodec::Turbo3:
    case QkCodec::Turbo4: {
      const int bits = f.codec == QkCodec::Turbo3 ? 3 : 4;
      const auto* codes = static_cast<const uint8_t*>(launch.inputs[1].data);
      const auto* scales = static_cast<const float*>(launch.inputs[2].data);
      const float* cb = turbo_codebook(static_cast<uint8_t>(bits)).data();
      // Turbo codes are addressed as bytes. At 3 bits and head_dim = 128 a row takes 48 bytes and
      // a group of 32 codes takes 4 * 3 = 12; at 4 bits these are 64 and 16.
      const int64_t row_bytes = d.head_dim * bits / 8, groups = d.head_dim / 32;
      for (int32_t i = 0; i < n; ++i)
        for (int64_t g = 0; g < groups; ++g)
          codec::turbo_decode_group(codes + (first + i) * row_bytes + g * 4 * bits, bits,
                                    scales[(first + i) * groups + g], cb, out + int64_t{i} * row_len + 32 * g);
      return;
    }
    case QkCodec::Iso: {
      const auto* codes = static_cast<const uint32_t*>(launch.inputs[1].data);
      const auto* scales = static_cast<const float*>(launch.inputs[2].data);
      const auto* norms = static_cast<const float*>(launch.inputs[3].data);
      // The stride is 1 because the positions of one KV head lie next to each other in this
      // layout.
      flash_rows::iso_decode_rows(codes, scales, norms, first, 1, n, hd, f.bits, out, row_len);
      return;
    }
    default: {
      const auto* codes = static_cast<const uint32_t*>(launch.inputs[1].data);
      const auto* scales = static_cast<const float*>(launch.inputs[2].data);
      const auto* norms = static_cast<const float*>(launch.inputs[3].data);
      // Rows come out in the grouped order, component by component, so the query must be laid out
      // the same way. lanes has to be non-null for this codec.
      flash_rows::rotor_decode_rows(codes, scales, norms, *lanes, first, 1, n, f.bits, out, row_len);
      return;
    }
  }
}

// The CPU body behind every codec's kernel name: it checks the launch, splits each KV head's
// positions into chunks of 64 and scores each chunk for all query heads that share the head.
void run_qk(const QkFamily& f, const mlx::KernelLaunch& launch) {
  const bool rotor = f.codec == QkCodec::Rotor, normed = rotor || f.codec == QkCodec::Iso;
  const size_t n_in = launch.inputs.size();
  // dims, scale and mask are found by counting from the end, since the number of inputs before
  // them differs: six in all for q8 and turbo, seven for iso, eight for rotor.
  const auto* raw = input_of<uint32_t>(launch, n_in - 1, Dtype::U32, rotor ? 6 : 5);
  QkDims d{raw[0], raw[1], raw[2], raw[3], raw[4], rotor ? raw[5] : 0, 0, 0};
  d.n_q_heads = d.kv_h * d.heads_per_kv;
  // n_q_heads is tested before it is used as a divisor. The 256 limit matches the arrays in the
  // kernel text, and the grid must be one thread per key element, as the launch side sets it.
  if (d.head_dim < 1 || d.head_dim > 256 || d.n_q_heads < 1 || launch.thread_group[0] != d.head_dim ||
      launch.grid[0] != d.kv_seq * d.head_dim || launch.grid[1] % d.n_q_heads != 0)
    throw std::runtime_error(std::string(f.entry) + ": launch does not fit the kernel");
  // The batch is not among the dims words; it follows from the grid, which has one row per query
  // head.
  d.b = launch.grid[1] / d.n_q_heads;
  const int64_t rows = d.b * d.kv_h * d.kv_seq;
  int64_t code_words = 0, scale_count = 0;
  // Words and scales per token-head. For head_dim = 128: q8 has 32 words and 1 scale, turbo 12 or
  // 16 words and 4 scales, iso 32 of each.
  switch (f.codec) {
    case QkCodec::Q8: code_words = d.head_dim / 4, scale_count = d.head_dim / 128; break;
    case QkCodec::Turbo3: code_words = 3 * d.head_dim / 32, scale_count = d.head_dim / 32; break;
    case QkCodec::Turbo4: code_words = d.head_dim / 8, scale_count = d.head_dim / 32; break;
    case QkCodec::Iso: code_words = scale_count = d.head_dim / 4; break;
    default: code_words = scale_count = d.n_groups; break;
  }
  const auto* query = input_of<float>(launch, 0, Dtype::F32, d.b * d.n_q_heads * d.head_dim);
  // The returned pointer is dropped because the codecs read the codes as different element types;
  // later code goes through launch.inputs[1].data.
  input_of<uint32_t>(launch, 1, Dtype::U32, rows * code_words);
  const auto* scales = input_of<float>(launch, 2, Dtype::F32, rows * scale_count);
  if (normed) input_of<float>(launch, 3, Dtype::F32, rows);
  std::optional<flash_rows::RotorLanes> lanes;
  if (rotor) {
    // Rounded up, so 128 elements make 43 blocks and 256 make 86. The table holds four floats a
    // block and is laid out once, before the workers start, which then share it read-only.
    if (d.n_groups != (d.head_dim + 2) / 3) throw std::runtime_error(std::string(f.entry) + ": n_groups does not fit");
    lanes = flash_rows::rotor_lanes(input_of<float>(launch, 4, Dtype::F32, 4 * d.n_groups),
                                    static_cast<int32_t>(d.n_groups));
  }
  // Without a mask the buffer still holds one float, as setup binds a dummy; has_mask guards each
  // later read.
  const auto* mask = input_of<float>(launch, n_in - 3, Dtype::F32, d.has_mask ? d.b * d.n_q_heads * d.kv_seq : 1);
  const float scale = *input_of<float>(launch, n_in - 2, Dtype::F32, 1);
  auto* out = output_of<float>(launch, 0, Dtype::F32, d.b * d.n_q_heads * d.kv_seq);
  const auto hd = static_cast<int32_t>(d.head_dim);
  // For head_dim = 128 a rotor row is 3 * 48 = 144 floats and the other codecs' rows are 128.
  const int32_t row_len = rotor ? 3 * lanes->padded_groups : flash_rows::padded(hd);
  constexpr int64_t kChunk = 64;
  const int64_t chunks = (d.kv_seq + kChunk - 1) / kChunk;
  // One work item is one chunk of one KV head, so 150 positions make three items, the last with
  // 22. Items write to different positions or different query heads of out, so the workers need no
  // lock.
  launch.parallel_for(d.b * d.kv_h * chunks, 1, [&](int64_t begin, int64_t end) {
    // The zero fill matters: query slots without a source element stay zero for good, so whatever
    // a rotor block decodes to past head_dim drops out of the dot product.
    std::vector<float> keys(size_t(kChunk) * row_len, 0.0f), q(size_t(d.heads_per_kv) * row_len, 0.0f);
    std::vector<const float*> qs(static_cast<size_t>(d.heads_per_kv));
    std::vector<float> dots(static_cast<size_t>(d.heads_per_kv));
    std::vector<float> block(static_cast<size_t>(d.heads_per_kv) * 16);
    std::vector<float*> block_rows(static_cast<size_t>(d.heads_per_kv));
    for (int64_t r = 0; r < d.heads_per_kv; ++r) block_rows[size_t(r)] = block.data() + r * 16;
    for (int64_t item = begin; item < end; ++item) {
      // With 3 chunks and kv_h = 2, item 7 is chunk 1 of KV head 2 overall, which is batch 1, head
      // 0.
      const int64_t chunk = item % chunks, bk = item / chunks, bi = bk / d.kv_h, kvh = bk % d.kv_h;
      const int64_t s0 = chunk * kChunk;
      const auto n = static_cast<int32_t>(std::min(kChunk, d.kv_seq - s0));
      const int64_t first = bk * d.kv_seq + s0;
      // First of the heads_per_kv query heads that read this KV head. Scores are indexed by query
      // head, keys by KV head, hence the two separate bases.
      const int64_t bh0 = bi * d.n_q_heads + kvh * d.heads_per_kv;
      for (int64_t r = 0; r < d.heads_per_kv; ++r) {
        float* qr = q.data() + r * row_len;
        const float* src = query + (bh0 + r) * d.head_dim;
        // A dot product doesn't care about order as long as both sides share it, so for rotor the
        // query is moved into the keys' grouped order: with 48 padded groups, element 4 goes to
        // slot 49.
        for (int32_t i = 0; i < hd; ++i) qr[rotor ? flash_rows::rotor_grouped_slot(i, lanes->padded_groups) : i] = src[i];
        qs[r] = qr;
      }
      // Sixteen keys at a time where the build has the form for the codec.
      int32_t i = 0;
      const auto nq = static_cast<int32_t>(d.heads_per_kv);
      for (; i + 16 <= n; i += 16) {
        bool done = false;
        if (f.codec == QkCodec::Q8) {
          const auto* bytes = static_cast<const int8_t*>(launch.inputs[1].data) + (first + i) * d.head_dim;
          done = attn_rows::dot_q8_keys(qs.data(), nq, bytes, scales + (first + i) * scale_count, hd, block_rows.data());
        } else if (f.codec == QkCodec::Turbo4) {
          const auto* bytes = static_cast<const uint8_t*>(launch.inputs[1].data) + (first + i) * (d.head_dim / 2);
          done = attn_rows::dot_turbo4_keys(qs.data(), nq, bytes, scales + (first + i) * scale_count,
                                            turbo_codebook(4).data(), hd, block_rows.data());
        }
        // A false return means there is no sixteen-key form for this codec or build. Nothing has
        // been written to out for these keys and i has not moved, so the loop below picks them up.
        if (!done) break;
        for (int64_t r = 0; r < d.heads_per_kv; ++r)
          for (int32_t k = 0; k < 16; ++k) {
            // The mask has the same layout as the output, so one index serves both.
            const int64_t at = (bh0 + r) * d.kv_seq + s0 + i + k;
            out[at] = block_rows[size_t(r)][k] * scale + (d.has_mask ? mask[at] : 0.0f);
          }
      }
      // The rest one key at a time, decoded first unless q8.
      const int32_t decoded = i;
      if (f.codec != QkCodec::Q8 && i < n)
        decode_rows(f, launch, d, lanes ? &*lanes : nullptr, first + i, n - i, keys.data(), row_len);
      for (; i < n; ++i) {
        if (f.codec == QkCodec::Q8) {
          const auto* bytes = static_cast<const int8_t*>(launch.inputs[1].data) + (first + i) * d.head_dim;
          attn_rows::dot_q8_rows(qs.data(), nq, bytes, scales + (first + i) * scale_count, hd, dots.data());
        } else {
          // The row is decoded once and reused for each query head in this loop. The whole padded
          // length is summed, so the vector form has no remainder to handle.
          for (int64_t r = 0; r < d.heads_per_kv; ++r)
            dots[r] = dot(qs[r], keys.data() + int64_t{i - decoded} * row_len, row_len);
        }
        for (int64_t r = 0; r < d.heads_per_kv; ++r) {
          const int64_t at = (bh0 + r) * d.kv_seq + s0 + i;
          out[at] = dots[r] * scale + (d.has_mask ? mask[at] : 0.0f);
        }
      }
    }
  });
}

// These names are the identifiers in the kernel text, and their order is the one launch_qk binds
// and run_qk indexes. A change here has to be made in all three.
std::vector<std::string> inputs_of(const QkFamily& f) {
  if (f.codec == QkCodec::Iso) return {"query", "codes", "scales", "norms", "mask", "scale_arr", "dims"};
  if (f.codec == QkCodec::Rotor) return {"query", "codes", "scales", "norms", "rotors", "mask", "scale_arr", "dims"};
  return {"query", "codes", "scales", "mask", "scale_arr", "dims"};
}

std::string kernel_name(const QkFamily& f) {
  switch (f.codec) {
    case QkCodec::Q8: return "tessel_q8_fused_qk";
    case QkCodec::Turbo3: return "tessel_turbo_k3_fused_qk";
    case QkCodec::Turbo4: return "tessel_turbo_k4_fused_qk";
    case QkCodec::Iso: return "tessel_iso" + num(f.bits) + "_fused_qk";
    default: return "tessel_rotor" + num(f.bits) + "_fused_qk";
  }
}

constexpr QkFamily kQ8{QkCodec::Q8, 8, "q8_fused_qk_sdpa", "q8_fused_qk", "tessel_kv_quant::q8_fused_qk_msl"};
constexpr QkFamily kTurbo3{QkCodec::Turbo3, 3, "turbo_k3_fused_qk_sdpa", "turbo_k3_fused_qk",
                           "tessel_kv_quant::turbo_k3_fused_qk_msl"};
constexpr QkFamily kTurbo4{QkCodec::Turbo4, 4, "turbo_k4_fused_qk_sdpa", "turbo_k4_fused_qk",
                           "tessel_kv_quant::turbo_k4_fused_qk_msl"};
// The two iso widths share entry and target, as do the two rotor widths, so it is the cell text
// that tells them apart in a kernel init error.
constexpr QkFamily kIso3{QkCodec::Iso, 3, "iso_fused_qk_sdpa", "iso_fused_qk(bits=3)", "tessel_kv_quant::iso_fused_qk_msl"};
constexpr QkFamily kIso4{QkCodec::Iso, 4, "iso_fused_qk_sdpa", "iso_fused_qk(bits=4)", "tessel_kv_quant::iso_fused_qk_msl"};
constexpr QkFamily kRotor3{QkCodec::Rotor, 3, "rotor_fused_qk_sdpa", "rotor_fused_qk(bits=3)",
                           "tessel_kv_quant::rotor_fused_qk_msl"};
constexpr QkFamily kRotor4{QkCodec::Rotor, 4, "rotor_fused_qk_sdpa", "rotor_fused_qk(bits=4)",
                           "tessel_kv_quant::rotor_fused_qk_msl"};

// The statics exist once per family and are set up on the first call, which C++ makes safe across
// threads. The header Result is kept, so a failure is reported again on each later call. The
// kernel is then constructed with an empty header, but the check below returns before it is
// fetched.
template <const QkFamily& F>
Result<const mlx::MetalKernel*> qk_kernel() {
  static const std::vector<std::string> inputs = inputs_of(F);
  static const Result<std::string> header = header_text(F);
  static CodecKernel kernel(F.cell, kernel_name(F), header ? *header : std::string(), body_text(F), inputs, {"out"},
                            mlx::KernelImplementation{inputs, {"out"}, [](const mlx::KernelLaunch& l) { run_qk(F, l); }});
  if (!header) return common::fail(Error::mlx(std::string(F.cell) + " kernel init: " + std::string(header.error().text())));
  return kernel.get();
}

// The query, mask, scale and dims of a launch (the table entries' common setup).
struct Setup {
  // Owns the arrays that the kernel call refers to by address, so it must outlive the launch.
  Array query, mask, scale_arr, dims;
  int64_t n_q_heads = 0, grid_x = 0, grid_y = 0;
  bool has_mask = false;
};

Result<Array> u32s(const std::vector<uint32_t>& v) {
  return Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4),
                           {static_cast<int32_t>(v.size())}, Dtype::U32);
}

// Checks the shape, then flattens and converts the inputs the codecs have in common. A value in
// n_groups adds a sixth dims word, which the rotor text and run_qk read.
Result<Setup> setup(const char* name, const char* mask_name, const Array& query, const Array* mask, int32_t b,
                    int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device,
                    std::optional<int32_t> n_groups) {
  const std::string n = name;
  // Both sizes are powers of two, as the kernel's tree sum needs, and fit its 256-float arrays.
  if (head_dim != 128 && head_dim != 256)
    return common::fail(Error::quant(n + ": head_dim=" + num(head_dim) +
                                     " not supported (only 128 and 256 are wired; legacy dequant+SDPA path handles "
                                     "other dims)"));
  if (heads_per_kv < 1) return common::fail(Error::quant(n + ": heads_per_kv must be > 0, got " + num(heads_per_kv)));
  if (b < 1 || kv_h < 1 || kv_seq < 1)
    return common::fail(Error::quant(n + ": b=" + num(b) + ", kv_h=" + num(kv_h) + ", kv_seq=" + num(kv_seq) +
                                     " must all be > 0"));
  Setup s;
  const int64_t rows = int64_t{b} * kv_h * heads_per_kv;
  s.n_q_heads = int64_t{kv_h} * heads_per_kv;
  s.query = TRY(query.reshape({static_cast<int32_t>(rows * head_dim)}, device));
  if (s.query.dtype() != Dtype::F32) s.query = TRY(s.query.astype(Dtype::F32, device));
  if (mask != nullptr) {
    // The mask must already have one value per query head and position, since reshape does not
    // broadcast. It is cast to F32 because the kernel adds it to float scores.
    s.mask = mask->dtype() == Dtype::F32 ? TRY(mask->try_clone()) : TRY(mask->astype(Dtype::F32, device));
    s.mask = TRY(s.mask.reshape({static_cast<int32_t>(rows * kv_seq)}, device));
    s.has_mask = true;
  } else {
    auto zero = Array::from_bytes(std::vector<uint8_t>(4, 0), {1}, Dtype::F32);
    if (!zero.ok()) return common::fail(Error::mlx(std::string(mask_name) + " dummy mask: " + std::string(zero.error().text())));
    s.mask = std::move(zero).value();
  }
  std::vector<uint8_t> scale_bytes(4);
  std::memcpy(scale_bytes.data(), &scale, 4);
  s.scale_arr = TRY(Array::from_bytes(scale_bytes, {1}, Dtype::F32));
  // This order is a contract with dims[0] to dims[5] in the kernel text and raw[0] to raw[5] in
  // run_qk.
  std::vector<uint32_t> dims = {uint32_t(head_dim), uint32_t(kv_seq), uint32_t(kv_h), uint32_t(heads_per_kv),
                                s.has_mask ? 1u : 0u};
  if (n_groups) dims.push_back(uint32_t(*n_groups));
  s.dims = TRY(u32s(dims));
  // MLX arrays are lazy; evaluating them here makes a failure in the graph behind them return from
  // this function instead of from the launch.
  for (const Array* a : {&s.query, &s.mask, &s.scale_arr, &s.dims}) TRY_VOID(a->eval());
  s.grid_x = int64_t{kv_seq} * head_dim;
  s.grid_y = rows;
  // The products are formed in 64 bits and checked before launch_qk narrows them to 32. With
  // head_dim = 256, kv_seq = 8388608 gives 2^31, one past the limit.
  if (s.grid_x > std::numeric_limits<int32_t>::max() || s.grid_y > std::numeric_limits<int32_t>::max())
    return common::fail(Error::quant(n + ": grid dimensions exceed i32::MAX (x=" + num(s.grid_x) + ", y=" +
                                     num(s.grid_y) + ")"));
  return s;
}

// Runs one fused step for a family: check the codec's extra inputs, prepare the common ones,
// flatten the packed store, launch, and shape the scores.
template <const QkFamily& F>
Result<Array> launch_qk(const Array& query, const Array& codes, const Array& scales, const Array* norms,
                        const Array* rotor_table, const Array* mask, int32_t b, int32_t kv_h, float scale,
                        int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device) {
  const std::string n = F.entry;
  const bool rotor = F.codec == QkCodec::Rotor, normed = rotor || F.codec == QkCodec::Iso;
  const int64_t tokens = int64_t{b} * kv_h * kv_seq, t = tokens * head_dim;
  int64_t code_len = 0, scale_len = 0;
  std::optional<int32_t> n_groups;
  // These checks come ahead of setup because setup needs n_groups for the dims, and because their
  // messages carry the shim's name. norms and rotor_table are dereferenced further down without
  // another test.
  if (normed) {
    const char* shim = rotor ? "rotor_fused_qk_shim" : "iso_fused_qk_shim";
    if (b < 1 || kv_h < 1 || kv_seq < 1 || head_dim < 1)
      return common::fail(Error::quant(std::string(shim) + ": non-positive shape b=" + num(b) + ", kv_h=" + num(kv_h) +
                                       ", kv_seq=" + num(kv_seq) + ", head_dim=" + num(head_dim)));
    if (norms == nullptr)
      return common::fail(Error::quant(std::string(shim) + ": k_norms is None but " + (rotor ? "rotor" : "iso") +
                                       " codec requires per-token L2 norms"));
    if (rotor && rotor_table == nullptr)
      return common::fail(Error::quant(
          "rotor_fused_qk_shim: k_rotor_table is None but rotor codec requires the static per-(layer, head) rotor "
          "sandwich"));
    if (!rotor && head_dim % 4 != 0)
      return common::fail(Error::quant("iso_fused_qk_sdpa: invariant: head_dim=" + num(head_dim) +
                                       " must be a multiple of ISO_GROUP_SIZE=4"));
    if (rotor) n_groups = (head_dim + 2) / 3;
    code_len = scale_len = rotor ? tokens * *n_groups : t / 4;
  }
  Setup s = TRY(setup(F.entry, rotor ? "rotor_fused_qk" : F.entry, query, mask, b, kv_h, scale, kv_seq, head_dim,
                      heads_per_kv, device, n_groups));
  switch (F.codec) {
    case QkCodec::Q8:
      if (head_dim % 128 != 0)
        return common::fail(Error::quant(n + ": invariant: head_dim=" + num(head_dim) +
                                         " must be a multiple of Q8_GROUP_SIZE=128"));
      code_len = t / 4, scale_len = t / 128;
      break;
    case QkCodec::Turbo3:
    case QkCodec::Turbo4:
      if (head_dim % 32 != 0)
        return common::fail(Error::quant(n + ": invariant: head_dim=" + num(head_dim) +
                                         " must be a multiple of GROUP_SIZE=32"));
      // t counts key elements. For 10 token-heads of 128, t = 1280: 3-bit codes take 120 words,
      // 4-bit ones 160, and both have 40 scales.
      code_len = F.codec == QkCodec::Turbo3 ? 3 * t / 32 : t / 8, scale_len = t / 32;
      break;
    default: break;
  }
  const Array c = TRY(codes.reshape({static_cast<int32_t>(code_len)}, device));
  const Array sc = TRY(scales.reshape({static_cast<int32_t>(scale_len)}, device));
  std::vector<Array> extra;
  // Norms first, then rotors, to match inputs_of.
  if (normed) extra.push_back(TRY(norms->reshape({static_cast<int32_t>(tokens)}, device)));
  if (rotor) extra.push_back(TRY(rotor_table->reshape({4 * *n_groups}, device)));
  for (const Array* a : {&c, &sc}) TRY_VOID(a->eval());
  for (const Array& a : extra) TRY_VOID(a.eval());
  const mlx::MetalKernel* kernel = TRY(qk_kernel<F>());
  KernelCall call;
  call.inputs = {&s.query, &c, &sc};
  // The call keeps pointers to the elements of extra, so the vector must not grow or be moved from
  // before the launch is over.
  for (const Array& a : extra) call.inputs.push_back(&a);
  call.inputs.insert(call.inputs.end(), {&s.mask, &s.scale_arr, &s.dims});
  call.outputs = {{{static_cast<int32_t>(int64_t{b} * s.n_q_heads * kv_seq)}, Dtype::F32}};
  // The grid counts threads, not groups: with head_dim threads to a group, there are kv_seq groups
  // along x and one row of groups per query head along y.
  call.grid = {static_cast<int32_t>(s.grid_x), static_cast<int32_t>(s.grid_y), 1};
  call.thread_group = {head_dim, 1};
  // The field list is built inside the level test, so a launch with tracing off pays nothing for
  // it.
  if (common::log_enabled(common::LogLevel::Trace)) {
    std::vector<common::LogField> fields;
    if (normed) fields.push_back(common::LogField::number("bits", int{F.bits}));
    for (auto [k, v] : {std::pair<const char*, int64_t>{"b", b}, {"n_q_heads", s.n_q_heads}, {"kv_h", kv_h},
                        {"kv_seq", kv_seq}, {"head_dim", head_dim}, {"has_mask", s.has_mask ? 1 : 0}})
      fields.push_back(common::LogField::number(k, v));
    if (rotor) fields.push_back(common::LogField::number("n_groups", *n_groups));
    COMMON_LOG(common::LogLevel::Trace, F.target, n + ": dispatch", std::move(fields));
  }
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx(n + ": kernel produced no outputs"));
  // The axis of length 1 is the single query position of a decode step, giving scores as [b, query
  // heads, 1, kv_seq].
  return out[0].reshape({b, static_cast<int32_t>(s.n_q_heads), 1, kv_seq}, device);
}


// ---- planar ------------------------------------------------------------------------------------

constexpr const char* kPlanarBody = R"(
    uint s = threadgroup_position_in_grid.x, bh = threadgroup_position_in_grid.y, tid = thread_position_in_threadgroup.x;
    uint head_dim = dims[0], kv_seq = dims[1], kv_h = dims[2], heads_per_kv = dims[3];
    uint n_q_heads = kv_h * heads_per_kv, b_index = bh / n_q_heads, hq = bh % n_q_heads;
    uint kv_tok = (b_index * kv_seq + s) * kv_h + hq / heads_per_kv;
    threadgroup float q_shared[1024];
    threadgroup float y[1024];
    threadgroup float partial[1024];
    q_shared[tid] = query[bh * head_dim + tid];
    uint g = tid / 32u, e = tid % 32u, p = e / 2u;
    uint code = (codes[kv_tok * (head_dim / 8u) + 4u * g + e / 8u] >> (4u * (e % 8u))) & 0xFu;
    y[tid] = QK_CB[code] * scales[kv_tok * (head_dim / 2u) + 16u * g + p];
    uint t = (rot32[kv_tok * (head_dim / 16u) + 2u * g + p / 8u] >> (4u * (p % 8u))) & 0xFu;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    float ya = y[tid & ~1u], yb = y[tid | 1u];
    float k = (tid % 2u == 0u) ? QK_ROT_CB[t][0] * ya + QK_ROT_CB[t][2] * yb : QK_ROT_CB[t][1] * ya + QK_ROT_CB[t][3] * yb;
    partial[tid] = q_shared[tid] * k;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (uint stride = head_dim / 2u; stride > 0u; stride /= 2u) {
        if (tid < stride) partial[tid] += partial[tid + stride];
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    if (tid == 0u) out[bh * kv_seq + s] = partial[0] * scale_arr[0];
)";

// The size check guards the text below, which declares exactly 16 rows of four. The entries are a
// 2x2 matrix per rotation code, applied by the kernel to a pair of neighbouring elements.
Result<std::string> planar_header() {
  const auto& rot = planar_rotation_codebook();
  if (rot.size() != 16)
    return common::fail(Error::mlx("planar_fused_qk: rotation codebook length " + num(int64_t(rot.size())) + " != 16"));
  std::string h = "constant float QK_ROT_CB[16][4] = {\n";
  for (const auto& row : rot) {
    h += "    {";
    for (int j = 0; j < 4; ++j) h += float_bits_literal(row[j]) + (j < 3 ? ", " : "},\n");
  }
  return h + "};\n" + float_table_text("QK_CB", turbo_codebook(4));
}

// The CPU body of the planar kernel. It first offers the launch to the fused tile, which works on
// packed rows, and decodes key by key if that declines.
void run_planar(const mlx::KernelLaunch& launch) {
  const auto* raw = input_of<uint32_t>(launch, 5, Dtype::U32, 4);
  const int64_t hd = raw[0], kv_seq = raw[1], kv_h = raw[2], hpk = raw[3], n_q = kv_h * hpk;
  // The size tests run before the remainders, so neither n_q nor hd can be zero where it matters.
  // A head_dim of whole 32-element groups keeps the divisions below exact.
  if (hd < 32 || hd % 32 != 0 || n_q < 1 || launch.thread_group[0] != hd || launch.grid[0] != kv_seq * hd ||
      launch.grid[1] % n_q != 0)
    throw std::runtime_error("planar_fused_qk: launch does not fit the kernel");
  const int64_t b = launch.grid[1] / n_q, rows = b * kv_seq * kv_h;
  const auto* query = input_of<float>(launch, 0, Dtype::F32, b * n_q * hd);
  // For each token-head of 128 elements there are 16 code words, 64 scales, one per pair, and 8
  // rotation words.
  const auto* codes = input_of<uint32_t>(launch, 1, Dtype::U32, rows * hd / 8);
  const auto* scales = input_of<float>(launch, 2, Dtype::F32, rows * hd / 2);
  const auto* rot = input_of<uint32_t>(launch, 3, Dtype::U32, rows * hd / 16);
  const float scale = *input_of<float>(launch, 4, Dtype::F32, 1);
  auto* out = output_of<float>(launch, 0, Dtype::F32, b * n_q * kv_seq);
  {
    using namespace flash_kernels;
    // Describes the launch in pass-1 terms: no mask, no rotor groups, and the tile count rounded
    // up so that a partly filled last tile is included.
    const P1Dims d{hd, kv_seq, b * n_q, kv_h, hpk, (kv_seq + kFlashTileSize - 1) / kFlashTileSize, 0, 0, n_q, b, rows};
    // Filled by position, so it depends on the field order of P1Inputs. The V side, the mask and
    // the decoded row lengths stay empty because this launch scores keys alone; the last value
    // sets planar.
    P1Inputs in{FamilyId::Planar, 4, d, query, {}, {}, nullptr, nullptr, scale, 0, 0, false, false, true};
    in.k.codes = codes;
    in.k.scales = scales;
    in.k.rotations = rot;
    // True means out already holds all the scores. On false the loop below computes every one of
    // them.
    if (fused_planar_scores(in, launch, out)) return;
  }
  const planar_math::Tables& tables = planar_tables(4);
  constexpr int64_t kChunk = 64;
  const int64_t chunks = (kv_seq + kChunk - 1) / kChunk;
  launch.parallel_for(b * kv_h * chunks, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> key(static_cast<size_t>(hd));
    for (int64_t item = begin; item < end; ++item) {
      const int64_t chunk = item % chunks, bk = item / chunks, bi = bk / kv_h, kvh = bk % kv_h;
      for (int64_t s = chunk * kChunk; s < std::min(kv_seq, (chunk + 1) * kChunk); ++s) {
        // Planar keys are sequence-major, unlike the other codecs here: the KV heads of one
        // position lie together. With kv_h = 2, position 3 of head 1 in batch 0 is token-head 7.
        // Using the head-major formula would read other tokens' keys.
        const int64_t tok = (bi * kv_seq + s) * kv_h + kvh;
        // Each group of 32 elements has 4 code words, 16 scales and 2 rotation words, which are
        // the steps used here.
        for (int64_t g = 0; g < hd / 32; ++g)
          planar_math::decode_group(tables, codes + tok * (hd / 8) + 4 * g, scales + tok * (hd / 2) + 16 * g,
                                    rot + tok * (hd / 16) + 2 * g, key.data() + 32 * g);
        for (int64_t r = 0; r < hpk; ++r) {
          const int64_t bh = bi * n_q + kvh * hpk + r;
          // Neither side needs padding: hd is a multiple of 32, which satisfies the multiple of 16
          // that dot asks for.
          out[bh * kv_seq + s] = dot(query + bh * hd, key.data(), static_cast<int32_t>(hd)) * scale;
        }
      }
    }
  });
}

// The same once-only scheme as qk_kernel, with a header failure kept and returned before the
// kernel is fetched. The planar launch has no mask input, so its positions differ from those of
// the other kernels.
Result<const mlx::MetalKernel*> planar_qk_kernel() {
  static const Result<std::string> header = planar_header();
  static const std::vector<std::string> inputs = {"query", "codes", "scales", "rot32", "scale_arr", "dims"};
  static CodecKernel kernel("planar_fused_qk", "tessel_planar_fused_qk_v4", header ? *header : std::string(),
                            kPlanarBody, inputs, {"out"}, mlx::KernelImplementation{inputs, {"out"}, run_planar});
  if (!header)
    return common::fail(Error::mlx("planar_fused_qk header build failed: " + std::string(header.error().text())));
  return kernel.get();
}

}  // namespace

// Returns scaled but unmasked scores, as there is no mask argument; a caller that needs one has to
// add it. The keys must be sequence-major.
Result<Array> planar_fused_qk(const Array& query, const Array& codes, const Array& scales, const Array& rot, int32_t b,
                              int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv,
                              Device device) {
  const std::string n = "planar_fused_qk";
  if (head_dim < 1 || head_dim % 32 != 0)
    return common::fail(Error::quant(n + ": head_dim=" + num(head_dim) + " must be a positive multiple of GROUP_SIZE=32"));
  // A power of two has a single bit set, so 128 & 127 is 0 and passes, while 96 & 95 is 64 and is
  // refused.
  if ((head_dim & (head_dim - 1)) != 0)
    return common::fail(Error::quant(n + ": head_dim=" + num(head_dim) +
                                     " must be a power of two for the fused-QK kernel's tree reduction (legacy "
                                     "dequant+SDPA path handles non-pow-2 dims)"));
  if (heads_per_kv < 1) return common::fail(Error::quant(n + ": heads_per_kv must be > 0, got " + num(heads_per_kv)));
  if (b < 1 || kv_seq < 1)
    return common::fail(Error::quant(n + ": b=" + num(b) + " and kv_seq=" + num(kv_seq) + " must be > 0"));
  const int64_t tokens = int64_t{b} * kv_seq * kv_h, n_q = int64_t{kv_h} * heads_per_kv;
  Array q = TRY(query.reshape({static_cast<int32_t>(int64_t{b} * head_dim * n_q)}, device));
  if (q.dtype() != Dtype::F32) q = TRY(q.astype(Dtype::F32, device));
  const Array c = TRY(codes.reshape({static_cast<int32_t>(tokens * head_dim / 8)}, device));
  const Array sc = TRY(scales.reshape({static_cast<int32_t>(tokens * head_dim / 2)}, device));
  const Array r = TRY(rot.reshape({static_cast<int32_t>(tokens * head_dim / 16)}, device));
  std::vector<uint8_t> scale_bytes(4);
  std::memcpy(scale_bytes.data(), &scale, 4);
  const Array scale_arr = TRY(Array::from_bytes(scale_bytes, {1}, Dtype::F32));
  const Array dims = TRY(u32s({uint32_t(head_dim), uint32_t(kv_seq), uint32_t(kv_h), uint32_t(heads_per_kv)}));
  for (const Array* a : std::initializer_list<const Array*>{&q, &c, &sc, &r, &scale_arr, &dims}) TRY_VOID(a->eval());
  const mlx::MetalKernel* kernel = TRY(planar_qk_kernel());
  const int64_t gx = int64_t{head_dim} * kv_seq, gy = int64_t{b} * n_q;
  // Checked in 64 bits ahead of the narrowing casts below, which would otherwise wrap for long
  // sequences.
  if (gx > std::numeric_limits<int32_t>::max() || gy > std::numeric_limits<int32_t>::max())
    return common::fail(Error::quant(n + ": grid dimensions exceed i32::MAX (x=" + num(gx) + ", y=" + num(gy) + ")"));
  KernelCall call;
  // Must follow the input names in planar_qk_kernel, as run_planar picks its inputs by position.
  call.inputs = {&q, &c, &sc, &r, &scale_arr, &dims};
  call.outputs = {{{static_cast<int32_t>(gy * kv_seq)}, Dtype::F32}};
  call.grid = {static_cast<int32_t>(gx), static_cast<int32_t>(gy), 1};
  call.thread_group = {head_dim, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx(n + ": kernel produced no outputs"));
  return out[0].reshape({b, static_cast<int32_t>(n_q), 1, kv_seq}, device);
}

namespace {
}  // namespace

// Gives each family a plain function with one common signature, which lets the lookup return any
// of them as the same pointer type. Families without norms or a rotor table accept those arguments
// and ignore them.
#define TESSEL_FUSED_QK_ENTRY(NAME, FAMILY)                                                                          \
  Result<Array> NAME(const Array& query, const Array& codes, const Array& scales, const Array* norms,               \
                     const Array* rotor_table, const Array* mask, int32_t b, int32_t kv_h, float scale,             \
                     int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device) {                       \
    return launch_qk<FAMILY>(query, codes, scales, norms, rotor_table, mask, b, kv_h, scale, kv_seq, head_dim,     \
                             heads_per_kv, device);                                                                 \
  }
TESSEL_FUSED_QK_ENTRY(q8_fused_qk_sdpa, kQ8)
TESSEL_FUSED_QK_ENTRY(turbo_k3_fused_qk_sdpa, kTurbo3)
TESSEL_FUSED_QK_ENTRY(turbo_k4_fused_qk_sdpa, kTurbo4)
TESSEL_FUSED_QK_ENTRY(iso3_fused_qk_sdpa, kIso3)
TESSEL_FUSED_QK_ENTRY(iso4_fused_qk_sdpa, kIso4)
TESSEL_FUSED_QK_ENTRY(rotor3_fused_qk_sdpa, kRotor3)
TESSEL_FUSED_QK_ENTRY(rotor4_fused_qk_sdpa, kRotor4)
#undef TESSEL_FUSED_QK_ENTRY

std::optional<FusedQkKernelFn> lookup_fused_qk_kernel(const KvQuant& quant) {
  switch (*kind_row(quant.kind()).fused_qk) {
    // An empty result tells the caller that this quantisation has no fused score kernel, so it
    // must compute the scores another way.
    case FusedQkKeys::None: return std::nullopt;
    case FusedQkKeys::Q8: return q8_fused_qk_sdpa;
    case FusedQkKeys::Turbo3: return turbo_k3_fused_qk_sdpa;
    case FusedQkKeys::Turbo4: return turbo_k4_fused_qk_sdpa;
    case FusedQkKeys::Iso3: return iso3_fused_qk_sdpa;
    case FusedQkKeys::Iso4: return iso4_fused_qk_sdpa;
    case FusedQkKeys::Rotor3: return rotor3_fused_qk_sdpa;
    case FusedQkKeys::Rotor4: return rotor4_fused_qk_sdpa;
  }
  // Each enumerator above returns, so this is for a value outside the enum and keeps every path
  // returning.
  return std::nullopt;
}

}  // namespace tessel::kv_quant
