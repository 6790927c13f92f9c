/*
 * Checks dequantization of block-scaled formats, where each output is a small float element times
 * the scale of its block. The first tests pin single decoded values and the pairing of elements
 * with scales across rows; the next pins error texts and an untouched output buffer. The last two
 * capture log events: NaN input still succeeds but warns once per call, and unsigned Nvfp4 scales
 * warn on each successful call. Captures must be opened before the calls they observe.
 */
#include "tessel/quant/mxfp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/log.h"

namespace {

using namespace tessel::quant::mxfp;

// Only the start of the message; the full wording is compared in the test that counts these
// events.
constexpr std::string_view kUnsignedNotice = "nvfp4 dequant using unsigned UE4M3 scales";

struct Block {
  const char* name;
  MxFamily family;
  // In the 4-bit families the low nibble is the even element: 0x21 decodes to code 1 = 0.5, then
  // code 2 = 1.0. The 8-bit family has one element per byte, so even and odd agree.
  uint8_t element;  // every packed byte
  uint8_t scale;
  float even, odd;  // expected outputs at even and odd element indices
};

TEST(MxfpDequant, DecodesElementsAndScales) {
  // An Mxfp scale byte s means 2^(s - 127), so byte 0 is 2^-127 and the outputs are subnormal
  // floats that flushing to zero would lose. For the E4M3 bytes, 0x7E is 1.75 * 2^8 = 448.
  // Unsigned Nvfp4 masks bit 7, so 0xB8 reads as 0x38 = 1.0, and 0x7F is a number, 1.875 * 2^8 =
  // 480.
  const Block cases[] = {
      {"mxfp4 unit scale", MxFamily::mxfp4(), 0x21, 127, 0.5f, 1.0f},
      {"mxfp4 scale 2", MxFamily::mxfp4(), 0x21, 128, 1.0f, 2.0f},
      {"mxfp4 scale 2^-127", MxFamily::mxfp4(), 0x21, 0, 0x1p-128f, 0x1p-127f},
      {"mxfp4 negative nibbles", MxFamily::mxfp4(), 0xF8, 127, -0.0f, -6.0f},
      {"mxfp8 one", MxFamily::mxfp8(), 0x38, 127, 1.0f, 1.0f},
      {"mxfp8 smallest subnormal", MxFamily::mxfp8(), 0x01, 127, 0x1p-9f, 0x1p-9f},
      {"mxfp8 minus one", MxFamily::mxfp8(), 0xB8, 127, -1.0f, -1.0f},
      {"mxfp8 largest", MxFamily::mxfp8(), 0x7E, 127, 448.0f, 448.0f},
      {"mxfp8 smallest normal", MxFamily::mxfp8(), 0x08, 127, 0x1p-6f, 0x1p-6f},
      {"nvfp4 signed scale 1", MxFamily::nvfp4(true), 0x42, 0x38, 1.0f, 2.0f},
      {"nvfp4 signed scale -1", MxFamily::nvfp4(true), 0x42, 0xB8, -1.0f, -2.0f},
      {"nvfp4 unsigned ignores bit 7", MxFamily::nvfp4(false), 0x42, 0xB8, 1.0f, 2.0f},
      {"nvfp4 unsigned 0x7F is 480", MxFamily::nvfp4(false), 0x02, 0x7F, 480.0f, 0.0f},
      {"nvfp4 unsigned 0xFF is 480", MxFamily::nvfp4(false), 0x02, 0xFF, 480.0f, 0.0f},
      {"nvfp4 unsigned subnormal", MxFamily::nvfp4(false), 0x02, 0x01, 0x1p-9f, 0.0f},
  };
  for (const auto& c : cases) {
    // One block exactly, hence the single scale byte.
    const size_t cols = c.family.block();
    std::vector<uint8_t> packed(c.family.row_bytes(cols), c.element);
    auto out = dequant_vec(1, cols, c.family, packed, std::vector<uint8_t>{c.scale});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
    ASSERT_EQ(out->size(), cols);
    for (size_t i = 0; i < cols; ++i) {
      const float want = i % 2 == 0 ? c.even : c.odd;
      ASSERT_EQ((*out)[i], want) << c.name << " element " << i;
      // Equality alone accepts 0.0 for -0.0, so the sign of the low nibble 8 in 0xF8 needs its own
      // check.
      ASSERT_EQ(std::signbit((*out)[i]), std::signbit(want)) << c.name << " element " << i;
    }
  }
}

TEST(MxfpDequant, Fp4TableAndBlockScalesAcrossRows) {
  // Two rows of 64 Mxfp4 elements: bytes 0x10, 0x32, ... cover every nibble in order; each
  // (row, block) has its own scale.
  const float fp4[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0f, -0.5, -1, -1.5, -2, -3, -4, -6};
  std::vector<uint8_t> packed(2 * 32);
  // Element k gets nibble k mod 16: byte 1 is 0x32, and byte 8 starts over at 0x10.
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>((2 * i % 16) | ((2 * i + 1) % 16) << 4);
  // Powers of two around 127, in row-then-block order: 1, 2, 0.5, 4. All four differ, so a scale
  // taken from the wrong row or block shows.
  const std::vector<uint8_t> scales = {127, 128, 126, 129};
  const float scale_values[4] = {1, 2, 0.5, 4};
  auto out = dequant_vec(2, 64, MxFamily::mxfp4(), packed, scales);
  ASSERT_TRUE(out.ok());
  // Two blocks per row: row 1, column 40 uses scale 1 * 2 + 1 = 3, which is 4.
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 64; ++c)
      ASSERT_EQ((*out)[r * 64 + c], scale_values[r * 2 + c / 32] * fp4[(r * 64 + c) % 16]) << r << "," << c;
}

TEST(MxfpDequant, RejectsShapesInOrderAndLeavesOutputUntouched) {
  struct Case {
    size_t rows, cols;
    MxFamily family;
    // packed and scales are byte counts; out is a count of floats.
    size_t packed, scales, out;
    std::string text;
  };
  // Zero rows must be reported although the lengths are wrong as well. With zero columns all
  // lengths agree at 0, so only the dimension check can refuse. 48 columns fail for Mxfp4's blocks
  // of 32 but pass for Nvfp4's blocks of 16, where they need 48 / 16 = 3 scales.
  const Case cases[] = {
      {0, 32, MxFamily::mxfp4(), 1, 1, 1, "mxfp: rows and cols must be > 0"},
      {1, 0, MxFamily::mxfp8(), 0, 0, 0, "mxfp: rows and cols must be > 0"},
      {1, 48, MxFamily::mxfp4(), 24, 1, 48, "mxfp: cols=48 is not a multiple of group_size=32"},
      {2, 32, MxFamily::mxfp8(), 63, 2, 64, "mxfp: packed length 63 != expected 64 (rows=2, cols=32, family=Mxfp8)"},
      {1, 48, MxFamily::nvfp4(true), 23, 3, 48,
       "mxfp: packed length 23 != expected 24 (rows=1, cols=48, family=Nvfp4 { compat_mlx_signed_scale: true })"},
      {1, 48, MxFamily::nvfp4(false), 24, 2, 48, "mxfp: scales length 2 != expected 3 (rows=1, cols=48, group_size=16)"},
      {2, 32, MxFamily::mxfp4(), 32, 2, 65, "mxfp: out length 65 != expected 64 (rows=2, cols=32)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> packed(c.packed), scales(c.scales);
    // 7.0 is a marker: a call that wrote part of its output before failing would change it.
    std::vector<float> out(c.out, 7.0f);
    auto result = dequant_to_f32(c.rows, c.cols, c.family, packed, scales, out);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().kind(), tessel::Error::Kind::Quant);
    EXPECT_EQ(result.error().text(), c.text);
    for (float v : out) ASSERT_EQ(v, 7.0f);
    auto vec = dequant_vec(c.rows, c.cols, c.family, packed, scales);
    // dequant_vec takes no output buffer, so the case with a wrong output length cannot fail there
    // and is left out.
    if (c.text.find("out length") == std::string::npos) {
      ASSERT_FALSE(vec.ok()) << c.text;
      EXPECT_EQ(vec.error().text(), c.text);
    }
  }
  // 48 is a whole number of Nvfp4 blocks.
  auto ok = dequant_vec(1, 48, MxFamily::nvfp4(true), std::vector<uint8_t>(24), std::vector<uint8_t>(3, 0x38));
  EXPECT_TRUE(ok.ok());
}

TEST(MxfpDequant, NanScalesAndElementsWarnOncePerCall) {
  struct Case {
    const char* name;
    MxFamily family;
    std::vector<uint8_t> scales;  // two rows, one block each
    uint8_t element;
    std::string message;
    // Fields that must be present with these values; additional ones are not checked.
    std::vector<common::LogField> fields;
    std::vector<bool> nan_rows;
  };
  // Where both rows hold NaN scales, only the first is reported: row 0 with byte 127 in the last
  // case. There 0x7F and 0xFF are both NaN, since signed scales are E4M3 and bit 7 is only the
  // sign.
  const Case cases[] = {
      {"mxfp4 scales", MxFamily::mxfp4(), {0xFF, 0xFF}, 0x22,
       "mxfp4: NaN scale (0xFF E8M0) \u2014 broken snapshot detected",
       {{"row", "0"}, {"group", "0"}, {"scale_byte", "255"}}, {true, true}},
      {"mxfp8 scale", MxFamily::mxfp8(), {127, 0xFF}, 0x38,
       "mxfp8: NaN scale (0xFF E8M0) \u2014 broken snapshot detected",
       {{"row", "1"}, {"group", "0"}, {"scale_byte", "255"}}, {false, true}},
      {"mxfp8 elements", MxFamily::mxfp8(), {127, 127}, 0xFF, "mxfp8: NaN element byte (E4M3 NaN)",
       {{"elem_byte", "255"}}, {true, true}},
      {"nvfp4 signed scales", MxFamily::nvfp4(true), {0x7F, 0xFF}, 0x22, "nvfp4: NaN scale byte \u2014 broken snapshot",
       {{"row", "0"}, {"group", "0"}, {"scale_byte", "127"}, {"compat_mlx_signed_scale", "true"}}, {true, true}},
  };
  for (const auto& c : cases) {
    const size_t cols = c.family.block();
    std::vector<uint8_t> packed(2 * c.family.row_bytes(cols), c.element);
    // A second call with a fresh capture shows that the warning is limited per call, not per
    // process.
    for (int call = 0; call < 2; ++call) {
      common::LogCapture capture;
      auto out = dequant_vec(2, cols, c.family, packed, c.scales);
      ASSERT_TRUE(out.ok()) << c.name;
      // NaN spreads over the whole block it scales, and a row here is one block; a row with clean
      // input must stay free of it.
      for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < cols; ++i)
          ASSERT_EQ(std::isnan((*out)[r * cols + i]), c.nan_rows[r]) << c.name << " row " << r;
      const auto events = capture.find("NaN");
      ASSERT_EQ(events.size(), 1u) << c.name << " call " << call;
      EXPECT_EQ(events[0].level, common::LogLevel::Warn);
      EXPECT_EQ(events[0].target, "tessel_quant::mxfp");
      EXPECT_EQ(events[0].message, c.message);
      for (const auto& f : c.fields) {
        // A missing field is a null pointer, so the assertion has to come before the dereference.
        const std::string* value = events[0].field(f.name);
        ASSERT_NE(value, nullptr) << c.name << " field " << f.name;
        EXPECT_EQ(*value, f.value) << c.name << " field " << f.name;
      }
    }
  }
}

TEST(MxfpDequant, UnsignedNvfp4WarnsOnEveryCall) {
  common::LogCapture capture;
  const std::vector<uint8_t> packed(8, 0x22), scales(1, 0x38);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(dequant_vec(1, 16, MxFamily::nvfp4(false), packed, scales).ok());
  // The signed variant succeeds without this notice, so three good calls leave two events.
  ASSERT_TRUE(dequant_vec(1, 16, MxFamily::nvfp4(true), packed, scales).ok());
  const auto events = capture.find(kUnsignedNotice);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, common::LogLevel::Warn);
  EXPECT_EQ(events[0].message,
            "nvfp4 dequant using unsigned UE4M3 scales (Blackwell-correct). MLX-produced nvfp4 snapshots used signed "
            "E4M3 (ml-explore/mlx#2962 \u2014 137\u00d7 less dynamic range). Pass compat_mlx_signed_scale=true for "
            "parity.");
  // A failing call says nothing.
  (void)dequant_vec(1, 16, MxFamily::nvfp4(false), std::vector<uint8_t>(7), scales);
  // The call above passed 7 packed bytes where 16 elements need 8, so the count has to stay at 2.
  EXPECT_EQ(capture.find(kUnsignedNotice).size(), 2u);
}

}  // namespace
