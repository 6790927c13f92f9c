// The iso and rotor kernels against the CPU codecs: their header texts, their outputs, reads back
// into CPU blocks, and every refusal.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kv_test_util.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/rotorquant_gpu.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using kvtest::host;
using mlx::Array;

// Drawn in full float precision; a test that hands a kernel a narrower type has to round the CPU
// side's input in the same way.
std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The line breaks on both sides force a whole-line match, so an expected line cannot pass as the
// beginning of a longer one. A line at the very start of the text has no break before it and would
// not be found.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(IsoKernels, Headers) {
  const std::string& iso3 = build_msl_header_iso3();
  const std::string& iso4 = kernel_header_iso4();
  // Constants are compared as bit patterns, which rules out decimal rounding between the CPU and
  // the kernel. The C values are the Q values with the sign bit flipped, 0x3F393E4C to 0xBF393E4C:
  // the conjugate, which turns a group back. Bounds lie midway between neighbouring levels: 1.3439
  // and 2.1519 give 1.7479, which is 0x3FDFBC10.
  for (const char* line :
       {"constant float ISO3_QW = as_type<float>(0x3EE4F930u);", "constant float ISO3_QX = as_type<float>(0x3F393E4Cu);",
        "constant float ISO3_QY = as_type<float>(0x3E8D8368u);", "constant float ISO3_QZ = as_type<float>(0x3EE4F930u);",
        "constant float ISO3_CX = as_type<float>(0xBF393E4Cu);", "constant float ISO3_CY = as_type<float>(0xBE8D8368u);",
        "constant float ISO3_CZ = as_type<float>(0xBEE4F930u);", "constant float ISO3_CB[8] = {",
        "    as_type<float>(0xC009B977u),", "    as_type<float>(0x4009B977u)", "constant float ISO3_BOUNDS[7] = {",
        "    as_type<float>(0x00000000u),", "    as_type<float>(0x3FDFBC10u)",
        "constant float ISO3_CB_MAX = as_type<float>(0x4009B977u);", "constant uint  ISO3_GS = 4u;",
        "constant uint  ISO3_VPW = 10u;", "constant uint  ISO3_WPG = 1u;"})
    EXPECT_TRUE(has_line(iso3, line)) << line;
  // Sixteen levels have fifteen boundaries between them, one fewer than the levels, just as eight
  // have seven.
  for (const char* line : {"constant float ISO4_QW = as_type<float>(0x3EE4F930u);", "constant float ISO4_CB[16] = {",
                           "    as_type<float>(0xC02DEE42u),", "constant float ISO4_BOUNDS[15] = {",
                           "    as_type<float>(0xC018A23Eu),", "constant float ISO4_CB_MAX = as_type<float>(0x402DEE42u);",
                           "constant uint  ISO4_VPW = 8u;"})
    EXPECT_TRUE(has_line(iso4, line)) << line;
  // The codebook as a block: eight entry lines joined by a comma and a line break.
  EXPECT_NE(iso3.find("constant float ISO3_CB[8] = {\n    as_type<float>(0xC009B977u),\n    as_type<float>(0xBFAC0532u),\n"
                      "    as_type<float>(0xBF418987u),\n    as_type<float>(0xBE7AF9EBu),\n    as_type<float>(0x3E7AF9EBu),\n"
                      "    as_type<float>(0x3F418987u),\n    as_type<float>(0x3FAC0532u),\n    as_type<float>(0x4009B977u)\n};"),
            std::string::npos);
}

TEST(RotorKernels, Headers) {
  // Unlike the iso headers, these come back as results that can fail, so both are checked before
  // they are dereferenced.
  const auto rotor3 = kernel_header_rotor3();
  const auto rotor4 = kernel_header_rotor4();
  ASSERT_TRUE(rotor3 && rotor4);
  // The outermost levels have the same bits as in the iso headers, 0x4009B977 at 3 bits and
  // 0x402DEE42 at 4. The group size is 3, while eight slots are coded per group.
  for (const char* line : {"constant float ROTOR3_CB[8] = {", "constant float ROTOR3_BOUNDS[7] = {",
                           "    as_type<float>(0xBFDFBC10u),", "    as_type<float>(0x00000000u),",
                           "constant float ROTOR3_CB_MAX = as_type<float>(0x4009B977u);", "constant uint  ROTOR3_MV = 8u;",
                           "constant uint  ROTOR3_GS = 3u;", "constant uint  ROTOR3_VPW = 10u;",
                           "constant uint  ROTOR3_WPG = 1u;"})
    EXPECT_TRUE(has_line(*rotor3, line)) << line;
  for (const char* line : {"constant float ROTOR4_CB[16] = {", "constant float ROTOR4_BOUNDS[15] = {",
                           "constant float ROTOR4_CB_MAX = as_type<float>(0x402DEE42u);", "constant uint  ROTOR4_VPW = 8u;"})
    EXPECT_TRUE(has_line(*rotor4, line)) << line;
  // The general builder must give the same text as the named accessor, so it does not matter which
  // one a kernel is built from.
  EXPECT_EQ(*build_msl_header(3), *rotor3);
}

TEST(IsoKernels, EncodeMatchesTheCpuCodec) {
  const auto x = gaussian(24 * 128, 1);
  // Bf16 keeps 8 significant bits, so the array no longer holds x exactly. The CPU codec is
  // therefore given the rounded values; with x itself, input rounding would look like a kernel
  // error.
  const Array input = from_floats(x, {1, 8, 3, 128}, mlx::Dtype::Bf16);
  const auto rounded = host(input);  // the values the kernel sees
  for (uint8_t bits : {uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE(int(bits));
    const auto gpu = bits == 3 ? iso_quantize_v3_gpu(input, 128) : iso_quantize_v4_gpu(input, 128);
    ASSERT_TRUE(gpu) << gpu.error().display();
    // 1 * 8 * 3 = 24 vectors of 32 groups each make 768 groups, with one code word and one scale
    // apiece.
    EXPECT_EQ(gpu->codes.size(), 768u);
    EXPECT_EQ(gpu->scales.size(), 768u);
    EXPECT_EQ(gpu->quaternions.size(), 4u * 768u);
    const auto norms = host(gpu->norms);
    ASSERT_EQ(norms.size(), 768u);
    // The kernel repeats a vector's norm for each of its groups. Integer division finds the
    // vector's first group: g = 70 gives 70 / 32 * 32 = 64.
    for (size_t g = 0; g < 768; ++g) ASSERT_EQ(norms[g], norms[g / 32 * 32]) << "one norm per vector";
    // The conversion reduces the repeated norms to one per vector, as the CPU decoder expects. It
    // takes no quaternion array, yet the block it returns has the quaternions that decoder needs.
    const auto back = bits == 3 ? iso3_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, 24, 32)
                                : iso4_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, 24, 32);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->norms.size(), 24u);
    const auto cpu = iso_encode_fast(rounded, 128, bits);
    ASSERT_TRUE(cpu);
    // Both encodings go through one decoder, so a difference in packing, scale or chosen index
    // appears as a difference in the decoded values.
    const auto from_gpu = iso_decode_fast(back->codes_packed, back->scales, back->quaternions, back->norms, 24, 128, bits);
    const auto from_cpu = iso_decode_fast(cpu->codes_packed, cpu->scales, cpu->quaternions, cpu->norms, 24, 128, bits);
    ASSERT_TRUE(from_gpu && from_cpu);
    kvtest::expect_close(*from_gpu, *from_cpu, 1e-4f, "GPU-encoded rows decode like CPU-encoded rows");
    if (bits == 3) {
      // The decode kernel takes the raw kernel outputs, with norms still repeated per group, and
      // not the converted block.
      const auto decoded = iso_dequantize_v3_gpu(gpu->codes, gpu->scales, gpu->norms, 128);
      ASSERT_TRUE(decoded) << decoded.error().display();
      kvtest::expect_close(host(*decoded), *from_cpu, 1e-4f, "the decode kernel agrees with the CPU decoder");
    }
  }
  // All zeros: norm 1e-8, scale 1e-12, the index below zero in every field.
  const Array zeros = from_floats(std::vector<float>(8, 0.0f), {2, 4});
  for (const auto& [bits, word] : {std::pair{3, 0x6DBu}, std::pair{4, 0x7777u}}) {
    const auto gpu = bits == 3 ? iso_quantize_v3_gpu(zeros, 4) : iso_quantize_v4_gpu(zeros, 4);
    ASSERT_TRUE(gpu);
    // The iso3 conversion serves both widths here: it has to carry the words through unchanged,
    // whatever the size of the fields in them. With head_dim 4 there are two vectors of one group
    // each.
    const auto back = iso3_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, 2, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->codes_packed, (std::vector<uint32_t>{word, word}));
    EXPECT_EQ(back->scales, (std::vector<float>{1e-12f, 1e-12f}));
    EXPECT_EQ(back->norms, (std::vector<float>{1e-8f, 1e-8f}));
  }
}

TEST(IsoKernels, Refusals) {
  const Array x = from_floats(std::vector<float>(130), {130});
  // 130 is not a multiple of 6 either, so the text also shows that head_dim is checked before the
  // element count.
  EXPECT_EQ(iso_quantize_v3_gpu(x, 6).error().text(),
            "iso_quantize_v3_gpu: head_dim=6 must be a positive multiple of ISO3_GROUP_SIZE=4");
  // 0 would pass a bare multiple-of-4 test, which is why the message asks for a positive multiple.
  EXPECT_EQ(iso_quantize_v4_gpu(x, 0).error().text(),
            "iso_quantize_v4_gpu: head_dim=0 must be a positive multiple of ISO4_GROUP_SIZE=4");
  EXPECT_EQ(iso_quantize_v3_gpu(x, 64).error().text(), "iso_quantize_v3_gpu: total elements 130 not a multiple of head_dim=64");
  const Array hundred = from_floats(std::vector<float>(100), {100});
  // The vector count is derived from the norms, one per group: 100 = 3 * 32 + 4 is not a whole
  // number of vectors, and this is reported before codes and scales are looked at.
  EXPECT_EQ(iso_dequantize_v3_gpu(hundred, hundred, hundred, 128).error().text(),
            "iso_dequantize_v3_gpu: norms length 100 not a multiple of n_groups=32");
  const Array n96 = from_floats(std::vector<float>(96), {96});
  const Array c99 = from_floats(std::vector<float>(99), {99});
  // With 96 norms there are three vectors of 32 groups, so the norms pass and the codes are
  // measured against 96. The next case fixes the codes to reach the scales.
  EXPECT_EQ(iso_dequantize_v3_gpu(c99, n96, n96, 128).error().text(), "iso_dequantize_v3_gpu: codes length 99 != expected 96");
  EXPECT_EQ(iso_dequantize_v3_gpu(n96, c99, n96, 128).error().text(),
            "iso_dequantize_v3_gpu: scales length 99 != total_groups 96");
  // The arrays hold 96 entries, but zero tokens leave nothing to convert, and that is an error
  // here, unlike empty input to the CPU codecs.
  EXPECT_EQ(iso3_gpu_outputs_to_cpu(n96, n96, n96, 0, 32).error().text(),
            "iso3_gpu_outputs_to_cpu: n_tokens * n_groups must be > 0");
  EXPECT_EQ(iso4_gpu_outputs_to_cpu(n96, c99, n96, 3, 32).error().text(),
            "iso4_gpu_outputs_to_cpu: scales len 99 != expected 96");
}

TEST(RotorKernels, EncodeDecodesWithTheCpuDecoder) {
  const auto x = gaussian(40 * 128, 2);
  const Array input = from_floats(x, {1, 8, 5, 128});
  const auto table = make_rotor_table(6, 0, 43);
  const Array rotors = *rotor_table_to_array(table);
  // An empty table still converts, to a one-dimensional array of length 0.
  EXPECT_EQ(rotor_table_to_array({})->shape(), std::vector<int32_t>{0});
  for (uint8_t bits : {uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE(int(bits));
    const auto gpu = rotor_quantize_gpu_impl(input, rotors, 128, bits);
    ASSERT_TRUE(gpu) << gpu.error().display();
    // 1 * 8 * 5 = 40 vectors of 43 groups make 1720 groups; norms are repeated per group here too.
    EXPECT_EQ(gpu->codes.size(), 1720u);
    EXPECT_EQ(gpu->norms.size(), 1720u);
    const auto back = rotor_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, 40, 43);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->norms.size(), 40u);
    if (bits == 3) {
      for (uint32_t w : back->codes_packed) ASSERT_EQ(w >> 24, 0u);
    }
    // The CPU decoder reads the kernel's words with the same table, so slot order, bit layout and
    // the direction of rotation must all agree between the two.
    const auto decoded = rotor_decode(back->codes_packed, back->scales, back->norms, table, 128, bits);
    ASSERT_TRUE(decoded);
    // The kernel scales by the vector slots alone, so it is at least as fine as the CPU encode.
    const auto cpu = rotor_encode(x, table, 128, bits);
    const auto cpu_decoded = rotor_decode(cpu->codes_packed, cpu->scales, cpu->norms, table, 128, bits);
    // Squared errors are summed over all vectors, so this compares the encoders on average and not
    // vector by vector.
    double err_gpu = 0, err_cpu = 0, energy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      err_gpu += std::pow(double(x[i]) - (*decoded)[i], 2);
      err_cpu += std::pow(double(x[i]) - (*cpu_decoded)[i], 2);
      energy += double(x[i]) * x[i];
    }
    // These are ratios of squares: 0.05 is a relative error of about 0.22, and 0.015 about 0.12.
    EXPECT_LT(err_gpu / energy, bits == 3 ? 0.05 : 0.015);
    // The factor leaves 2 percent of slack on the squared error, so small float differences
    // between the encoders do not fail the test.
    EXPECT_LE(err_gpu, err_cpu * 1.02);
  }
  const Array zeros = from_floats(std::vector<float>(4, 0.0f), {1, 4});
  const Array small = *rotor_table_to_array(make_rotor_table(0, 0, 2));
  for (const auto& [bits, word] : {std::pair{3, 0x6DB6DBu}, std::pair{4, 0x77777777u}}) {
    const auto gpu = rotor_quantize_gpu_impl(zeros, small, 4, static_cast<uint8_t>(bits));
    ASSERT_TRUE(gpu);
    const auto back = rotor_gpu_outputs_to_cpu(gpu->codes, gpu->scales, gpu->norms, 1, 2);
    ASSERT_TRUE(back);
    // The same words, scales and norm that the CPU codec gives for a zero vector, with the two
    // per-group norms reduced to one.
    EXPECT_EQ(back->codes_packed, (std::vector<uint32_t>{word, word}));
    EXPECT_EQ(back->scales, (std::vector<float>{1e-12f, 1e-12f}));
    EXPECT_EQ(back->norms, std::vector<float>{1e-8f});
  }
}

TEST(RotorKernels, Refusals) {
  const Array x = from_floats(std::vector<float>(256), {2, 128});
  const auto table = make_rotor_table(0, 0, 43);
  const Array rotors = *rotor_table_to_array(table);
  EXPECT_EQ(rotor_quantize_gpu_impl(x, rotors, 0, 3).error().text(), "rotor_quantize_gpu: head_dim must be > 0");
  // A head_dim of 100 would need 34 rotors, not 43, so the table is wrong as well; the text shows
  // that the element count is checked first.
  EXPECT_EQ(rotor_quantize_gpu_impl(x, rotors, 100, 3).error().text(),
            "rotor_quantize_gpu: total elements 256 not a multiple of head_dim=100");
  // The first 42 rotors only, one short of the 43 groups.
  const Array short_table = *rotor_table_to_array(std::span<const float>(table).first(168));
  // The two escaped bytes are the multiplication sign in UTF-8, and the space after them ends the
  // escape before the digit 4.
  EXPECT_EQ(rotor_quantize_gpu_impl(x, short_table, 128, 4).error().text(),
            "rotor MSL: rotors length 168 != expected 172 (n_groups=43 \xC3\x97 4)");
  // 86 = 2 * 43 fits two tokens exactly, so in the last case the 85 scales are the one thing
  // wrong.
  const Array n86 = from_floats(std::vector<float>(86), {86});
  const Array n85 = from_floats(std::vector<float>(85), {85});
  EXPECT_EQ(rotor_gpu_outputs_to_cpu(n86, n86, n86, 0, 43).error().text(),
            "rotor_gpu_outputs_to_cpu: n_tokens * n_groups must be > 0");
  EXPECT_EQ(rotor_gpu_outputs_to_cpu(n86, n85, n86, 2, 43).error().text(),
            "rotor_gpu_outputs_to_cpu: scales len 85 != expected 86");
}

}  // namespace
