/*
 * Maps each row of a matrix to small integer codes, group by group, with one scale and one bias
 * per group, then packs the codes into 32-bit words. Both public quantizers go through one driver
 * that checks the settings, splits the rows among threads and packs after they have joined; they
 * differ in the fit they pass in and in the thread count. Packing and unpacking share one bit
 * layout, so unpacking returns the codes that were packed.
 */
#include "testkit/affine_quant.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/affine_fit.h"

namespace testkit {
namespace {

// Quantizes rows [first, last) of values with fit(group, group_size, levels) giving each group's grid.
template <class Fit>
void quantize_rows(std::span<const float> values, size_t cols, uint32_t group_size, float levels, size_t first,
                   size_t last, const Fit& fit, AffineQuantized& out) {
  const size_t groups = cols / group_size;
  for (size_t r = first; r < last; ++r) {
    for (size_t g = 0; g < groups; ++g) {
      const float* group = values.data() + r * cols + g * group_size;
      const common::affine::GroupGrid grid = fit(group, group_size, levels);
      // Grids are stored row by row: with 64 columns in groups of 32, group 1 of row 3 lands at 3
      // * 2 + 1 = 7. Threads given different rows thus write different elements and need no lock.
      out.scales[r * groups + g] = grid.scale;
      out.biases[r * groups + g] = grid.bias;
      uint8_t* codes = out.codes.data() + r * cols + g * group_size;
      for (size_t i = 0; i < group_size; ++i)
        codes[i] = static_cast<uint8_t>(common::affine::code_on(grid, group[i], levels));
    }
  }
}

template <class Fit>
AffineQuantized quantize_with(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                              uint32_t group_size, size_t threads, const Fit& fit) {
  // Each row must fill whole 32-bit words: 64 columns at 4 bits take 8 words, while 8 columns at 3
  // bits take 24 bits and are refused. Codes are held in uint8_t, hence the limit of 8 bits.
  if (bits == 0 || bits > 8 || group_size == 0 || cols % group_size != 0 || (cols * bits) % 32 != 0 ||
      values.size() != rows * cols) {
    throw std::invalid_argument("quantize_affine: unsupported shape or settings");
  }
  const float levels = static_cast<float>((1u << bits) - 1);
  AffineQuantized out;
  out.codes.resize(rows * cols);
  out.scales.resize(rows * cols / group_size);
  out.biases.resize(rows * cols / group_size);
  // Rounded up so that no row is left over: 10 rows on 4 threads give shares of 3, so workers take
  // rows 3-5, 6-8 and 9 while the calling thread takes 0-2.
  const size_t per_thread = (rows + threads - 1) / std::max<size_t>(1, threads);
  std::vector<std::thread> workers;
  for (size_t first = per_thread; first < rows; first += per_thread) {
    const size_t last = std::min(rows, first + per_thread);
    workers.emplace_back([&, first, last] { quantize_rows(values, cols, group_size, levels, first, last, fit, out); });
  }
  quantize_rows(values, cols, group_size, levels, 0, std::min(rows, per_thread), fit, out);
  for (auto& w : workers) w.join();
  out.packed = pack_codes(out.codes, rows, cols, bits);
  return out;
}

// A published model's matrices take minutes to search on one thread; a few share the machine
// with whatever else runs.
constexpr size_t kSearchThreads = 4;

}  // namespace

AffineQuantized quantize_affine(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                                uint32_t group_size) {
  return quantize_with(values, rows, cols, bits, group_size, 1, common::affine::fit_group);
}

AffineQuantized quantize_affine_least_squares(std::span<const float> values, size_t rows, size_t cols, uint32_t bits,
                                              uint32_t group_size, common::affine::StoredRounding stored) {
  return quantize_with(values, rows, cols, bits, group_size, kSearchThreads,
                       [stored](const float* group, size_t count, float levels) {
                         return common::affine::fit_group_least_squares(group, count, levels, stored);
                       });
}

std::vector<uint32_t> pack_codes(std::span<const uint8_t> codes, size_t rows, size_t cols, uint32_t bits) {
  const size_t words_per_row = cols * bits / 32;
  std::vector<uint32_t> packed(rows * words_per_row, 0);
  for (size_t r = 0; r < rows; ++r) {
    uint32_t* row = packed.data() + r * words_per_row;
    for (size_t c = 0; c < cols; ++c) {
      uint64_t bit = c * bits;
      uint64_t code = codes[r * cols + c];
      row[bit / 32] |= static_cast<uint32_t>(code << (bit % 32));
      // A code can straddle two words: at 6 bits, code 5 starts at bit 30, so its low 2 bits end
      // word 0 and its high 4 bits begin word 1.
      if (bit % 32 + bits > 32) row[bit / 32 + 1] |= static_cast<uint32_t>(code >> (32 - bit % 32));
    }
  }
  return packed;
}

std::vector<uint8_t> unpack_codes(std::span<const uint32_t> packed, size_t rows, size_t cols, uint32_t bits) {
  const size_t words_per_row = cols * bits / 32;
  const uint32_t mask = (1u << bits) - 1;
  std::vector<uint8_t> codes(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t* row = packed.data() + r * words_per_row;
    for (size_t c = 0; c < cols; ++c) {
      uint64_t bit = c * bits;
      uint64_t word = row[bit / 32];
      // The next word is read only when the code reaches into it. With rows of whole words the
      // last code ends on a word boundary, so the read stays inside the row.
      if (bit % 32 + bits > 32) word |= static_cast<uint64_t>(row[bit / 32 + 1]) << 32;
      codes[r * cols + c] = static_cast<uint8_t>((word >> (bit % 32)) & mask);
    }
  }
  return codes;
}

}  // namespace testkit
