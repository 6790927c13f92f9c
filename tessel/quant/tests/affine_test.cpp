/*
 * Checks group-wise dequantization, scale * code + bias, against rows packed by hand, against
 * random codes packed by pack_row, and against exact error texts. The dequantizer takes codes,
 * scales and biases as raw bytes, so the helpers first turn floats and words into bytes. The bias
 * notice is process-wide state that a successful call in another test may already have used up, so
 * its test makes its calls in a child process and judges them by the exit code.
 */
#include "tessel/quant/affine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "common/log.h"
#include "tessel/quant/affine_packing.h"

namespace {

using namespace tessel::quant::affine;

// Log events are looked up by this text, so it has to stay in step with the wording of the logged
// message.
constexpr std::string_view kNotice = "affine dequant: using ADDITIVE bias convention";

// bf16 bytes of values that bf16 holds exactly.
std::vector<uint8_t> bf16_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    // bf16 is the upper half of a float, stored low byte first: 0.5f is 0x3F000000 and gives the
    // bytes 00 3F. The lower 16 bits are dropped without rounding, so they must be zero already.
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    out.push_back(static_cast<uint8_t>(bits >> 24));
  }
  return out;
}

std::vector<uint8_t> word_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  // Copies in host byte order, which matches the U32Le layout on a little-endian host.
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

TEST(AffineDequant, HandPackedRows) {
  struct Case {
    const char* name;
    uint8_t bits;
    CodeStorage storage;
    size_t cols;
    std::vector<uint8_t> packed;
    float scale, bias;
    std::vector<std::pair<size_t, float>> expect;  // (col, value); other cols hold code 0
  };
  // 4 bits: code c in bits 4(c mod 8) of word c div 8. Word 1 holds code 8 = 15 and code 15 = 1.
  std::vector<uint32_t> four = {0, 0x1000000Fu, 0, 0};
  // 3 bits: code 10 = 0b101 straddles words 0 and 1 (bits 30..32).
  std::vector<uint32_t> three(6, 0);
  // Bit 30 is the low bit of code 10. Its middle bit, 31, stays 0 and its high bit is bit 0 of the
  // next word, giving 0b101 = 5.
  three[0] = 0x40000000u;
  three[1] = 0x00000001u;
  // 3 bits as one byte stream: code 2 = 0b111 spans bits 6..8, across bytes 0 and 1.
  std::vector<uint8_t> stream(24, 0);
  // Bits 6 and 7 are the two low bits of code 2; bit 0 of the next byte is the third, so the code
  // is 7 and the output 7 * 2 + 1 = 15.
  stream[0] = 0xC0;
  stream[1] = 0x01;
  const Case cases[] = {
      {"4-bit words", 4, CodeStorage::U32Le, 32, word_bytes(four), 0.5f, -4.0f, {{0, -4.0f}, {8, 3.5f}, {15, -3.5f}}},
      {"3-bit words", 3, CodeStorage::U32Le, 64, word_bytes(three), 1.0f, 0.0f, {{10, 5.0f}, {9, 0.0f}, {11, 0.0f}}},
      {"3-bit stream", 3, CodeStorage::U8, 64, stream, 2.0f, 1.0f, {{2, 15.0f}, {1, 1.0f}, {3, 1.0f}}},
  };
  for (const auto& c : cases) {
    // With a single row there is one scale and one bias per 32 columns: 1 of each for 32 columns,
    // 2 for 64.
    const size_t groups = c.cols / 32;
    auto out = dequant_vec(1, c.cols, 32, c.bits, c.storage, c.packed, bf16_bytes(std::vector<float>(groups, c.scale)),
                           bf16_bytes(std::vector<float>(groups, c.bias)));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
    ASSERT_EQ(out->size(), c.cols);
    // Columns next to the straddling code are listed too: a wrong shift or mask would leak its
    // bits into them.
    for (const auto& [col, value] : c.expect) EXPECT_EQ((*out)[col], value) << c.name << " col " << col;
  }
}

TEST(AffineDequant, MatchesFmaOfPackedCodesForEveryFormat) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  const size_t rows = 3;
  for (uint8_t bits : {2, 3, 4, 5, 6, 8}) {
    for (uint32_t group : {32u, 64u, 128u}) {
      for (CodeStorage storage : {CodeStorage::U8, CodeStorage::U32Le}) {
        // Two groups per row, so a wrong group index picks a different scale; the arrays below
        // hold rows * 2 entries for the same reason.
        const size_t cols = 2 * group;
        const size_t wpr = packed_words_per_row(cols, bits);
        std::vector<uint8_t> codes(rows * cols);
        for (auto& c : codes) c = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
        std::vector<uint32_t> words(rows * wpr);
        for (size_t r = 0; r < rows; ++r)
          pack_row(std::span(codes).subspan(r * cols, cols), bits, std::span(words).subspan(r * wpr, wpr));
        std::vector<float> scales(rows * 2), biases(rows * 2);
        // Clearing the low 16 bits makes each value exact in bf16, so the expected result can use
        // the same float that the dequantizer reads back.
        for (auto& s : scales) s = std::bit_cast<float>(std::bit_cast<uint32_t>(dist(rng)) & 0xFFFF0000u);
        for (auto& b : biases) b = std::bit_cast<float>(std::bit_cast<uint32_t>(dist(rng)) & 0xFFFF0000u);

        // The same bytes serve both storages: little-endian words laid end to end form the same
        // low-bit-first stream that U8 reads byte by byte.
        auto out = dequant_vec(rows, cols, group, bits, storage, word_bytes(words), bf16_bytes(scales),
                               bf16_bytes(biases));
        ASSERT_TRUE(out.ok()) << out.error().display();
        for (size_t r = 0; r < rows; ++r)
          for (size_t col = 0; col < cols; ++col) {
            // Groups are numbered across rows: with group 32, row 1 and column 40 use entry 1 * 2
            // + 1 = 3.
            const size_t g = r * 2 + col / group;
            // Exact equality is fair here: a bf16 scale has 8 significant bits and a code at most
            // 8, so the product fits a float and only the sum is rounded.
            ASSERT_EQ((*out)[r * cols + col], std::fma(scales[g], static_cast<float>(codes[r * cols + col]), biases[g]))
                << "bits=" << int(bits) << " group=" << group << " storage=" << code_storage_name(storage) << " at "
                << r << "," << col;
          }
      }
    }
  }
}

TEST(AffineDequant, RejectsBadParametersAndLengthsInOrder) {
  struct Case {
    size_t rows, cols;
    uint32_t group;
    uint8_t bits;
    CodeStorage storage;
    // Lengths in bytes, not in elements.
    size_t packed, scales, biases;
    std::string text;
  };
  // Some rows break several rules to pin which is reported first: bits=7 wins over group 16, and
  // scales win over biases when both have 6 bytes. The expected 8 bytes are 2 rows * 2 groups * 2
  // bytes.
  const Case cases[] = {
      {1, 64, 16, 7, CodeStorage::U32Le, 0, 0, 0, "affine: bits=7 not supported; must be one of {2,3,4,5,6,8}"},
      {1, 64, 16, 4, CodeStorage::U32Le, 0, 0, 0, "affine: group_size=16 not supported; must be one of {32,64,128}"},
      {1, 96, 64, 4, CodeStorage::U32Le, 0, 0, 0, "affine: cols=96 is not a multiple of group_size=64"},
      {1, 64, 32, 3, CodeStorage::U32Le, 28, 4, 4,
       "affine: packed_codes length 28 != expected 24 (rows=1, cols=64, bits=3, storage=U32Le)"},
      {2, 64, 32, 5, CodeStorage::U8, 79, 8, 8,
       "affine: packed_codes length 79 != expected 80 (rows=2, cols=64, bits=5, storage=U8)"},
      {2, 64, 32, 4, CodeStorage::U32Le, 64, 6, 6,
       "affine: scales_bf16 length 6 != expected 8 (rows=2, cols=64, group_size=32)"},
      {2, 64, 32, 4, CodeStorage::U32Le, 64, 8, 10,
       "affine: biases_bf16 length 10 != expected 8 (rows=2, cols=64, group_size=32)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> packed(c.packed), scales(c.scales), biases(c.biases);
    auto out = dequant_vec(c.rows, c.cols, c.group, c.bits, c.storage, packed, scales, biases);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().kind(), tessel::Error::Kind::Quant);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

// Runs in a fresh process, where the once-only notice has not been given yet.
void notice_once_per_process() {
  // Must exist before the first call, or an early notice would go uncounted.
  common::LogCapture capture;
  auto notices = [&] { return capture.find(kNotice).size(); };
  const std::vector<uint8_t> packed(16), scales(2), biases(2), short_biases(1);
  // One bias byte instead of two makes these calls fail. They must neither log the notice nor mark
  // it as given, or the count further down would be 0.
  for (int i = 0; i < 3; ++i) (void)dequant_vec(1, 32, 32, 4, CodeStorage::U32Le, packed, scales, short_biases);
  if (notices() != 0) {
    std::cerr << "notice emitted by a failing call\n";
    std::exit(1);
  }
  // Four threads compete for the first successful call; the later U8 call shows that both storages
  // share the one notice.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { (void)dequant_vec(1, 32, 32, 4, CodeStorage::U32Le, packed, scales, biases); });
  for (auto& t : threads) t.join();
  (void)dequant_vec(1, 32, 32, 4, CodeStorage::U8, packed, scales, biases);
  const auto events = capture.find(kNotice);
  if (events.size() != 1 || events[0].level != common::LogLevel::Warn || events[0].target != "tessel_quant::affine") {
    std::cerr << "expected one warn notice, got " << events.size() << "\n";
    std::exit(1);
  }
  // The explicit exit is needed: EXPECT_EXIT fails when its statement returns normally.
  std::exit(0);
}

TEST(AffineDequant, BiasConventionNoticeOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary: fresh process-wide state
  EXPECT_EXIT(notice_once_per_process(), testing::ExitedWithCode(0), "");
}

}  // namespace
