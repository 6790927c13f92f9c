// Split-K decode attention over packed iso and rotor rows against a double-precision reference
// (the rows decoded by the CPU codecs, a plain softmax, the weighted sum): tiles and their
// merge, grouped query heads, masks including -inf, the symmetric families' short norm arrays,
// and the refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kv_test_util.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/flash_decode.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using kvtest::from_floats;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

// The Symv families take keys and values packed; the other two take packed keys and dense float
// values.
enum class Fam { Rotor, RotorSymv, Iso, IsoSymv };

// Flat arrays as the kernels take them, with the same rows as the CPU codec decodes them. The
// reference is built from the decoded rows, so quantization loss does not count as a kernel error.
struct Packed {
  Array codes, scales, norms;
  std::vector<float> decoded;  // [b, kv_seq, kv_h, d]
};

// The span counts bytes but the shape counts words: three words make 12 bytes and shape {3}.
Array u32_array(const std::vector<uint32_t>& v) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
  return std::move(Array::from_bytes(bytes, {static_cast<int32_t>(v.size())}, Dtype::U32)).value();
}
Array f32_array(const std::vector<float>& v) { return from_floats(v, {static_cast<int32_t>(v.size())}); }

// Encodes rows of d floats, one norm a row, and decodes them again. The length of rows must be a
// multiple of d; the iso branch ignores table.
Packed pack(bool iso, const std::vector<float>& rows, int32_t d, uint8_t bits, const std::vector<float>& table) {
  const size_t n = rows.size() / d;
  if (iso) {
    IsoEncoded e = *iso_encode_fast(rows, d, bits);
    // The encoder's quaternions serve only this decode. They are left out of Packed because the
    // iso kernels have no argument for them.
    std::vector<float> dec = *iso_decode_fast(e.codes_packed, e.scales, e.quaternions, e.norms, n, d, bits);
    return {u32_array(e.codes_packed), f32_array(e.scales), f32_array(e.norms), std::move(dec)};
  }
  RotorEncoded e = *rotor_encode(rows, table, d, bits);
  std::vector<float> dec = *rotor_decode(e.codes_packed, e.scales, e.norms, table, d, bits);
  return {u32_array(e.codes_packed), f32_array(e.scales), f32_array(e.norms), std::move(dec)};
}

using kvtest::gaussian;

struct Case {
  Fam fam;
  uint8_t bits;
  int32_t b, kv_h, hpk, kv_seq, d;
  int mask;  // 0 none, 1 random finite, 2 zeros, 3 -inf on some positions, 4 -inf everywhere on row 0
};

// The kernel's result, which may be an error, beside the expected output as one row of d doubles
// per batch and query head.
struct Attended {
  Result<Array> out;
  std::vector<double> reference;
};

// Makes random inputs for one case, works out the expected output in plain loops, then calls the
// kernel of the case's family on the same inputs. The generator arguments are fixed, so equal
// cases see equal data.
Attended run(const Case& c) {
  const int32_t nq = c.kv_h * c.hpk, n_bh = c.b * nq;
  const bool iso = c.fam == Fam::Iso || c.fam == Fam::IsoSymv;
  const bool symv = c.fam == Fam::RotorSymv || c.fam == Fam::IsoSymv;
  const size_t tokens = size_t(c.b) * c.kv_seq * c.kv_h;
  const std::vector<float> table = make_rotor_table(2, 0, rotor_n_groups(c.d));
  // Values get a rotor table of their own, so a kernel that decoded them with the keys' rotors
  // would miss the reference.
  const std::vector<float> v_table = make_rotor_table(5, 0, rotor_n_groups(c.d));
  Packed k = pack(iso, gaussian(tokens * c.d, 1), c.d, c.bits, table);
  const std::vector<float> v_rows = gaussian(tokens * c.d, 2);  // sequence-major
  Packed v = pack(iso, v_rows, c.d, c.bits, v_table);
  // The reference must weigh what the kernel sees: decoded rows when values are packed, the raw
  // rows when they are dense.
  const std::vector<float>& v_used = symv ? v.decoded : v_rows;
  std::vector<float> q = gaussian(size_t(n_bh) * c.d, 3);
  std::vector<float> mask;
  if (c.mask != 0) {
    mask = gaussian(size_t(n_bh) * c.kv_seq, 4);
    for (size_t i = 0; i < mask.size(); ++i) {
      if (c.mask == 2) mask[i] = 0;
      // Runs along the flat mask, so the pattern shifts from row to row unless kv_seq is a
      // multiple of 7. Four of each seven positions stay open, so no row of four or more is fully
      // masked.
      if (c.mask == 3 && i % 7 < 3) mask[i] = -INFINITY;
      if (c.mask == 4 && i < size_t(c.kv_seq)) mask[i] = -INFINITY;
    }
  }
  const float scale = 1.0f / std::sqrt(float(c.d));

  // Starts as a failure, so a family that the switch below does not set fails in expect_matches.
  // The zeroed reference is already the answer for a fully masked row.
  Attended r{common::fail(Error::quant("not run")), std::vector<double>(size_t(n_bh) * c.d, 0.0)};
  for (int32_t bh = 0; bh < n_bh; ++bh) {
    // With nq = 8 and hpk = 4, bh = 13 is batch 1, query head 5, KV head 1.
    const int32_t batch = bh / nq, hq = bh % nq, kvh = hq / c.hpk;
    std::vector<double> s(c.kv_seq);
    double top = -INFINITY;
    for (int32_t t = 0; t < c.kv_seq; ++t) {
      // Packed rows are sequence-major: with kv_seq = 64 and kv_h = 2, batch 1, position 3, KV
      // head 1 is row (64 + 3) * 2 + 1 = 135.
      const size_t tok = (size_t(batch) * c.kv_seq + t) * c.kv_h + kvh;
      double dot = 0;
      for (int32_t i = 0; i < c.d; ++i) dot += double(q[size_t(bh) * c.d + i]) * k.decoded[tok * c.d + i];
      s[t] = dot * scale + (mask.empty() ? 0.0 : double(mask[size_t(bh) * c.kv_seq + t]));
      top = std::max(top, s[t]);
    }
    // Every position is masked, so x - top would be -inf minus -inf, a NaN. Skipping leaves the
    // row at zero.
    if (std::isinf(top)) continue;
    double total = 0;
    // Overwrites each score with its weight. Subtracting the top score makes the largest weight 1,
    // so exp cannot overflow and total is at least 1; a masked position gets 0.
    for (double& x : s) total += (x = std::exp(x - top));
    for (int32_t t = 0; t < c.kv_seq; ++t) {
      const size_t tok = (size_t(batch) * c.kv_seq + t) * c.kv_h + kvh;
      for (int32_t i = 0; i < c.d; ++i) r.reference[size_t(bh) * c.d + i] += s[t] / total * v_used[tok * c.d + i];
    }
  }

  const Array query = from_floats(q, {c.b, nq, 1, c.d});
  std::optional<Array> mask_array;
  if (!mask.empty()) mask_array = from_floats(mask, {c.b, nq, 1, c.kv_seq});
  const Array* m = mask_array ? &*mask_array : nullptr;
  // Dense values head-major.
  std::vector<float> head_major(v_rows.size());
  // Dense values go in by head, unlike the packed rows. With kv_h = 2 and kv_seq = 3, head 1 at
  // position 0 moves from row 1 to row 3.
  for (int32_t bi = 0; bi < c.b; ++bi)
    for (int32_t h = 0; h < c.kv_h; ++h)
      for (int32_t t = 0; t < c.kv_seq; ++t)
        for (int32_t i = 0; i < c.d; ++i)
          head_major[((size_t(bi) * c.kv_h + h) * c.kv_seq + t) * c.d + i] =
              v_rows[((size_t(bi) * c.kv_seq + t) * c.kv_h + h) * c.d + i];
  const Array dense = from_floats(head_major, {c.b, c.kv_h, c.kv_seq, c.d});
  const Array rotors = f32_array(table), v_rotors = f32_array(v_table);
  const FlashDecodeDims dims{c.b, c.kv_h, c.kv_seq, c.d, c.hpk};
  // The width is a template argument, so the run-time value has to pick between two
  // instantiations.
  const bool three = c.bits == 3;
  switch (c.fam) {
    case Fam::Rotor:
      r.out = three ? rotor_flash_decode_sdpa<3>(query, k.codes, k.scales, k.norms, rotors, dense, m, scale, c.b,
                                                 c.kv_h, c.kv_seq, c.d, c.hpk, Device::Cpu)
                    : rotor_flash_decode_sdpa<4>(query, k.codes, k.scales, k.norms, rotors, dense, m, scale, c.b,
                                                 c.kv_h, c.kv_seq, c.d, c.hpk, Device::Cpu);
      break;
    case Fam::Iso:
      r.out = three ? iso_flash_decode_sdpa<3>(query, k.codes, k.scales, k.norms, dense, m, scale, c.b, c.kv_h,
                                               c.kv_seq, c.d, c.hpk, Device::Cpu)
                    : iso_flash_decode_sdpa<4>(query, k.codes, k.scales, k.norms, dense, m, scale, c.b, c.kv_h,
                                               c.kv_seq, c.d, c.hpk, Device::Cpu);
      break;
    case Fam::RotorSymv: {
      // The views hold only addresses, so the arrays they point to must outlive the call.
      const RotorPackedView kv{&k.codes, &k.scales, &k.norms, &rotors}, vv{&v.codes, &v.scales, &v.norms, &v_rotors};
      r.out = three ? rotor_flash_decode_symv_sdpa<3>(query, kv, vv, m, dims, Device::Cpu, scale)
                    : rotor_flash_decode_symv_sdpa<4>(query, kv, vv, m, dims, Device::Cpu, scale);
      break;
    }
    case Fam::IsoSymv: {
      const IsoPackedView kv{&k.codes, &k.scales, &k.norms}, vv{&v.codes, &v.scales, &v.norms};
      r.out = three ? iso_flash_decode_symv_sdpa<3>(query, kv, vv, m, dims, Device::Cpu, scale)
                    : iso_flash_decode_symv_sdpa<4>(query, kv, vv, m, dims, Device::Cpu, scale);
      break;
    }
  }
  return r;
}

void expect_matches(const Attended& r, const Case& c) {
  // Stops here on an error, since the lines below dereference the result.
  ASSERT_TRUE(r.out) << r.out.error().display();
  EXPECT_EQ(r.out->dtype(), Dtype::F32);
  EXPECT_EQ(r.out->shape(), (std::vector<int32_t>{c.b, c.kv_h * c.hpk, 1, c.d}));
  const std::vector<float> got = kvtest::host(*r.out);
  ASSERT_EQ(got.size(), r.reference.size());
  double top = 0;
  for (double x : r.reference) top = std::max(top, std::abs(x));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_FALSE(std::isnan(got[i])) << i;
    // The tolerance grows with the largest reference value but never drops below 1e-5, so outputs
    // near zero are not held to a vanishing bound.
    ASSERT_NEAR(got[i], r.reference[i], 1e-5 * std::max(top, 1.0)) << i;
  }
}

TEST(FlashDecode, MatchesTheReference) {
  // Fields run family, bits, b, kv_h, hpk, kv_seq, d, mask. Lengths sit around the 64-token tile:
  // 64 fills one, 65 leaves a single token in a second, 130 leaves two in a third, and 4096 fills
  // 64. A head_dim of 512 is the largest accepted.
  const Case cases[] = {
      {Fam::Rotor, 3, 1, 1, 1, 1, 128, 0},      {Fam::Rotor, 4, 1, 2, 4, 65, 128, 1},
      {Fam::Rotor, 3, 2, 2, 4, 64, 16, 0},      {Fam::Rotor, 4, 1, 2, 4, 4096, 128, 0},
      {Fam::RotorSymv, 3, 1, 8, 1, 1, 128, 0},  {Fam::RotorSymv, 4, 1, 2, 4, 130, 512, 3},
      {Fam::Iso, 3, 1, 2, 4, 65, 128, 1},       {Fam::Iso, 4, 1, 1, 1, 1, 16, 0},
      {Fam::Iso, 3, 1, 2, 4, 4096, 128, 3},     {Fam::IsoSymv, 4, 1, 8, 1, 1, 128, 0},
      {Fam::IsoSymv, 3, 2, 2, 4, 200, 64, 1},   {Fam::IsoSymv, 4, 1, 2, 4, 129, 128, 4},
      // Two and three query heads a KV head at head_dim 128, the runs whose sums stay in registers.
      {Fam::Iso, 4, 1, 2, 2, 200, 128, 1},      {Fam::IsoSymv, 3, 1, 2, 3, 130, 128, 3},
      {Fam::Rotor, 3, 1, 1, 3, 70, 128, 3},     {Fam::RotorSymv, 4, 2, 2, 2, 100, 128, 1},
      // Block counts that leave part of a 16-block chunk: iso 8 blocks, rotor 11.
      {Fam::IsoSymv, 4, 1, 1, 2, 66, 32, 1},    {Fam::RotorSymv, 3, 1, 1, 2, 66, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.fam) << " bits " << int(c.bits) << " seq " << c.kv_seq << " d " << c.d);
    expect_matches(run(c), c);
  }
}

TEST(FlashDecode, OneTokenIsItsValueAndNoMaskIsAZeroMask) {
  for (Fam fam : {Fam::Rotor, Fam::Iso}) {
    const Attended one = run({fam, 4, 1, 2, 2, 1, 32, 0});
    ASSERT_TRUE(one.out);
    // One position: every query head's output is its KV head's value row.
    const std::vector<float> got = kvtest::host(*one.out);
    // Rebuilds the value rows that run() made, from the same count and second argument. With one
    // position the sequence-major and head-major layouts coincide.
    const std::vector<float> rows = gaussian(2 * 32, 2);
    for (int32_t hq = 0; hq < 4; ++hq)
      for (int32_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(got[hq * 32 + i], rows[(hq / 2) * 32 + i]);
    const Attended none = run({fam, 3, 1, 2, 2, 100, 32, 0}), zeros = run({fam, 3, 1, 2, 2, 100, 32, 2});
    EXPECT_EQ(kvtest::host(*none.out), kvtest::host(*zeros.out));
  }
  // A row whose every position is masked out comes back as zeros, the others untouched.
  const Attended masked = run({Fam::Iso, 4, 1, 1, 2, 70, 16, 4});
  const std::vector<float> got = kvtest::host(*masked.out);
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], 0.0f);
  // The second query head is not masked; this compares it with the reference too.
  expect_matches(masked, {Fam::Iso, 4, 1, 1, 2, 70, 16, 4});
}

TEST(FlashDecode, Refusals) {
  const Array q = from_floats(std::vector<float>(8, 1.0f), {1, 1, 1, 8});
  const Array u8 = std::move(from_floats(std::vector<float>(8, 1.0f), {1, 1, 1, 8}).astype(Dtype::U8, Device::Cpu)).value();
  // Sized for head_dim 8 in the rotor format: three blocks, with four rotor floats each.
  const Array words = u32_array(std::vector<uint32_t>(3, 0)), f = f32_array(std::vector<float>(12, 1.0f));
  struct Refusal {
    Result<Array> got;
    const char* display;
  };
  // Each call breaks one rule and must report exactly that one. Head_dim 2 is a power of two, so
  // only the block-size rule can refuse it, and the U8 case passes arrays of fitting sizes so that
  // the dtype is what fails.
  const Refusal cases[] = {
      {rotor_flash_decode_sdpa<3>(q, words, f, f, f, q, nullptr, 1, 1, 1, 1, 0, 1, Device::Cpu),
       "quant: rotor_flash_decode: head_dim=0 must be positive"},
      {rotor_flash_decode_sdpa<4>(q, words, f, f, f, q, nullptr, 1, 1, 1, 1, 96, 1, Device::Cpu),
       "quant: rotor_flash_decode: head_dim=96 must be a power of two for the tree reduction; caller falls back to "
       "the CPU dequant path"},
      {iso_flash_decode_sdpa<3>(q, words, f, f, q, nullptr, 1, 1, 1, 1, 1024, 1, Device::Cpu),
       "quant: iso_flash_decode: head_dim=1024 exceeds ISO_FLASH_HEAD_DIM_MAX=512; raise the static threadgroup-array "
       "sizes in metal/iso_flash_decode_p1.metal to support it"},
      {iso_flash_decode_sdpa<4>(q, words, f, f, q, nullptr, 1, 1, 1, 1, 2, 1, Device::Cpu),
       "quant: iso_flash_decode: head_dim=2 must be a multiple of the quaternion block size 4"},
      {rotor_flash_decode_symv_sdpa<3>(q, {&words, &f, &f, &f}, {&words, &f, &f, &f}, nullptr, {1, 1, 1, 8, 0},
                                       Device::Cpu, 1),
       "quant: rotor_flash_decode_symv: heads_per_kv must be > 0, got 0"},
      {iso_flash_decode_symv_sdpa<4>(q, {&words, &f, &f}, {&words, &f, &f}, nullptr, {0, 1, 1, 8, 1}, Device::Cpu, 1),
       "quant: iso_flash_decode_symv: b=0, kv_h=1, kv_seq=1 must all be > 0"},
      {rotor_flash_decode_sdpa<3>(q, words, f32_array({1, 1, 1}), f32_array({1}), f, u8, nullptr, 1, 1, 1, 1, 8, 1,
                                  Device::Cpu),
       "quant: rotor_flash_decode: V dtype must be F32 / Bf16 / F16, got U8"},
  };
  for (const Refusal& r : cases) {
    ASSERT_FALSE(r.got);
    EXPECT_EQ(r.got.error().display(), r.display);
  }
  // A mask of the wrong size fails in its reshape.
  const Array iso_words = u32_array(std::vector<uint32_t>(2, 0)), two = f32_array({1, 1});
  // One query head over one position needs a single mask entry, not three; the other arrays fit
  // two iso blocks.
  const Array bad_mask = from_floats({0, 0, 0}, {3});
  EXPECT_FALSE(iso_flash_decode_sdpa<4>(q, iso_words, two, f32_array({1}), q, &bad_mask, 1, 1, 1, 1, 8, 1, Device::Cpu));

  // Three norms come back as sixteen, filled up with zeros, while twenty keep their length.
  auto padded = pad_norms_to_device_floor(f32_array({1, 2, 3}), 3, Device::Cpu);
  ASSERT_TRUE(padded);
  EXPECT_EQ(kvtest::host(*padded), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(kvtest::host(*pad_norms_to_device_floor(f32_array(std::vector<float>(20, 1)), 20, Device::Cpu)).size(), 20u);
}

}  // namespace
