// The planar codec: its rotation table and telling pairs by bit pattern, the packing, the
// refusals in the order they are checked, the kernels against the CPU codec and the kernel
// headers' texts.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <sstream>

#include "codec_golden.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/planarquant_gpu.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using mlx::Array;
using mlx::Dtype;

// Compares floats by bit pattern, because float equality takes -0 and +0 as equal and would not
// show which of the two a table or a scale holds.
uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }

// One group whose first pairs are the telling ones; the rest are zero.
std::vector<float> telling_group() {
  // 32 values are one whole group, the smallest last dimension the codec takes.
  std::vector<float> x(32, 0.0f);
  x[0] = 1, x[1] = 0;  // pair 0
  x[2] = 0, x[3] = 1;  // pair 1
  x[4] = 1, x[5] = 1;  // pair 2
  return x;           // pair 3 onward: zero
}

// Reads the code of value `e` back out of the packed bytes, lowest bits first within each 32-bit
// word. With 3 bits, value 31 is in word 31 / 10 = 3, so it is read from byte 12 on and shifted
// down by 3 * (31 % 10) = 3.
uint32_t code_of(const PlanarBlocks& b, int e) {
  // The division rounds down, so a code never straddles two words: 4 bits give 8 codes per word, 3
  // bits give 10 and leave the top 2 bits over.
  const int per_word = 32 / b.bits;
  uint32_t word;
  std::memcpy(&word, b.codes.data() + 4 * (e / per_word), 4);
  return (word >> (b.bits * (e % per_word))) & ((1u << b.bits) - 1u);
}

// Two pairs share a byte, the even one in the low half. Pair 3 is the high half of byte 1.
uint32_t rotation_of(const PlanarBlocks& b, int p) { return (b.rotations[p / 2] >> (4 * (p % 2))) & 0xFu; }

// Each entry is a 2x2 matrix stored row by row as cos, -sin, sin, cos, which is why index 0 is
// checked against index 3 and index 1 against index 2.
TEST(PlanarCodec, RotationTableByBitPattern) {
  const auto& rot = planar_rotation_codebook();
  struct Row {
    int k;
    uint32_t cos_bits, sin_bits;
  };
  // Entry k turns by k * pi / 16. Entry 4 is 45 degrees, with both parts near 0.70710677. Entry 8
  // is 90 degrees, where the f32 cosine is about -4.4e-8 instead of 0, so the table must keep that
  // rounding to match bit for bit.
  const Row rows[] = {{0, 0x3F800000, 0x00000000},
                      {4, 0x3F3504F3, 0x3F3504F3},
                      {8, 0xB33BBD2E, 0x3F800000},
                      {14, 0xBF6C8360, 0x3EC3EF10},
                      {15, 0xBF7B14BF, 0x3E47C5C1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.k);
    EXPECT_EQ(bits_of(rot[r.k][0]), r.cos_bits);
    EXPECT_EQ(bits_of(rot[r.k][2]), r.sin_bits);
    EXPECT_EQ(bits_of(rot[r.k][3]), r.cos_bits);
    EXPECT_EQ(bits_of(rot[r.k][1]), r.sin_bits ^ 0x80000000u);  // -sin, so entry 0 holds -0
  }
}

TEST(PlanarCodec, TellingPairsPickTheirRotationCodesAndScale) {
  const auto x = telling_group();
  auto block = planar_quantize(x, 4, {1, 1, 1, 32});
  ASSERT_TRUE(block) << block.error().display();
  // One group: 16 code bytes, 16 scales, 8 rotation bytes.
  EXPECT_EQ(block->codes.size(), 16u);
  EXPECT_EQ(block->scales.size(), 16u);
  EXPECT_EQ(block->rotations.size(), 8u);
  struct Pair {
    int p;
    uint32_t rotation, c0, c1;
    float scale;
  };
  // Rotation 4 takes (1, 0) to (0.7071, 0.7071) and (0, 1) to (-0.7071, 0.7071), so both values
  // land on an end of the codebook: codes 15/15 and 0/15. The scale is the larger magnitude over
  // the largest codebook value, 0.7071 / 2.7176671 = 0.2601889. Pair 2 is level already and keeps
  // rotation 0. A zero pair gets code 7, the one just below the middle boundary, which is 0.
  const Pair pairs[] = {{0, 4, 15, 15, 0.2601889f}, {1, 4, 0, 15, 0.2601889f}, {2, 0, 15, 15, 1.0f / 2.7176671f},
                        {3, 0, 7, 7, 0.0f}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.p);
    EXPECT_EQ(rotation_of(*block, p.p), p.rotation);
    EXPECT_EQ(code_of(*block, 2 * p.p), p.c0);
    EXPECT_EQ(code_of(*block, 2 * p.p + 1), p.c1);
    EXPECT_NEAR(block->scales[p.p], p.scale, 1e-7);
  }
  // The tolerance above would also accept -0 or a tiny scale; a zero pair must store exactly +0.
  EXPECT_EQ(bits_of(block->scales[3]), 0u);
  auto back = planar_dequantize(*block);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back)[0], 1.0f, 1e-6);
  EXPECT_NEAR((*back)[1], -1.3e-8f, 1e-8);  // the f32 rotation leaves a trace, not 0
  EXPECT_NE((*back)[1], 0.0f);
  // Values 6 and 7 are pair 3. Code 7 does not stand for zero, so it is the zero scale that brings
  // the pair back as zero. Either sign of zero passes here.
  EXPECT_EQ(std::fabs((*back)[6]), 0.0f);
  EXPECT_EQ((*back)[7], 0.0f);

  // 3 bits: a zero pair codes 3/3; values 30 and 31 sit in the low 6 bits of the fourth word.
  std::vector<float> x3(32, 0.0f);
  // Values 30 and 31 form the last pair. At 10 codes per word the first three words hold values 0
  // to 29, which leaves just these two for the fourth.
  x3[30] = 2.0f, x3[31] = -1.0f;
  auto b3 = planar_quantize(x3, 3, {1, 1, 1, 32});
  ASSERT_TRUE(b3);
  EXPECT_EQ(code_of(*b3, 0), 3u);
  EXPECT_EQ(code_of(*b3, 1), 3u);
  uint32_t fourth;
  std::memcpy(&fourth, b3->codes.data() + 12, 4);
  // The unused high bits must be zero, since whole words are compared when the kernels are checked
  // against this codec.
  EXPECT_EQ(fourth >> 6, 0u);
  EXPECT_EQ(fourth & 0x7u, code_of(*b3, 30));
  EXPECT_EQ((fourth >> 3) & 0x7u, code_of(*b3, 31));
  // `code_of` reads this same word, so the two comparisons above would hold for an all-zero word
  // as well; this line rules that out.
  EXPECT_NE(fourth, 0u);
}

// Measures the cosine between input and decoded values for each width. A cosine ignores a common
// factor, so a wrong overall gain would not show here; the scale checks on the telling pairs cover
// that.
TEST(PlanarCodec, RoundTripsWithinTheWidthsError) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(2 * 4 * 64);
  for (float& v : x) v = dist(rng);
  for (uint8_t bits : {1, 2, 3, 4}) {
    SCOPED_TRACE(int(bits));
    auto block = planar_quantize(x, bits, {1, 2, 4, 64});
    ASSERT_TRUE(block);
    auto back = planar_dequantize(*block);
    ASSERT_TRUE(back);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < x.size(); ++i) ab += x[i] * (*back)[i], aa += x[i] * x[i], bb += (*back)[i] * (*back)[i];
    // Indexed by the bit width, so entry 0 is a filler that no width in the loop reaches.
    const double min_cos[] = {0, 0.75, 0.93, 0.98, 0.995};
    EXPECT_GT(ab / std::sqrt(aa * bb), min_cos[bits]);
  }
}

// Most inputs break several rules at once, and the text tells which check came first: the width,
// then positive dimensions, then the length against the shape, then the group size.
TEST(PlanarCodec, RefusalsInTheOrderTheyAreChecked) {
  const std::vector<float> x48(1 * 8 * 4 * 48, 0.0f), x64(256, 0.0f);
  struct Case {
    std::vector<float> x;
    uint8_t bits;
    std::array<int32_t, 4> shape;
    std::string text;
  };
  // The fifth case has 256 values for a shape of 240 and also D=48, yet the length is reported.
  // The last case has the right length, 1 * 8 * 4 * 48 = 1536, so that only the group size is left
  // to refuse.
  const Case cases[] = {
      {x64, 8, {1, 0, 4, 64},
       "quant: turboquant: bits=8 is not supported \xE2\x80\x94 use affine q8_0 (group_size=128) for K8 quantization. "
       "This matches the mandatory asymmetric K8/V4 design."},
      {x64, 5, {1, 0, 4, 64}, "quant: turboquant: bits=5 not supported; must be one of {1, 2, 3, 4}"},
      {x64, 0, {1, 1, 4, 64}, "quant: turboquant: bits=0 not supported; must be one of {1, 2, 3, 4}"},
      {x64, 4, {1, 0, 4, 64}, "quant: planarquant: all shape dimensions must be positive, got [1, 0, 4, 64]"},
      {x64, 4, {1, 1, 5, 48}, "quant: planarquant: x.len()=256 != product of original_shape=[1, 1, 5, 48] (240)"},
      {x48, 4, {1, 8, 4, 48}, "quant: planarquant: last dimension D=48 must be a multiple of GROUP_SIZE=32"},
  };
  for (const Case& c : cases) {
    auto r = planar_quantize(c.x, c.bits, c.shape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Quant);
    EXPECT_EQ(r.error().display(), c.text);
  }

  // 256 values at 4 bits make 128 pairs: 128 scales, 128 code bytes and 64 rotation bytes, the
  // numbers the texts below expect.
  const PlanarBlocks good = *planar_quantize(x64, 4, {1, 2, 2, 64});
  // Works on a copy, so `good` stays whole for each call. The arguments are changes in length; a
  // negative one wraps in the unsigned sum and comes out as a shorter size. An accepted block
  // returns "decoded", which then fails the text comparison.
  const auto broken = [&](int scales, int codes, int rotations) {
    PlanarBlocks b = good;
    b.scales.resize(b.scales.size() + scales);
    b.codes.resize(b.codes.size() + codes);
    b.rotations.resize(b.rotations.size() + rotations);
    auto r = planar_dequantize(b);
    return r ? std::string("decoded") : r.error().display();
  };
  // The first call breaks all three lengths and the second breaks two, which fixes the order as
  // scales, codes, rotations.
  EXPECT_EQ(broken(-1, -1, -1), "quant: planarquant: scales.len()=127 != n_pairs=128");
  EXPECT_EQ(broken(0, 1, -1), "quant: planarquant: codes.len()=129 != expected 128");
  EXPECT_EQ(broken(0, 0, -1), "quant: planarquant: rotations.len()=63 != expected 64");
  PlanarBlocks five = good;
  five.bits = 5;
  EXPECT_EQ(planar_dequantize(five).error().display(),
            "quant: turboquant: bits=5 not supported; must be one of {1, 2, 3, 4}");
}

// The byte count must be a multiple of 4: the copy takes all the bytes while the output length is
// rounded down.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Takes the raw bytes whatever the dtype, so F32 scales can be compared by bits too.
std::vector<uint32_t> u32s(const Array& a) {
  auto bytes = a.to_bytes();
  EXPECT_TRUE(bytes);
  return words(*bytes);
}

// Expects equality to the last bit, not closeness, so a change in the order of float operations on
// either side can fail it.
TEST(PlanarKernels, EqualTheCpuCodecOnSeededData) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.5f);
  std::vector<float> x(2 * 8 * 3 * 64);
  for (float& v : x) v = dist(rng);
  x[64] = 0.0f, x[65] = 0.0f;  // a zero pair
  // Value 97 belongs to pair 48. Scales are per pair, so the outlier stretches the scale of that
  // pair and not of its neighbours.
  x[97] *= 40.0f;              // an outlier
  const Array input = kvtest::from_floats(x, {2, 8, 3, 64}, Dtype::Bf16);
  const std::vector<float> rounded = kvtest::host(input);  // the kernel sees the bf16 values as f32
  for (uint8_t bits : {4, 3}) {
    SCOPED_TRACE(int(bits));
    auto cpu = planar_quantize(rounded, bits, {2, 8, 3, 64});
    ASSERT_TRUE(cpu);
    auto gpu = bits == 4 ? planar_quantize_v4_gpu(input) : planar_quantize_v3_gpu(input);
    ASSERT_TRUE(gpu) << gpu.error().display();
    EXPECT_EQ(u32s(gpu->codes), words(cpu->codes));
    EXPECT_EQ(u32s(gpu->rotations), words(cpu->rotations));
    EXPECT_EQ(u32s(gpu->scales), kvtest::float_bits(cpu->scales));
    auto back = bits == 4 ? planar_dequantize_v4_gpu(gpu->codes, gpu->scales, gpu->rotations, {2, 8, 3, 64})
                          : planar_dequantize_v3_gpu(gpu->codes, gpu->scales, gpu->rotations, {2, 8, 3, 64});
    ASSERT_TRUE(back) << back.error().display();
    // The planar decode gives F32 even though the input was bf16; a caller that wants another type
    // has to convert.
    EXPECT_EQ(back->dtype(), Dtype::F32);
    EXPECT_EQ(back->shape(), (std::vector<int32_t>{2, 8, 3, 64}));
    EXPECT_EQ(kvtest::float_bits(kvtest::host(*back)), kvtest::float_bits(*planar_dequantize(*cpu)));
  }
}

TEST(PlanarKernels, ShapesAndRefusals) {
  const Array one = kvtest::random_array({1, 8, 1, 128}, 1);
  auto codes = planar_quantize_v4_gpu(one);
  ASSERT_TRUE(codes);
  // Sizes count 32-bit words here, not bytes. 1024 values at 4 bits fill 128 words, and their 512
  // pairs need 512 scales and 512 * 4 / 32 = 64 rotation words.
  EXPECT_EQ(codes->codes.size(), 128u);
  EXPECT_EQ(codes->scales.size(), 512u);
  EXPECT_EQ(codes->rotations.size(), 64u);

  // 48 values are whole pairs but one and a half groups.
  const Array odd = kvtest::random_array({48}, 2);
  EXPECT_EQ(planar_quantize_v4_gpu(odd).error().display(),
            "quant: planar_quantize_v4_gpu: total elements 48 not a multiple of GROUP_SIZE=32");
  EXPECT_EQ(planar_quantize_v3_gpu(odd).error().display(),
            "quant: planar_quantize_v3_gpu: total elements 48 not a multiple of GROUP_SIZE=32");
  auto wrong = planar_dequantize_v4_gpu(codes->codes, codes->scales, codes->rotations, {1, 8, 2, 128});
  EXPECT_EQ(wrong.error().display(), "quant: planar_dequantize_v4_gpu: shape product 2048 != 1024");
  // The 4-bit codes can stand in for 3-bit ones because both widths use 4 words per group, so the
  // shape is the only mismatch. The case above asks for too much, this one for too little.
  auto wrong3 = planar_dequantize_v3_gpu(codes->codes, codes->scales, codes->rotations, {1, 1, 1, 32});
  EXPECT_EQ(wrong3.error().display(), "quant: planar_dequantize_v3_gpu: shape product 32 != 1024");
}

// `getline` yields no empty entry after a final newline, which the line count at the end of the
// header test relies on. A leading newline does give an empty first entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Matches whole lines, spaces included, and returns the first hit. A missing line is recorded as a
// failure and the caller goes on with index 0.
size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  ADD_FAILURE() << "no line \"" << line << "\"";
  return 0;
}

TEST(PlanarKernels, HeaderTextsCarryTheTablesAsBitPatterns) {
  struct Header {
    const std::string& text;
    const char *rot, *cb, *boundaries, *cb_max, *pairs;
    size_t entries;
  };
  const Header headers[] = {
      {planar_kernel_header(), "constant float ROT_CB[16][4] = {", "constant float CB[16] = {",
       "constant float BOUNDARIES[15] = {", "constant float CB_MAX = as_type<float>(0x402DEE42u);",
       "constant uint  PAIRS_PER_GROUP_C = 16u;", 16},
      {planar_kernel_header_v3(), "constant float ROT_CB3[16][4] = {", "constant float CB3[8] = {",
       "constant float BOUNDARIES3[7] = {", "constant float CB_MAX_3 = as_type<float>(0x4009B977u);",
       "constant uint  PAIRS_PER_GROUP_C3 = 16u;", 8},
  };
  for (const Header& h : headers) {
    SCOPED_TRACE(h.rot);
    EXPECT_EQ(h.text.front(), '\n');
    EXPECT_EQ(h.text.back(), '\n');
    const auto lines = lines_of(h.text);
    const size_t rot = index_of(lines, h.rot);
    // Entry 0 follows the opening line, so entry k is at `rot + 1 + k`: entry 4 at +5 and entry 15
    // at +16, without the trailing comma. They are the same bits as the CPU table's, for both
    // widths.
    EXPECT_EQ(lines[rot + 1],
              "    {as_type<float>(0x3F800000u), as_type<float>(0x80000000u), as_type<float>(0x00000000u), "
              "as_type<float>(0x3F800000u)},");
    EXPECT_EQ(lines[rot + 5],
              "    {as_type<float>(0x3F3504F3u), as_type<float>(0xBF3504F3u), as_type<float>(0x3F3504F3u), "
              "as_type<float>(0x3F3504F3u)},");
    EXPECT_EQ(lines[rot + 16],
              "    {as_type<float>(0xBF7B14BFu), as_type<float>(0xBE47C5C1u), as_type<float>(0x3E47C5C1u), "
              "as_type<float>(0xBF7B14BFu)}");
    EXPECT_EQ(lines[rot + 17], "};");
    const size_t cb = index_of(lines, h.cb);
    // The codebook begins at minus its maximum: 0xC02DEE42 is 0x402DEE42 with the sign bit set.
    EXPECT_EQ(lines[cb + 1], h.entries == 16 ? "    as_type<float>(0xC02DEE42u)," : "    as_type<float>(0xC009B977u),");
    EXPECT_EQ(lines[cb + h.entries + 1], "};");
    const size_t b = index_of(lines, h.boundaries);
    EXPECT_EQ(lines[b - 1], h.entries == 16 ? "// 15 midpoint decision boundaries."
                                            : "// 7 midpoint decision boundaries for 3-bit codebook.");
    EXPECT_EQ(lines[b + h.entries / 2], "    as_type<float>(0x00000000u),");  // the middle boundary
    // One boundary fewer than codes: 15 for 16 entries, so the closing line comes one line earlier
    // than in the codebook.
    EXPECT_EQ(lines[b + h.entries], "};");
    const size_t max = index_of(lines, h.cb_max);
    EXPECT_EQ(lines[max + 1], h.pairs);
    // Nothing may follow the pairs constant.
    EXPECT_EQ(max + 2, lines.size());
  }
}

}  // namespace
