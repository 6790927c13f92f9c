#pragma once
// The one bit layout of affine-quantized codes, shared by the host dequantizer, the runtime's
// quantize / dequantize / quantized matmul kernels and the test model-folder builder.
//
// Each row's codes form a little-endian bit stream packed into 32-bit words: code c of the row
// occupies bits c*bits .. c*bits+bits-1 of the stream, bit n of the stream being bit n%32 of
// word n/32. Codes may straddle word boundaries (3, 5 and 6 bits); every row starts on a new
// word; bits past the last code of a row are zero.
//
// Because eight codes always fill exactly `bits` bytes, a kernel may read eight codes at a time
// from byte offset (c/8)*bits of the row (`unpack8`).

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tessel::quant::affine {

static_assert(std::endian::native == std::endian::little,
              "packed words are stored little-endian; the word view and the byte view must agree");

// Words of one packed row of `cols` codes.
constexpr size_t packed_words_per_row(size_t cols, unsigned bits) { return (cols * bits + 31) / 32; }

// Packs codes[0..cols) (each below 2^bits) into `words`, which must hold packed_words_per_row.
inline void pack_row(std::span<const uint8_t> codes, unsigned bits, std::span<uint32_t> words) {
  assert(bits >= 1 && bits <= 8);
  assert(words.size() >= packed_words_per_row(codes.size(), bits));
  const uint32_t mask = (1u << bits) - 1;
  std::memset(words.data(), 0, packed_words_per_row(codes.size(), bits) * sizeof(uint32_t));
  size_t bit = 0;
  for (uint8_t code : codes) {
    const uint32_t q = code & mask;
    const size_t word = bit / 32;
    const unsigned shift = bit % 32;
    words[word] |= q << shift;
    if (shift + bits > 32) words[word + 1] |= q >> (32 - shift);
    bit += bits;
  }
}

// Code c of a packed row.
inline uint8_t code_at(const uint32_t* row_words, size_t c, unsigned bits) {
  const size_t bit = c * bits;
  const size_t word = bit / 32;
  const unsigned shift = bit % 32;
  uint64_t window = row_words[word] >> shift;
  if (shift + bits > 32) window |= static_cast<uint64_t>(row_words[word + 1]) << (32 - shift);
  return static_cast<uint8_t>(window & ((1u << bits) - 1));
}

// Unpacks codes.size() codes of a packed row.
inline void unpack_row(std::span<const uint32_t> words, unsigned bits, std::span<uint8_t> codes) {
  assert(bits >= 1 && bits <= 8);
  assert(words.size() >= packed_words_per_row(codes.size(), bits));
  for (size_t c = 0; c < codes.size(); ++c) codes[c] = code_at(words.data(), c, bits);
}

// Codes 8k .. 8k+7 of a row from the `Bits` bytes starting at p = row bytes + k*Bits.
template <unsigned Bits>
inline void unpack8(const uint8_t* p, uint32_t out[8]) {
  static_assert(Bits >= 1 && Bits <= 8);
  uint64_t chunk = 0;
  std::memcpy(&chunk, p, Bits);
  constexpr uint64_t mask = (1u << Bits) - 1;
  for (unsigned i = 0; i < 8; ++i) out[i] = static_cast<uint32_t>((chunk >> (i * Bits)) & mask);
}

}  // namespace tessel::quant::affine
