// The q8_0, turbo and trellis-coded codecs and their kernels: fixed values, the committed
// encodings of an independent generator, and every refusal in the order it is checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>

#include "codec_golden.h"
#include "kv_test_util.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::float_bits;
using kvtest::from_floats;
using mlx::Array;
using mlx::Dtype;

// Stands in for a missing value in the fixed cases. A NaN compares unequal even to itself, so
// tests whose data may hold one compare bit patterns or integer codes rather than floats.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// A failed read is recorded as a test failure and turned into an empty vector, so the caller goes
// on and its own comparisons fail instead of the test reading a missing value.
std::vector<uint8_t> bytes_of(const Array& a) {
  auto b = a.to_bytes();
  EXPECT_TRUE(b) << b.error().display();
  return b ? std::move(b).value() : std::vector<uint8_t>{};
}

// Reinterprets the raw bytes four at a time, so the array must be F32. Any other dtype would yield
// meaningless values without an error. Copying the bytes keeps NaN payloads and signed zeros for
// bit comparisons.
std::vector<float> floats_of(const Array& a) {
  const auto b = bytes_of(a);
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// Conversion to unsigned is modulo 256, so -1 becomes 0xFF and -128 becomes 0x80. These are the
// bytes a signed code occupies in memory, which lets host codes be compared with the byte lists of
// the golden cases.
std::vector<uint8_t> codes_of_cpu(const std::vector<int8_t>& codes) {
  return std::vector<uint8_t>(codes.begin(), codes.end());
}

// Packs the words into a one-dimensional array in host byte order. The result is unwrapped
// unchecked, so this is only for inputs that are meant to build.
Array u32_array(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return std::move(Array::from_bytes(bytes, {static_cast<int32_t>(words.size())}, Dtype::U32)).value();
}

// Success reads as "ok", so one table of expected strings can hold both refusals and accepted
// calls. For Result<void> this overload is chosen over the template below.
std::string message_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }
template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().display();
}

// A q8 group of 128 values: the given leading values, zeros after.
std::vector<float> q8_group(std::initializer_list<float> head) {
  // The buffer is exactly one group, so the head may hold at most 128 values; a longer list would
  // write past the end.
  std::vector<float> g(128, 0.0f);
  std::copy(head.begin(), head.end(), g.begin());
  return g;
}

// Runs each group through the host encoder and the kernel with separate expected codes, because
// they round halves differently. With a maximum of 254 the scale is 254 / 127 = 2, so 1.0 becomes
// 0.5: the host gives 1 and the kernel 0. For -3.0 the quotient is -1.5, and both ways of rounding
// give -2.
TEST(Q8Codec, FixedValuesOnBothEncoders) {
  struct Case {
    const char* what;
    std::vector<float> group;
    float scale;
    std::vector<int8_t> cpu, kernel;  // the first codes
  };
  const Case cases[] = {
      {"max 254: 1.0 is a half (away vs even), -3.0 is -1.5", q8_group({254.0f, 1.0f, -3.0f}), 2.0f, {127, 1, -2},
       {127, 0, -2}},
      {"a NaN neither raises the maximum nor codes", q8_group({kNan, 127.0f, -1.0f}), 1.0f, {0, 127, -1}, {0, 127, -1}},
      {"all zero", q8_group({}), 0.0f, {0, 0, 0}, {0, 0, 0}},
      {"an infinity: infinite scale, every code 0", q8_group({INFINITY, 5.0f}), INFINITY, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int8_t> codes;
    std::vector<float> scales;
    ASSERT_TRUE(q8_quantize_append(c.group, codes, scales));
    // Comparing bits makes the zero and infinite scales exact, including their sign, which a float
    // comparison of 0.0 with -0.0 would let through.
    EXPECT_EQ(std::bit_cast<uint32_t>(scales[0]), std::bit_cast<uint32_t>(c.scale));
    for (size_t i = 0; i < c.cpu.size(); ++i) EXPECT_EQ(codes[i], c.cpu[i]) << i;
    auto gpu = q8_quantize_gpu(from_floats(c.group, {128}));
    ASSERT_TRUE(gpu) << gpu.error().display();
    EXPECT_EQ(std::bit_cast<uint32_t>(floats_of(gpu->second)[0]), std::bit_cast<uint32_t>(c.scale));
    const auto kernel_codes = bytes_of(gpu->first);
    for (size_t i = 0; i < c.kernel.size(); ++i) EXPECT_EQ(static_cast<int8_t>(kernel_codes[i]), c.kernel[i]) << i;
  }
  // Codes pack first value lowest: 1, -1, 127, -128 is the word 0x807FFF01.
  std::vector<uint32_t> words(32, 0);
  // One group is 128 codes at four per word, hence 32 words. Only the first is set, and the scale
  // of 1 below makes each decoded value equal its code.
  words[0] = 0x807FFF01u;
  auto decoded = q8_dequantize_gpu(u32_array(words), from_floats({1.0f}, {1}), std::vector<int32_t>{128}, Dtype::F32);
  ASSERT_TRUE(decoded) << decoded.error().display();
  const auto values = floats_of(*decoded);
  EXPECT_EQ((std::vector<float>(values.begin(), values.begin() + 4)), (std::vector<float>{1, -1, 127, -128}));
  EXPECT_EQ(q8_dequantize(std::vector<int8_t>{1, -1, 127, -128}, {}), (std::vector<float>{0, 0, 0, 0}))
      << "codes without a scale decode to 0";
}

// Each golden case names the encoder it belongs to, since the two may code a half differently. The
// decode check is fed the golden codes and scales, not the ones just produced, so an encoder
// mismatch does not also show up as a decoder mismatch.
TEST(Q8Codec, BothEncodersMatchTheGeneratorAndTheDecodersAgree) {
  for (const auto& c : kvtest::golden_cases()) {
    if (c.codec != "q8_cpu" && c.codec != "q8_kernel") continue;
    SCOPED_TRACE(c.name);
    std::vector<int8_t> codes;
    std::vector<float> scales;
    std::vector<uint8_t> got_codes;
    if (c.codec == "q8_cpu") {
      ASSERT_TRUE(q8_quantize_append(c.x, codes, scales));
      got_codes = codes_of_cpu(codes);
    } else {
      // The input is given as two rows to show that grouping follows the flattened element order,
      // whatever the rank.
      auto gpu = q8_quantize_gpu(from_floats(c.x, {2, static_cast<int32_t>(c.x.size() / 2)}));
      ASSERT_TRUE(gpu) << gpu.error().display();
      got_codes = bytes_of(gpu->first);
      scales = floats_of(gpu->second);
    }
    EXPECT_EQ(float_bits(scales), c.scale_bits);
    EXPECT_EQ(got_codes, c.codes);
    // Decoding on the host and with the kernel gives the same bits.
    std::vector<int8_t> signed_codes(c.codes.begin(), c.codes.end());
    // The scales are stored as bit patterns and copied back byte for byte, so no decimal
    // conversion can disturb them before decoding.
    std::vector<float> golden_scales(c.scale_bits.size());
    std::memcpy(golden_scales.data(), c.scale_bits.data(), golden_scales.size() * 4);
    std::vector<uint32_t> words(c.codes.size() / 4);
    std::memcpy(words.data(), c.codes.data(), c.codes.size());
    auto kernel = q8_dequantize_gpu(u32_array(words), from_floats(golden_scales, {static_cast<int32_t>(golden_scales.size())}),
                                    std::vector<int32_t>{static_cast<int32_t>(c.x.size())}, Dtype::F32);
    ASSERT_TRUE(kernel) << kernel.error().display();
    // Both sides are turned into bits first, so a NaN in matching places counts as equal and a
    // difference in the last bit is still caught.
    EXPECT_EQ(float_bits(floats_of(*kernel)), float_bits(q8_dequantize(signed_codes, golden_scales)));
  }
}

// Both output vectors start with one element, so a refused append can be told apart from one that
// clears or extends them.
TEST(Q8Codec, RefusalsNameTheNumbers) {
  std::vector<int8_t> codes{1};
  std::vector<float> scales{2.0f};
  EXPECT_EQ(message_of(q8_quantize_append(std::vector<float>(100), codes, scales)),
            "quant: q8_quantize: len=100 not a multiple of Q8_GROUP_SIZE=128");
  EXPECT_EQ(codes.size(), 1u) << "nothing appended";
  EXPECT_EQ(message_of(q8_quantize_gpu(from_floats(std::vector<float>(96), {96}))),
            "quant: q8_quantize_gpu: total elements 96 not a multiple of 128");
  // These 32 words hold 128 codes, which is one group. The next call passes two scales with a
  // shape of 256 that suits the scales, so only the disagreement between codes and scales is left
  // to refuse.
  const Array words = u32_array(std::vector<uint32_t>(32));
  EXPECT_EQ(message_of(q8_dequantize_gpu(words, from_floats({1, 1}, {2}), std::vector<int32_t>{256}, Dtype::F32)),
            "quant: q8_dequantize_gpu: codes (32 words) and scales (2 groups) disagree on total_elems");
  // Codes and scales now agree on 128 values, but 2 x 32 is 64, so the shape is what gets refused.
  // The call after it uses 2 x 64 = 128 and must succeed.
  EXPECT_EQ(message_of(q8_dequantize_gpu(words, from_floats({1}, {1}), std::vector<int32_t>{2, 32}, Dtype::F32)),
            "quant: q8_dequantize_gpu: original_shape product 64 != expected 128");
  auto shaped = q8_dequantize_gpu(words, from_floats({1}, {1}), std::vector<int32_t>{2, 64}, Dtype::Bf16);
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->shape(), (std::vector<int32_t>{2, 64}));
  EXPECT_EQ(shaped->dtype(), Dtype::Bf16);
}

// A turbo group whose largest magnitude is the codebook's, so its scale is exactly 1.
std::vector<float> unit_scale_group(uint8_t bits, std::initializer_list<float> head) {
  // The last slot is overwritten with the largest codebook entry, so the head may use at most 31
  // slots. Its finite values must not exceed that entry in magnitude, or the scale would no longer
  // be 1 and the expected indices would shift.
  std::vector<float> g(32, 0.0f);
  std::copy(head.begin(), head.end(), g.begin());
  g[31] = turbo_codebook(bits).back();
  return g;
}

// Reads index i from a stream packed lowest bit first. Two bytes are joined because a 3-bit index
// can straddle them: index 2 starts at bit 6 and takes two bits from byte 0 and one from byte 1.
// The bound check covers the last index, which ends in the last byte and has no next one.
uint32_t index_at(const TurboBlocks& b, int i) {
  const int p = i * b.bits;
  uint32_t window = b.codes[p / 8];
  if (p / 8 + 1 < static_cast<int>(b.codes.size())) window |= uint32_t(b.codes[p / 8 + 1]) << 8;
  return (window >> (p % 8)) & ((1u << b.bits) - 1u);
}

TEST(TurboCodec, FixedValues) {
  const auto cb4 = turbo_codebook(4);
  const auto cb3 = turbo_codebook(3);
  auto b4 = turbo_quantize_v_with_codebook(unit_scale_group(4, {cb4[1], cb4[2]}), 4, {1, 1, 1, 32}, std::nullopt);
  ASSERT_TRUE(b4);
  EXPECT_EQ(b4->scales[0], 1.0f);
  // Index 1 sits in the low nibble and index 2 in the high one.
  EXPECT_EQ(b4->codes[0], 0x21);
  auto b3 = turbo_quantize_v_with_codebook(unit_scale_group(3, {cb3[5], cb3[6], cb3[7]}), 3, {1, 1, 1, 32}, std::nullopt);
  ASSERT_TRUE(b3);
  // Indices 5, 6 and 7 pack as 5 | 6 << 3 | 7 << 6. The low byte of that is 0xF5, and the top bit
  // of the 7 spills into bit 0 of the next byte, which the following line checks.
  EXPECT_EQ(b3->codes[0], 0xF5);
  EXPECT_EQ(b3->codes[1] & 1, 1);

  // All-zero groups: scale 0 and the index just below the middle; a value on a boundary takes
  // the lower index; a NaN takes index 0 and leaves the scale alone.
  const uint32_t below_middle[] = {0, 0, 1, 3, 7};
  // The table above is indexed by bits, so its entry 0 is only filler. The others are 2^(bits-1) -
  // 1: for 3 bits, index 3 of 0 to 7, because a zero lies on the middle boundary and goes to the
  // lower side.
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    SCOPED_TRACE(int(bits));
    auto zero = turbo_quantize_v_with_codebook(std::vector<float>(32, 0.0f), bits, {1, 1, 1, 32}, std::nullopt);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->scales[0], 0.0f);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(index_at(*zero, i), below_middle[bits]);
    const auto boundaries = turbo_boundaries(turbo_codebook(bits));
    // Boundary k separates entries k and k + 1, so there is one fewer boundary than entries. For 4
    // bits the last is k = 14, and a value exactly on it must take index 14, not 15.
    const size_t k = boundaries.size() - 1;
    auto tie = turbo_quantize_v_with_codebook(unit_scale_group(bits, {boundaries[k], kNan}), bits, {1, 1, 1, 32},
                                              std::nullopt);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->scales[0], 1.0f);
    EXPECT_EQ(index_at(*tie, 0), k);
    EXPECT_EQ(index_at(*tie, 1), 0u);
    auto back = turbo_dequantize_with_codebook(*tie, std::nullopt);
    ASSERT_TRUE(back);
    // With a scale of exactly 1 the decoded value is the codebook entry itself, so plain equality
    // is enough.
    EXPECT_EQ((*back)[0], turbo_codebook(bits)[k]);
  }
  // The kernels' literal maxima are the codebooks' own bits.
  EXPECT_EQ(std::bit_cast<uint32_t>(2.7176671f), 0x402DEE42u);
  EXPECT_EQ(std::bit_cast<uint32_t>(2.1519449f), 0x4009B977u);
}

// The order of checks is part of what is tested. Many rows break two rules at once, and the
// expected message shows which one is looked at first, so reordering the checks in a codec fails
// here even if every check is kept.
TEST(TurboCodec, RefusalsInCheckOrder) {
  const std::vector<float> x32(32, 1.0f), x480(480, 1.0f);
  // Eight zeros are both the wrong length for 4 bits and not ascending, so the override row shows
  // that length is checked before order.
  const std::vector<float> eight(8, 0.0f);
  std::vector<float> equal_pair(turbo_codebook(4).begin(), turbo_codebook(4).end());
  // Makes one pair equal and leaves the rest ascending, so the row that uses it shows that equal
  // neighbours are refused, not only falling ones.
  equal_pair[5] = equal_pair[4];
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string message;
  };
  const auto encode = [](std::span<const float> x, uint8_t bits, std::array<int32_t, 4> shape,
                         std::optional<std::span<const float>> cb = std::nullopt) {
    return message_of(turbo_quantize_v_with_codebook(x, bits, shape, cb));
  };
  // The D = 80 row passes the length check, since 1 x 2 x 3 x 80 = 480, and 480 is 15 groups of
  // 32. It is still refused because a group may not run across two rows. Each call is deferred in
  // a lambda, so it runs in the loop below with the locals still alive.
  const Case cases[] = {
      {"bits 8 before the shape", [&] { return encode(x32, 8, {0, 0, 0, 0}); },
       "quant: turboquant: bits=8 is not supported \xE2\x80\x94 use affine q8_0 (group_size=128) for K8 quantization. This "
       "matches the mandatory asymmetric K8/V4 design."},
      {"bits 0", [&] { return encode(x32, 0, {0, 0, 0, 0}); },
       "quant: turboquant: bits=0 not supported; must be one of {1, 2, 3, 4}"},
      {"bits 5", [&] { return encode(x32, 5, {1, 1, 1, 32}); },
       "quant: turboquant: bits=5 not supported; must be one of {1, 2, 3, 4}"},
      {"override length before its order", [&] { return encode(x32, 4, {1, 1, 1, 32}, std::span<const float>(eight)); },
       "quant: turbo_quantize_v_with_codebook: codebook_override.len()=8 must equal 2^bits=16 for bits=4; caller bug"},
      {"override with an equal pair", [&] { return encode(x32, 4, {0, 1, 1, 32}, std::span<const float>(equal_pair)); },
       "quant: turbo_quantize_v_with_codebook: codebook must be strictly ascending; got " + float_list(equal_pair)},
      {"a dimension below 1", [&] { return encode(x32, 4, {1, 0, 1, 32}); },
       "quant: turboquant: all shape dimensions must be positive, got [1, 0, 1, 32]"},
      {"length", [&] { return encode(x32, 4, {1, 2, 1, 32}); },
       "quant: turboquant: x.len()=32 != product of original_shape=[1, 2, 1, 32] (64)"},
      {"D = 80 though 480 is a multiple of 32", [&] { return encode(x480, 4, {1, 2, 3, 80}); },
       "quant: turboquant: last dimension D=80 must be a multiple of GROUP_SIZE=32"},
      {"decode: a code byte short",
       [&] {
         // Starts from a valid block, 32 values at 4 bits in 16 bytes, so the missing byte is the
         // only thing wrong with it.
         TurboBlocks b = std::move(turbo_quantize_v_with_codebook(x32, 4, {1, 1, 1, 32}, std::nullopt)).value();
         b.codes.pop_back();
         return message_of(turbo_dequantize_with_codebook(b, std::nullopt));
       },
       "quant: turboquant: codes.len()=15 != expected 16 (n_blocks=1, bytes_per_block=16)"},
      {"decode: scale count",
       [&] {
         // The code bytes stay right here and only the scale count is off, which isolates the
         // second decode check.
         TurboBlocks b = std::move(turbo_quantize_v_with_codebook(x32, 3, {1, 1, 1, 32}, std::nullopt)).value();
         b.scales.push_back(1.0f);
         return message_of(turbo_dequantize_with_codebook(b, std::nullopt));
       },
       "quant: turboquant: scales.len()=2 != n_blocks=1"},
      {"tcq: shape before the codebook", [&] { return message_of(tcq_encode_with_codebook(x32, {1, 1, 0, 32}, eight)); },
       "quant: tcq: all shape dimensions must be positive, got [1, 1, 0, 32]"},
      {"tcq: length", [&] { return message_of(tcq_encode_with_codebook(x32, {1, 1, 2, 32}, eight)); },
       "quant: tcq: x.len()=32 != product of original_shape=[1, 1, 2, 32] (64)"},
      {"tcq: D = 48", [&] { return message_of(tcq_encode_with_codebook(std::vector<float>(96), {1, 1, 2, 48}, eight)); },
       "quant: tcq: last dimension D=48 must be a multiple of GROUP_SIZE=32"},
      {"tcq: 3 entries", [&] { return message_of(tcq_encode_with_codebook(x32, {1, 1, 1, 32}, std::vector<float>(3))); },
       "quant: tcq_encode_with_codebook: unsupported codebook length 3; expected 4 (2-bit) or 8 (3-bit)"},
      {"tcq: 16 entries", [&] { return message_of(tcq_encode_with_codebook(x32, {1, 1, 1, 32}, turbo_codebook(4))); },
       "quant: tcq_encode_with_codebook: unsupported codebook length 16; expected 4 (2-bit) or 8 (3-bit)"},
      {"tcq v3: 7 entries before the shape",
       [&] { return message_of(tcq_quantize_v3_with_codebook(x32, {0, 0, 0, 0}, std::vector<float>(7))); },
       "quant: tcq_quantize_v3_with_codebook: codebook.len()=7 must equal 8 (3-bit)"},
      {"tcq v3: equal neighbours before the shape",
       [&] {
         // Eight entries pass the length check, and the zero shape would be refused too, so this
         // message shows that the codebook's order is checked before the shape.
         return message_of(tcq_quantize_v3_with_codebook(x32, {0, 0, 0, 0}, std::vector<float>{0, 1, 1, 2, 3, 4, 5, 6}));
       },
       "quant: tcq_quantize_v3_with_codebook: codebook must be strictly ascending; got [0.0, 1.0, 1.0, 2.0, 3.0, 4.0, "
       "5.0, 6.0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.message) << c.what;
}

TEST(TurboKernels, RefusalsInCheckOrder) {
  // 384 values make 12 groups: 48 code words at 4 bits and 36 at 3 bits. The shape [1, 2, 3, 64]
  // used below also has 384 elements, so each decode row can spoil one argument and leave the rest
  // consistent.
  const Array groups12 = from_floats(std::vector<float>(384, 0.5f), {384});
  const auto q4 = std::move(turbo_quantize_v4_gpu(groups12)).value();
  const auto q3 = std::move(turbo_quantize_v3_gpu(groups12)).value();
  const Array cb16 = from_floats(std::vector<float>(turbo_codebook(4).begin(), turbo_codebook(4).end()), {16});
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string message;
  };
  // The last row is accepted and expects "ok". It shows that the shared arrays and shape are
  // valid, so the refusals before it come from the argument each row changes.
  const Case cases[] = {
      {"48 elements", [&] { return message_of(turbo_quantize_v4_gpu(from_floats(std::vector<float>(48), {48}))); },
       "quant: turbo_quantize_v4_gpu: total elements 48 not a multiple of GROUP_SIZE=32"},
      {"a 0-dimensional input counts one", [&] { return message_of(turbo_quantize_v3_gpu(from_floats({1.0f}, {}))); },
       "quant: turbo_quantize_v3_gpu: total elements 1 not a multiple of GROUP_SIZE=32"},
      {"8-entry codebook before the input",
       [&] { return message_of(turbo_quantize_v4_codebook_buf_gpu(from_floats({1}, {}), from_floats(std::vector<float>(8), {8}))); },
       "quant: turbo_quantize_v4_codebook_buf_gpu: codebook length 8 != 2^bits=16 (4-bit hardcoded); caller bug"},
      {"F16 codebook",
       [&] {
         // Sixteen entries satisfy the length rule, which leaves the dtype as the only reason to
         // refuse.
         return message_of(turbo_dequantize_v4_codebook_buf_gpu(q4.first, q4.second, from_floats(std::vector<float>(16), {16}, Dtype::F16),
                                                                 {1, 2, 3, 64}, Dtype::F32));
       },
       "quant: turbo_dequantize_v4_codebook_buf_gpu: codebook dtype must be F32 (got F16)"},
      {"3G + 1 words",
       [&] { return message_of(turbo_dequantize_v3_gpu(u32_array(std::vector<uint32_t>(37)), q3.second, {1, 2, 3, 64}, Dtype::F32)); },
       "quant: turbo_dequantize_v3_gpu: codes len 37 not a multiple of 3"},
      {"group counts differ",
       [&] { return message_of(turbo_dequantize_v4_gpu(q4.first, from_floats(std::vector<float>(11), {11}), {1, 2, 3, 64}, Dtype::F32)); },
       "quant: turbo_dequantize_v4_gpu: n_groups from codes (12) != from scales (11)"},
      {"11 groups for [1, 2, 3, 64]",
       [&] {
         // 33 words at three per group and 11 scales agree on 11 groups, so the call gets as far
         // as the shape check, where 11 x 32 = 352 does not match 384.
         return message_of(turbo_dequantize_v3_gpu(u32_array(std::vector<uint32_t>(33)), from_floats(std::vector<float>(11), {11}),
                                                   {1, 2, 3, 64}, Dtype::F32));
       },
       "quant: turbo_dequantize_v3_gpu: original_shape product 384 != expected 352"},
      {"12 groups for [1, 2, 3, 64]", [&] { return message_of(turbo_dequantize_v4_codebook_buf_gpu(q4.first, q4.second, cb16, {1, 2, 3, 64}, Dtype::F32)); },
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.message) << c.what;
}

// The kernels' results as host bytes: code words, scale bits and decoded values.
struct KernelRun {
  std::vector<uint8_t> codes;
  std::vector<uint32_t> scales;
};

// The input is laid out in rows of 64, so its size must be a multiple of 64. When the codebook
// buffer is asked for, bits is ignored and the 4-bit kernel runs, so callers must pass true only
// for 4-bit data.
KernelRun run_quantize(int bits, const std::vector<float>& x, bool codebook_buffer = false) {
  const Array input = from_floats(x, {static_cast<int32_t>(x.size() / 64), 64});
  // Holds an error until one of the branches below assigns the real result.
  Result<std::pair<Array, Array>> out = common::fail(Error::other("unset"));
  if (codebook_buffer) {
    out = turbo_quantize_v4_codebook_buf_gpu(
        input, from_floats(std::vector<float>(turbo_codebook(4).begin(), turbo_codebook(4).end()), {16}));
  } else {
    out = bits == 4 ? turbo_quantize_v4_gpu(input) : turbo_quantize_v3_gpu(input);
  }
  EXPECT_TRUE(out) << out.error().display();
  // An empty run keeps the failed result from being read, and the caller's comparisons then fail
  // as well.
  if (!out) return {};
  return {bytes_of(out->first), float_bits(floats_of(out->second))};
}

// One set of golden bytes ties three things together: the host encoder must produce them, the
// kernels must produce them too, and the kernel decode must match the host decode of the same
// blocks.
TEST(TurboCodec, CodecsAndKernelsMatchTheGenerator) {
  int seen = 0;
  for (const auto& c : kvtest::golden_cases()) {
    if (c.codec != "turbo" && c.codec != "tcq") continue;
    SCOPED_TRACE(c.name);
    ++seen;
    // One group per token with a last dimension of 32 satisfies the codec's rule on D for any
    // whole number of groups.
    const std::array<int32_t, 4> shape = {1, static_cast<int32_t>(c.x.size() / 32), 1, 32};
    auto blocks = c.codec == "tcq" ? tcq_encode_with_codebook(c.x, shape, turbo_codebook(static_cast<uint8_t>(c.bits)))
                                   : turbo_quantize_v_with_codebook(c.x, static_cast<uint8_t>(c.bits), shape, std::nullopt);
    ASSERT_TRUE(blocks) << blocks.error().display();
    EXPECT_EQ(blocks->codes, c.codes);
    EXPECT_EQ(float_bits(blocks->scales), c.scale_bits);
    auto host = turbo_dequantize_with_codebook(*blocks, std::nullopt);
    ASSERT_TRUE(host);
    // Trellis-coded cases and scalar ones below 3 bits are compared on the host path only and stop
    // here. They are already counted in seen.
    if (c.codec != "turbo" || c.bits < 3) continue;
    // The kernels give the CPU codec's bytes and scales and decode to its bits.
    for (bool buffer : {false, true}) {
      if (buffer && c.bits != 4) continue;
      const KernelRun run = run_quantize(c.bits, c.x, buffer);
      EXPECT_EQ(run.codes, c.codes) << "buffer " << buffer;
      EXPECT_EQ(run.scales, c.scale_bits) << "buffer " << buffer;
    }
    // A group is 16 bytes at 4 bits and 12 at 3 bits, so the byte stream always divides into whole
    // 32-bit words, four or three to a group.
    std::vector<uint32_t> words(c.codes.size() / 4);
    std::memcpy(words.data(), c.codes.data(), c.codes.size());
    const Array scales = from_floats(blocks->scales, {static_cast<int32_t>(blocks->scales.size())});
    // F32 must match the host bit for bit. Bf16 keeps far fewer mantissa bits and is held to a
    // tolerance. For U8 only the dtype and shape are checked.
    for (Dtype dtype : {Dtype::F32, Dtype::Bf16, Dtype::U8}) {
      auto decoded = c.bits == 4 ? turbo_dequantize_v4_gpu(u32_array(words), scales, shape, dtype)
                                 : turbo_dequantize_v3_gpu(u32_array(words), scales, shape, dtype);
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(decoded->dtype(), dtype);
      EXPECT_EQ(decoded->shape(), (std::vector<int32_t>(shape.begin(), shape.end())));
      if (dtype == Dtype::F32) {
        EXPECT_EQ(float_bits(floats_of(*decoded)), float_bits(*host));
      } else if (dtype == Dtype::Bf16) {
        kvtest::expect_close(kvtest::host(*decoded), *host, 0.02f, "bf16");
      }
    }
  }
  // Without this count, a renamed codec or an empty golden list would skip every case and the test
  // would still pass. Adding or removing a turbo or tcq case means updating it.
  EXPECT_EQ(seen, 6);
}

// The trellis picks indices whose total squared error is that of each element's nearest entry.
TEST(Tcq, ChosenPathCostsWhatNearestEntriesCost) {
  // Recomputes the cost from the packed output instead of asking the encoder for it, so the index
  // packing is tested together with the search.
  for (const auto& c : kvtest::golden_cases()) {
    if (c.codec != "tcq") continue;
    SCOPED_TRACE(c.name);
    const auto cb = turbo_codebook(static_cast<uint8_t>(c.bits));
    auto blocks = tcq_encode_with_codebook(c.x, {1, 1, static_cast<int32_t>(c.x.size() / 32), 32}, cb);
    ASSERT_TRUE(blocks);
    for (size_t g = 0; g < blocks->scales.size(); ++g) {
      // A NaN ends every path of its group (its cost replaces nothing), so that group is not a
      // search among equal paths.
      if (std::any_of(c.x.begin() + g * 32, c.x.begin() + g * 32 + 32, [](float v) { return std::isnan(v); })) continue;
      const float scale = blocks->scales[g];
      // A group with scale 0 must hold only zero bytes. It is handled apart because the reciprocal
      // taken below would be infinite.
      if (scale == 0.0f) {
        for (int64_t i = 0; i < blocks->bytes_per_block(); ++i) EXPECT_EQ(blocks->codes[g * blocks->bytes_per_block() + i], 0);
        continue;
      }
      // Cuts the group out into a block of its own, so index_at can count from 0 and its bound
      // check stops at this group's last byte.
      TurboBlocks one{{blocks->codes.begin() + g * blocks->bytes_per_block(), blocks->codes.begin() + (g + 1) * blocks->bytes_per_block()},
                      {scale}, {1, 1, 1, 32}, blocks->bits};
      double chosen = 0, nearest = 0;
      for (int i = 0; i < 32; ++i) {
        const float x = c.x[g * 32 + i];
        // Brings the value into codebook units, where both costs are measured: best is the
        // smallest squared distance to any entry, and e below is the entry the trellis chose.
        const float y = (1.0f / scale) * x;
        float best = INFINITY;
        for (float e : cb) best = std::min(best, (y - e) * (y - e));
        nearest += best;
        const float e = cb[index_at(one, i)];
        chosen += (y - e) * (y - e);
      }
      // The sums may differ slightly by rounding, so the allowance grows with the cost: a nearest
      // cost of 3 permits a difference of 4e-5.
      EXPECT_NEAR(chosen, nearest, 1e-5 * (1 + nearest)) << "group " << g;
    }
  }
  // 32 indices at 3 bits take 12 bytes. The scalar codec would give index 3 for the same zeros, so
  // code that reads packed indices cannot assume one pattern for an all-zero group.
  auto zero = tcq_encode_with_codebook(std::vector<float>(32, 0.0f), {1, 1, 1, 32}, turbo_codebook(3));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->scales[0], 0.0f);
  EXPECT_EQ(zero->codes, std::vector<uint8_t>(12, 0)) << "indices 0, unlike the scalar codec";
}

// The search is for exact text, spacing and line breaks included, so a change to the layout of the
// generated header fails here even if the numbers stay the same. The first entry, 0xC02DEE42, is
// the largest entry 0x402DEE42 with its sign bit set.
TEST(KernelHeaders, ConstantsAreBitPatterns) {
  const std::string& h4 = turbo4_kernel_header();
  EXPECT_NE(h4.find("constant float CB[16] = {\n    as_type<float>(0xC02DEE42u),\n    as_type<float>(0xC003563Bu),\n"),
            std::string::npos);
  EXPECT_NE(h4.find("    as_type<float>(0x402DEE42u)\n};\n"), std::string::npos);
  // Sixteen entries have 15 boundaries, and the eighth is exactly zero. Those beside it,
  // 0xBE81D982 and 0x3E81D982, differ only in the sign bit, as a codebook symmetric about zero
  // requires.
  EXPECT_NE(h4.find("constant float BOUNDARIES[15] = {\n    as_type<float>(0xC018A23Eu),\n    as_type<float>(0xBFE9C9C7u),\n"
                    "    as_type<float>(0xBFB5CF09u),\n    as_type<float>(0xBF8AC3DAu),\n    as_type<float>(0xBF497CC4u),\n"
                    "    as_type<float>(0xBF03767Eu),\n    as_type<float>(0xBE81D982u),\n    as_type<float>(0x00000000u),\n"
                    "    as_type<float>(0x3E81D982u),\n"),
            std::string::npos);
  const std::string& h3 = turbo3_kernel_header();
  EXPECT_NE(h3.find("constant float BOUNDARIES_3[7] = {\n    as_type<float>(0xBFDFBC10u),\n    as_type<float>(0xBF8664FBu),\n"
                    "    as_type<float>(0xBF002401u),\n    as_type<float>(0x00000000u),\n    as_type<float>(0x3F002401u),\n"
                    "    as_type<float>(0x3F8664FBu),\n    as_type<float>(0x3FDFBC10u)\n};\n"),
            std::string::npos);
  EXPECT_NE(h3.find("constant float CB3[8] = {\n    as_type<float>(0xC009B977u),"), std::string::npos);
  // Negative zero equals zero as a float, so only the bit pattern can show that the literal keeps
  // its sign.
  EXPECT_EQ(float_bits_literal(-0.0f), "as_type<float>(0x80000000u)");
}

}  // namespace
