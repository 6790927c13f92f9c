// The quaternion and Clifford-rotor CPU codecs: fixed points of the encoders, the algebra and
// rotor tables, round trips within quantization error, the QJL residual and every refusal.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "common/log.h"
#include "nearest_level.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "testkit/all_close.h"

namespace {

using namespace tessel;
using namespace tessel::kv_quant;

// The same seed gives the same vector again within one build, so an encode and its comparison see
// equal input. The standard fixes the output of mt19937 but not the algorithm of
// normal_distribution, so the values may differ between standard libraries; tests on this data
// should use error bounds or recomputed values, not literal expected outputs.
std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Per vector, the error relative to the vector's norm.
std::vector<double> relative_errors(const std::vector<float>& x, const std::vector<float>& y, size_t dim) {
  // A size mismatch records a failure but does not stop the function, so the loop below also
  // bounds t by y and stays inside both arrays.
  EXPECT_EQ(x.size(), y.size());
  std::vector<double> errors;
  for (size_t t = 0; t < x.size() / dim && (t + 1) * dim <= y.size(); ++t) {
    double err = 0, norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      // Widened to double before subtracting, so the measurement adds no float rounding of its own
      // to the codec's error.
      err += std::pow(double(x[t * dim + j]) - y[t * dim + j], 2);
      norm += std::pow(double(x[t * dim + j]), 2);
    }
    // Needs a vector of x that is not all zero: a norm of 0 would divide by zero and give infinity
    // or NaN.
    errors.push_back(std::sqrt(err / norm));
  }
  return errors;
}

// Every vector's relative error below `tolerance`.
::testing::AssertionResult relative_errors_below(const std::vector<float>& x, const std::vector<float>& y, size_t dim,
                                                 double tolerance) {
  const std::vector<double> errors = relative_errors(x, y, dim);
  // The errors are never negative, so closeness to a vector of zeros is an upper bound on each of
  // them, and a failure can point at a single vector instead of an average.
  return testkit::all_close(errors, std::vector<double>(errors.size(), 0.0), {.absolute = tolerance});
}

// The candidates around the boundary count pick what the full upward scan picks, on the
// boundaries and levels themselves, their neighbouring floats, infinities, NaN and random values.
TEST(NearestLevel, MatchesTheFullScan) {
  for (uint8_t bits : {uint8_t{3}, uint8_t{4}}) {
    const std::span<const float> levels = iso_codebook(bits);
    const codec::NearestLevels nearest(levels);
    // The reference rule: the strict comparison keeps the lower index on a tie, so 0 goes to the
    // level just below it. For NaN no comparison is true, and for either infinity all distances
    // are infinite, so both give index 0, even +infinity, which might be expected at the top.
    const auto full_scan = [&](float y) {
      uint32_t best = 0;
      float best_d = std::fabs(levels[0] - y);
      for (uint32_t i = 1; i < levels.size(); ++i) {
        const float d = std::fabs(levels[i] - y);
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      return best;
    };
    // At 1e30 the levels vanish in float rounding, so all distances are equal and the lowest index
    // wins, as it does for infinity. The lookup has to reproduce that and must not clamp to the
    // nearer end.
    std::vector<float> ys = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-30f, -1e-30f, 1e30f, -1e30f, 11.0f, -11.0f};
    for (int i = 0; i < nearest.n_bounds; ++i) ys.push_back(nearest.bounds[i]);
    for (float l : levels) ys.push_back(l);
    // n is taken before the loop because the body appends to ys; testing against the live size
    // would never end. Each seed gains three floats above and three below, so a boundary that is
    // off by one float is noticed. From an infinity, the step back inward lands on the largest
    // finite float.
    for (size_t i = 0, n = ys.size(); i < n; ++i) {
      // Copied out of ys first, since push_back may reallocate the vector and leave a reference
      // into it dangling.
      float up = ys[i], down = ys[i];
      for (int step = 0; step < 3; ++step) {
        ys.push_back(up = std::nextafter(up, INFINITY));
        ys.push_back(down = std::nextafter(down, -INFINITY));
      }
    }
    const auto random = gaussian(20000, 9);
    // The factor 2.5 widens the spread so that more samples reach the outer levels and go past
    // them.
    for (float r : random) ys.push_back(2.5f * r);
    for (float y : ys) ASSERT_EQ(nearest.one(y), full_scan(y)) << y << " at " << int(bits) << " bits";
    while (ys.size() % 8 != 0) ys.push_back(0.5f);
    // The padding above makes the length a multiple of eight, so the last copy stays inside ys and
    // the values at the end are checked in lanes too. The lane version must agree with the same
    // scan as the scalar one, NaN and infinities included.
    for (size_t i = 0; i < ys.size(); i += 8) {
      codec::Lanes8 lanes;
      std::memcpy(&lanes, ys.data() + i, sizeof lanes);
      uint32_t got[8];
      nearest.eight(lanes, got);
      for (int k = 0; k < 8; ++k) ASSERT_EQ(got[k], full_scan(ys[i + k])) << ys[i + k] << " at " << int(bits) << " bits";
    }
  }
}

// Two inputs whose result can be worked out by hand: a zero vector, which has no direction to
// normalize, and a unit vector along the first axis, which the fixed rotation turns into the
// quaternion itself.
TEST(IsoQuant, ZeroVectorAndTheFixedQuaternion) {
  // Every field of an all-zero vector holds the level nearest 0, the lower one of the tie: 3 (iso3)
  // and 7 (iso4).
  for (const auto& [bits, word] : {std::pair{uint8_t{3}, 0x6DBu}, std::pair{uint8_t{4}, 0x7777u}}) {
    SCOPED_TRACE(int(bits));
    const auto zero = iso_encode_fast(std::vector<float>(8, 0.0f), 8, bits);
    ASSERT_TRUE(zero) << zero.error().display();
    // A zero vector gets a small positive norm and scale instead of 0, so dividing by either stays
    // defined.
    EXPECT_EQ(zero->norms, std::vector<float>{1e-8f});
    EXPECT_EQ(zero->scales, (std::vector<float>{1e-12f, 1e-12f}));
    // One word per group of four components. Four 3-bit fields of index 3 are 011 011 011 011 =
    // 0x6DB, and four 4-bit fields of index 7 are 0x7777.
    EXPECT_EQ(zero->codes_packed, (std::vector<uint32_t>{word, word}));
    const auto back = iso_decode_fast(zero->codes_packed, zero->scales, zero->quaternions, zero->norms, 1, 8, bits);
    ASSERT_TRUE(back);
    // The level nearest zero is not zero, so the result need not be exactly 0. It is scaled by
    // norm times scale, 1e-8 * 1e-12 = 1e-20, which leaves it well below the limit.
    for (float v : *back) EXPECT_LT(std::fabs(v), 1e-18f);

    // (1, 0, 0, 0) turns into q_L itself: its largest component x maps to the top level.
    std::vector<float> e0(8, 0.0f);
    e0[0] = 1.0f;
    const auto one = iso_encode_fast(e0, 8, bits);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->norms[0], 1.0f);
    // (1, 0, 0, 0) is the identity of the quaternion product, so the result can be compared
    // exactly.
    EXPECT_EQ(hamilton(iso_fixed_quat(), {1, 0, 0, 0}), iso_fixed_quat());
    const float lmax = iso_codebook(bits).back();
    // The scale is the group's largest magnitude divided by the top level. The bit pattern is
    // about 0.7236, the x component of the fixed quaternion; dividing x by this scale gives lmax
    // again, hence the top index checked below.
    EXPECT_FLOAT_EQ(one->scales[0], std::bit_cast<float>(0x3F393E4Cu) / lmax);
    const uint32_t top = (1u << bits) - 1;
    // The first component sits in the lowest bits, so x is the second field: bits 3 to 5 at 3
    // bits, bits 4 to 7 at 4 bits.
    EXPECT_EQ((one->codes_packed[0] >> bits) & top, top);
    EXPECT_EQ(one->codes_packed[0] >> (4 * bits), 0u) << "bits above the four fields stay clear";
    // The quaternion is stored once per group although it is the same for all of them, so index i
    // % 4 walks the four components again for each group.
    for (size_t i = 0; i < one->quaternions.size(); ++i) EXPECT_EQ(one->quaternions[i], iso_fixed_quat()[i % 4]);
  }
}

TEST(IsoQuant, RoundTripsWithinQuantizationError) {
  const auto x = gaussian(64 * 128, 1);
  // The bounds apply to each vector by itself, relative to its own norm; the extra bit roughly
  // halves the permitted error.
  for (const auto& [bits, tolerance] : {std::pair{uint8_t{3}, 0.25}, std::pair{uint8_t{4}, 0.13}}) {
    const auto enc = iso_encode_fast(x, 128, bits);
    ASSERT_TRUE(enc);
    // 128 / 4 = 32 groups per vector, each with one code word and four quaternion floats.
    EXPECT_EQ(enc->codes_packed.size(), 64u * 32u);
    EXPECT_EQ(enc->quaternions.size(), 4u * 64u * 32u);
    const auto back = iso_decode_fast(enc->codes_packed, enc->scales, enc->quaternions, enc->norms, 64, 128, bits);
    ASSERT_TRUE(back);
    EXPECT_TRUE(relative_errors_below(x, *back, 128, tolerance)) << int(bits);
  }
  // Empty input counts as zero vectors and succeeds with empty arrays; it is not a refusal.
  const auto empty = iso_encode_fast({}, 128, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->codes_packed.empty() && empty->norms.empty());
}

TEST(IsoQuant, Refusals) {
  // 0 is a multiple of 4, so it needs a refusal of its own before it can reach a division. 130
  // divides the input length exactly, which leaves alignment as the sole reason. With 6 the length
  // check would fail as well (130 % 6 = 4), and the text shows that alignment is reported first.
  for (size_t head_dim : {0u, 6u, 130u}) {
    const auto enc = iso_encode_fast(std::vector<float>(130), head_dim, 3);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().text(), "isoquant: head_dim=" + std::to_string(head_dim) +
                                      " is not a multiple of 4 (quaternion alignment)");
    EXPECT_FALSE(iso_decode_fast({}, {}, {}, {}, 0, head_dim, 3));
  }
  // 64 is aligned, so this reaches the length check: 130 = 2 * 64 + 2.
  const auto ragged = iso_encode_fast(std::vector<float>(130), 64, 3);
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().text(), "isoquant: v.len()=130 is not a multiple of head_dim=64");
  // Arrays shorter than the vectors index are refused, never read past.
  const auto enc = iso_encode_fast(gaussian(16, 2), 8, 3);
  ASSERT_TRUE(enc);
  // Two vectors of 8 make four groups and four words; dropping one leaves the last group without a
  // code.
  auto short_codes = enc->codes_packed;
  short_codes.pop_back();
  const auto refused = iso_decode_fast(short_codes, enc->scales, enc->quaternions, enc->norms, 2, 8, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Quant);
  // The arrays are intact here, but the caller claims three vectors where they hold two.
  EXPECT_FALSE(iso_decode_fast(enc->codes_packed, enc->scales, enc->quaternions, enc->norms, 3, 8, 3));
}

// A basis element: 1 in one slot and 0 elsewhere. Slots run scalar, three vectors, three
// bivectors, trivector, in the order of the enum in the test below.
Multivector blade(int slot) {
  Multivector m{};
  m[slot] = 1.0f;
  return m;
}

TEST(Clifford, BladeProducts) {
  enum { S, E1, E2, E3, E12, E13, E23, E123 };
  struct Case {
    int a, b, slot;
    float sign;
  };
  // The signs follow from two rules: a basis vector squares to +1, and swapping two different ones
  // flips the sign. So e12 * e12 = e1 e2 e1 e2 = -(e1 e1)(e2 e2) = -1, and e12 * e23 = e1 e2 e2 e3
  // = e13, while the reverse order gives -e13.
  const Case cases[] = {{E1, E2, E12, 1},   {E2, E1, E12, -1}, {E12, E12, S, -1},   {E123, E123, S, -1},
                        {E1, E1, S, 1},     {E1, E123, E23, 1}, {E12, E23, E13, 1}, {E23, E12, E13, -1},
                        {E3, E1, E13, -1},  {E13, E2, E123, -1}};
  for (const Case& c : cases) {
    Multivector want{};
    want[c.slot] = c.sign;
    EXPECT_EQ(geometric_product(blade(c.a), blade(c.b)), want) << c.a << " * " << c.b;
  }
  // A zero of a is skipped, so an infinite component of b is never multiplied by it.
  Multivector inf{};
  // Without the skip, the zero e1 component of a would meet the infinite e1 of b, and 0 * infinity
  // would put NaN in the scalar slot. The one real term is e2 * e1 = -e12, hence minus infinity.
  inf[E1] = INFINITY;
  const Multivector p = geometric_product(blade(E2), inf);
  EXPECT_EQ(p[E12], -INFINITY);
  EXPECT_FALSE(std::isnan(p[S]));
}

TEST(Clifford, RotorTables) {
  const auto t = make_rotor_table(0, 0, 43);
  // 43 rotors of four floats: a scalar part and three bivector parts. 43 is the number of groups
  // of three that cover 128 components.
  ASSERT_EQ(t.size(), 172u);
  EXPECT_EQ(make_rotor_table(0, 0, 43), t);
  EXPECT_TRUE(make_rotor_table(0, 0, 0).empty());
  const auto longer = make_rotor_table(0, 0, 44);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), longer.begin())) << "n + 1 groups start with the n-group table";
  const auto other = make_rotor_table(1, 0, 43);
  for (size_t g = 0; g < 43; ++g) EXPECT_NE(other[4 * g + 1], t[4 * g + 1]) << "every rotor changes with the seed";
  for (size_t g = 0; g < 43; ++g) {
    const float* r = t.data() + 4 * g;
    // Unit length is what makes the reversed rotor the inverse; otherwise decoding would scale
    // each group by a power of the rotor's length.
    EXPECT_NEAR(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3], 1.0f, 1e-6f);
  }
  // The generator's draws against integers computed independently (64-bit wrapping SplitMix64).
  struct Draws {
    uint32_t a, b, j;
    std::array<uint32_t, 7> top24;
  };
  // The table is an argument of decode, not part of the codes, so a change in these draws would
  // make existing codes decode with different rotors. The rows vary the first argument up to the
  // largest uint32_t, and the index up to 42, the last group of a 43-rotor table.
  const Draws committed[] = {
      {0, 0, 0, {0xC68160, 0xCCCAFB, 0x093DA0, 0x6316A7, 0x01C830, 0x2CE5AD, 0xAA1E4E}},
      {1, 0, 0, {0x10EEE5, 0xC2FEE5, 0x87B62A, 0xAAB9A5, 0xC00772, 0x3645AB, 0x7AD69F}},
      {5, 0, 42, {0x9C6BEA, 0x6B44E3, 0x0EBA0E, 0x690AC3, 0x21AA17, 0x6EC49F, 0x9B67F8}},
      {0xFFFFFFFF, 0, 7, {0x6D1530, 0xFAC142, 0xF3500F, 0x04331B, 0x00D9FE, 0x9DD32C, 0x635C8E}},
  };
  for (const Draws& d : committed) EXPECT_EQ(rotor_table_draws(d.a, d.b, d.j), d.top24) << d.a << "/" << d.j;
}

TEST(Clifford, SandwichIsARotationAndReversible) {
  const auto table = make_rotor_table(3, 0, 16);
  const auto v = gaussian(48, 4);
  for (size_t g = 0; g < 16; ++g) {
    const float* r = table.data() + 4 * g;
    // The three components go into the vector slots 1 to 3; the rotor lives in the scalar and
    // bivector slots.
    const Multivector vec = {0, v[3 * g], v[3 * g + 1], v[3 * g + 2], 0, 0, 0, 0};
    const Multivector turned = geometric_product(geometric_product(rotor_multivector(r), vec), rotor_reverse(r));
    for (int slot : {0, 4, 5, 6, 7}) EXPECT_NEAR(turned[slot], 0.0f, 1e-5f) << "a pure vector";
    const std::array<float, 3> closed = rotor_rotate(r, vec[1], vec[2], vec[3]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(turned[1 + k], closed[k], 1e-5f) << "the closed form agrees";
    // Swapping the rotor and its reverse undoes the turn, because their product is 1 for a unit
    // rotor.
    const Multivector back = geometric_product(geometric_product(rotor_reverse(r), turned), rotor_multivector(r));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[1 + k], vec[1 + k], 1e-5f);
    // The codecs' sandwiches are the two full products, float for float.
    EXPECT_EQ(rotor_sandwich(r, vec[1], vec[2], vec[3]), turned);
    // Filled in all eight slots, as a decoded multivector is, since each slot has its own code.
    // The index wraps at 48 because 3 * 15 + 7 = 52 would run past v.
    Multivector any;
    for (int k = 0; k < 8; ++k) any[k] = v[(3 * g + k) % 48] * 0.5f;
    const Multivector full = geometric_product(geometric_product(rotor_reverse(r), any), rotor_multivector(r));
    // Exact equality holds only while the shortcut adds its terms in the same order as the full
    // products; reordering them can change the last bit and fail here.
    EXPECT_EQ(rotor_unsandwich_vector(r, any), (std::array<float, 3>{full[1], full[2], full[3]}));
  }
}

TEST(RotorQuant, Refusals) {
  const auto table = make_rotor_table(0, 0, 43);
  // The empty table would be wrong too, so this also fixes that head_dim is checked first. The
  // 4-bit entry points share the rotor3 prefix in their messages.
  EXPECT_EQ(rotor3_encode(std::vector<float>(4), {}, 0).error().text(), "rotor3: head_dim must be > 0");
  EXPECT_EQ(rotor4_decode({}, {}, {}, {}, 0).error().text(), "rotor3: head_dim must be > 0");
  EXPECT_EQ(rotor3_encode(std::vector<float>(10), make_rotor_table(0, 0, 2), 4).error().text(),
            "rotor3: v.len()=10 is not a multiple of head_dim=4");
  // 168 floats are 42 rotors, one fewer than the 43 groups of head_dim 128 need.
  const std::vector<float> short_table(table.begin(), table.begin() + 168);
  EXPECT_EQ(rotor4_encode(std::vector<float>(128), short_table, 128).error().text(),
            "rotor3: rotor table length 168 does not equal expected 172 (n_groups=43 * 4 per rotor)");
  const auto enc = rotor3_encode(gaussian(256, 5), table, 128);
  ASSERT_TRUE(enc);
  // Two vectors of 43 groups have 86 scales; one is removed while codes and norms stay complete.
  const std::vector<float> short_scales(enc->scales.begin(), enc->scales.end() - 1);
  const auto refused = rotor3_decode(enc->codes_packed, short_scales, enc->norms, table, 128);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Quant);
  const auto empty = rotor3_encode({}, table, 128);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->codes_packed.empty());
  EXPECT_TRUE(rotor3_decode({}, {}, {}, table, 128)->empty());
}

TEST(RotorQuant, GroupsWordsAndRoundTrips) {
  // head_dim 4: two groups, the second carrying component 3 and two zero pads.
  const auto small = make_rotor_table(9, 0, 2);
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 3.0f};
  const auto enc4 = rotor4_encode(x, small, 4);
  ASSERT_TRUE(enc4);
  // Four components in groups of three round up to two groups, one word each.
  EXPECT_EQ(enc4->codes_packed.size(), 2u);
  const auto back4 = rotor4_decode(enc4->codes_packed, enc4->scales, enc4->norms, small, 4);
  ASSERT_TRUE(back4);
  // Two groups hold six components, so the two pads must be dropped on decode.
  ASSERT_EQ(back4->size(), 4u);
  for (size_t j = 0; j < 4; ++j) EXPECT_NEAR((*back4)[j], x[j], 0.35f) << j;

  // All zeros: norm 1e-8, scale 1e-12, every slot the index just below zero.
  for (const auto& [bits, word] : {std::pair{3, 0x6DB6DBu}, std::pair{4, 0x77777777u}}) {
    const auto zero = rotor_encode(std::vector<float>(4, 0.0f), small, 4, static_cast<uint8_t>(bits));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->norms[0], 1e-8f);
    EXPECT_EQ(zero->scales, (std::vector<float>{1e-12f, 1e-12f}));
    // A rotor group codes all eight multivector slots: eight 3-bit fields of index 3 fill 24 bits
    // as 0x6DB6DB, and eight 4-bit fields of index 7 fill the whole word as 0x77777777.
    EXPECT_EQ(zero->codes_packed, (std::vector<uint32_t>{word, word}));
    const auto back = rotor_decode(zero->codes_packed, zero->scales, zero->norms, small, 4, static_cast<uint8_t>(bits));
    for (float v : *back) EXPECT_LT(std::fabs(v), 1e-20f);
  }

  const auto table = make_rotor_table(2, 0, 43);
  const auto v = gaussian(64 * 128, 6);
  for (const auto& [bits, tolerance] : {std::pair{uint8_t{3}, 0.3}, std::pair{uint8_t{4}, 0.16}}) {
    const auto enc = rotor_encode(v, table, 128, bits);
    ASSERT_TRUE(enc);
    if (bits == 3) {
      // Eight slots of 3 bits use 24 bits, so anything higher means a field spilled or was
      // misplaced.
      for (uint32_t w : enc->codes_packed) ASSERT_EQ(w >> 24, 0u) << "3-bit words leave bits 24-31 clear";
    }
    const auto back = rotor_decode(enc->codes_packed, enc->scales, enc->norms, table, 128, bits);
    ASSERT_TRUE(back);
    EXPECT_TRUE(relative_errors_below(v, *back, 128, tolerance)) << int(bits);
  }
}

TEST(RotorQuant, QjlResidual) {
  constexpr size_t kDim = 128;
  const auto table = make_rotor_table(0, 0, 43);
  const auto projection = make_qjl_projection(kDim);
  ASSERT_EQ(projection.size(), kDim * kDim);
  // The function takes no seed, and the encoder and the correction must use the same matrix, so
  // building it again has to give identical values.
  EXPECT_EQ(make_qjl_projection(4), make_qjl_projection(4));
  EXPECT_EQ(make_qjl_projection(4).size(), 16u);
  EXPECT_TRUE(make_qjl_projection(0).empty());

  const auto x = gaussian(32 * kDim, 7);
  // Without a projection the encoder yields the base codes alone; this is the baseline for the
  // comparison below.
  const auto plain = rotor_k_encode_inner(x, table, kDim, std::nullopt, 3);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->qjl_codes.empty() && plain->qjl_norms.empty());
  const auto k = rotor_k_encode_inner(x, table, kDim, std::span<const float>(projection), 3);
  ASSERT_TRUE(k);
  // The residual is extra data beside the codes. Turning it on must not change them, so a reader
  // can ignore it and still decode.
  EXPECT_EQ(k->codes.codes_packed, plain->codes.codes_packed);
  EXPECT_EQ(k->qjl_codes.size(), 32u * 16u) << "16 sign bytes per token at D = 128";
  EXPECT_EQ(k->qjl_norms.size(), 32u);

  const auto decoded = rotor3_decode(k->codes.codes_packed, k->codes.scales, k->codes.norms, table, kDim);
  ASSERT_TRUE(decoded);
  // The correction works in place, so the decoded values are copied to keep an untouched
  // reference.
  auto corrected = *decoded;
  ASSERT_TRUE(apply_qjl_correction(corrected, kDim, k->qjl_codes, k->qjl_norms, std::span<const float>(projection)));
  EXPECT_NE(corrected, *decoded);

  // A zero residual norm is left uncorrected; one byte short corrects all but the last token and
  // warns once.
  auto norms = k->qjl_norms;
  norms[1] = 0.0f;
  auto partial = *decoded;
  // Token 31 owns bytes 496 to 511, and with 511 bytes left its range runs one past the end.
  // Tokens before it are still corrected.
  std::vector<uint8_t> short_codes(k->qjl_codes.begin(), k->qjl_codes.end() - 1);
  // Has to exist before the call, so that the warning is captured.
  common::LogCapture capture;
  ASSERT_TRUE(apply_qjl_correction(partial, kDim, short_codes, norms, std::span<const float>(projection)));
  EXPECT_EQ(capture.find("apply_qjl_correction: packed range out-of-bounds; aborting partial correction").size(), 1u);
  for (size_t t = 0; t < 32; ++t) {
    const bool expect_corrected = t != 1 && t != 31;
    const auto* got = partial.data() + t * kDim;
    const auto* want = (expect_corrected ? corrected : *decoded).data() + t * kDim;
    EXPECT_TRUE(std::equal(got, got + kDim, want)) << "token " << t;
  }
  // Decoded values shorter than the tokens the norms index are refused.
  std::vector<float> too_short(kDim * 31);
  // 31 tokens of values against 32 norms. Short sign bytes end the correction early with a warning
  // and still succeed, but short values are an error.
  const auto refused =
      apply_qjl_correction(too_short, kDim, k->qjl_codes, k->qjl_norms, std::span<const float>(projection));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Quant);
}

// The correction against a straightforward loop: x̂ + sqrt(π/2)·γ/m·Sᵀ·sign(S·r) at D = 8.
TEST(RotorQuant, QjlCorrectionMatchesTheFormula) {
  constexpr size_t kDim = 8;
  const auto table = make_rotor_table(4, 0, 3);
  const auto s = make_qjl_projection(kDim);
  const auto x = gaussian(3 * kDim, 8);
  const auto k = rotor_k_encode_inner(x, table, kDim, std::span<const float>(s), 4);
  ASSERT_TRUE(k);
  // Eight signs fit one byte, so three tokens take three bytes.
  ASSERT_EQ(k->qjl_codes.size(), 3u);
  const auto decoded = rotor4_decode(k->codes.codes_packed, k->codes.scales, k->codes.norms, table, kDim);
  ASSERT_TRUE(decoded);
  auto corrected = *decoded;
  ASSERT_TRUE(apply_qjl_correction(corrected, kDim, k->qjl_codes, k->qjl_norms, std::span<const float>(s)));
  for (size_t t = 0; t < 3; ++t) {
    double r[kDim], gamma = 0;
    for (size_t j = 0; j < kDim; ++j) {
      // The residual is the original minus the plain decode, before any correction; its length is
      // the stored norm.
      r[j] = double(x[t * kDim + j]) - (*decoded)[t * kDim + j];
      gamma += r[j] * r[j];
    }
    gamma = std::sqrt(gamma);
    EXPECT_NEAR(k->qjl_norms[t], gamma, 1e-6);
    for (size_t j = 0; j < kDim; ++j) {
      double u = 0;
      for (size_t row = 0; row < kDim; ++row) {
        double p = 0;
        for (size_t i = 0; i < kDim; ++i) p += double(s[row * kDim + i]) * r[i];
        // A projection of exactly 0 counts as +1, and each row then adds its sign times itself,
        // which is the product with the transpose.
        u += (p >= 0 ? 1.0 : -1.0) * s[row * kDim + j];
      }
      // sqrt(pi/2), about 1.2533, is the reciprocal of the mean magnitude of a standard normal
      // value, which sign coding loses when the rows are Gaussian. Dividing by kDim averages over
      // the rows.
      const double want = (*decoded)[t * kDim + j] + std::sqrt(M_PI / 2) * gamma / kDim * u;
      EXPECT_NEAR(corrected[t * kDim + j], want, 1e-5) << t << "," << j;
    }
  }
}

}  // namespace
