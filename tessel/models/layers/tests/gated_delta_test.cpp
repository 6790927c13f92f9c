// The gated-delta step kernel: its refusals, the state's limiting cases and random inputs against
// a plain f32 loop of the recurrence.

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "common/half.h"
#include "tessel/models/layers/gated_delta.h"
#include "testkit/all_close.h"

namespace {

using namespace tessel;
using namespace tessel::models::layers;
using mlx::Array;
using mlx::Dtype;

// Tests gated_delta_step on the CPU device: which inputs it refuses and with what text, and
// whether its outputs follow a plain host loop. Inputs::random draws host vectors from fixed
// seeds, run() turns them into arrays and launches the step, and floats_of brings y and the state
// back as floats. The same host vectors go to reference(), so both sides start from equal numbers.
// The last test feeds each call's returned state into the next call and compares the chain with
// one longer call.
constexpr auto kCpu = mlx::Device::Cpu;

std::vector<float> floats_of(const Array& a) {
  auto bytes = a.astype(Dtype::F32, kCpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The bytes are read as f32 first and cast afterwards, so v holds floats whatever element type is
// asked for. Its length has to equal the product of shape: 64 values for {1, 1, 2, 32}.
Array make(const std::vector<float>& v, const std::vector<int32_t>& shape, Dtype as = Dtype::F32) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
  Array a = Array::from_bytes(bytes, shape, Dtype::F32).value();
  return as == Dtype::F32 ? std::move(a) : a.astype(as, kCpu).value();
}

std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// The values as the element type holds them.
std::vector<float> rounded(std::vector<float> v, Dtype dtype) {
  // A round trip through bf16 leaves values that bf16 holds exactly, so the later cast in make()
  // changes nothing and the host loop works on the numbers the kernel sees.
  if (dtype == Dtype::Bf16) for (auto& x : v) x = common::bf16_to_f32(common::f32_to_bf16(x));
  return v;
}

// Initialisers are positional, with dk before dv, though the state's shape ends in Dv, Dk. The
// step requires hv to be a multiple of hk and dk a multiple of 32.
struct Sizes {
  int32_t b, t, hk, hv, dk, dv;
};

// Inputs of one launch, host values beside the arrays.
struct Inputs {
  Sizes n;
  // g and state stay f32 for either dtype, because the step requires f32 for both.
  std::vector<float> q, k, v, g, beta, state;
  Dtype dtype = Dtype::F32;

  static Inputs random(Sizes n, Dtype dtype, uint32_t seed) {
    Inputs in;
    in.n = n;
    in.dtype = dtype;
    // For {2, 21, 2, 4, 64, 20} these come to qk = 2*21*2*64 = 5376, vv = 2*21*4*20 = 3360, gb =
    // 2*21*4 = 168 and st = 2*4*20*64 = 10240. The state has no T factor because it carries over
    // from token to token.
    const size_t qk = size_t(n.b) * n.t * n.hk * n.dk, vv = size_t(n.b) * n.t * n.hv * n.dv;
    const size_t gb = size_t(n.b) * n.t * n.hv, st = size_t(n.b) * n.hv * n.dv * n.dk;
    // Unit-length keys keep the recurrence bounded, as the layers' normalisation does.
    in.q = rounded(random_values(qk, seed, -0.2f, 0.2f), dtype);
    in.k = rounded(random_values(qk, seed + 1, -0.2f, 0.2f), dtype);
    in.v = rounded(random_values(vv, seed + 2), dtype);
    in.g = random_values(gb, seed + 3, 0.5f, 1.0f);
    in.beta = rounded(random_values(gb, seed + 4, 0.0f, 1.0f), dtype);
    in.state = random_values(st, seed + 5, -0.5f, 0.5f);
    return in;
  }

  Result<GatedDeltaOutput> run() const {
    return gated_delta_step(make(q, {n.b, n.t, n.hk, n.dk}, dtype), make(k, {n.b, n.t, n.hk, n.dk}, dtype),
                            make(v, {n.b, n.t, n.hv, n.dv}, dtype), make(g, {n.b, n.t, n.hv}),
                            make(beta, {n.b, n.t, n.hv}, dtype), make(state, {n.b, n.hv, n.dv, n.dk}), kCpu);
  }
};

// The recurrence written out: y [B, T, Hv, Dv] then the state [B, Hv, Dv, Dk].
std::pair<std::vector<float>, std::vector<float>> reference(const Inputs& in) {
  const Sizes n = in.n;
  std::vector<float> y(size_t(n.b) * n.t * n.hv * n.dv), s = in.state;
  for (int b = 0; b < n.b; ++b)
    for (int h = 0; h < n.hv; ++h) {
      // Several value heads can share one key head: with hv = 4 and hk = 2, heads 0 and 1 read key
      // head 0, heads 2 and 3 read key head 1.
      const int kh = h / (n.hv / n.hk);
      for (int t = 0; t < n.t; ++t) {
        const size_t bt = size_t(b) * n.t + t;
        const float* q = &in.q[(bt * n.hk + kh) * n.dk];
        const float* k = &in.k[(bt * n.hk + kh) * n.dk];
        const float g = in.g[bt * n.hv + h], beta = in.beta[bt * n.hv + h];
        for (int d = 0; d < n.dv; ++d) {
          float* row = &s[((size_t(b) * n.hv + h) * n.dv + d) * n.dk];
          double u = 0;
          // The decay is written into the row before the product with k, so u is read from the
          // decayed state. With dk = 1, row 0.5, g 0.5 and k 1, the row and u become 0.25; v = 1
          // and beta = 0.5 then give delta 0.375.
          for (int i = 0; i < n.dk; ++i) u += double(row[i] *= g) * k[i];
          const double delta = (in.v[(bt * n.hv + h) * n.dv + d] - u) * beta;
          double out = 0;
          // The row is updated before q reads it, so a token's y includes its own write: in the
          // same example the row becomes 0.625, and q = 1 gives y = 0.625.
          for (int i = 0; i < n.dk; ++i) out += double(row[i] += float(k[i] * delta)) * q[i];
          y[(bt * n.hv + h) * n.dv + d] = float(out);
        }
      }
    }
  return {y, s};
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_TRUE(testkit::all_close(got, want, {.absolute = tol, .relative = tol}));
}

TEST(GatedDeltaStep, RefusesBadShapesAndTypesWithTheirTexts) {
  // q, v, g and s form a valid launch with B=1, T=1, Hk=2, Hv=4, Dk=32, Dv=8; q also serves as k,
  // and g as beta. The cases below swap in what each refusal needs.
  const Array q = make(std::vector<float>(64, 0.f), {1, 1, 2, 32});
  const Array v = make(std::vector<float>(32, 0.f), {1, 1, 4, 8});
  const Array g = make(std::vector<float>(4, 1.f), {1, 1, 4});
  const Array s = make(std::vector<float>(4 * 8 * 32, 0.f), {1, 4, 8, 32});
  const Array q3 = make(std::vector<float>(64, 0.f), {1, 2, 32});
  const Array q100 = make(std::vector<float>(200, 0.f), {1, 1, 2, 100});
  // The state follows Dk = 100, so the multiple-of-32 check is the one that answers. v3, g3 and s3
  // do the same for Hv = 3.
  const Array s100 = make(std::vector<float>(4 * 8 * 100, 0.f), {1, 4, 8, 100});
  const Array v3 = make(std::vector<float>(24, 0.f), {1, 1, 3, 8});
  const Array g3 = make(std::vector<float>(3, 1.f), {1, 1, 3});
  const Array s3 = make(std::vector<float>(3 * 8 * 32, 0.f), {1, 3, 8, 32});
  const Array gb = make(std::vector<float>(4, 1.f), {1, 1, 4}, Dtype::Bf16);
  const Array sb = make(std::vector<float>(4 * 8 * 32, 0.f), {1, 4, 8, 32}, Dtype::Bf16);
  const Array qb = make(std::vector<float>(64, 0.f), {1, 1, 2, 32}, Dtype::Bf16);
  // Same element count as q, 64, so only a comparison of the shapes can tell them apart. s_other
  // is built the same way, with Dv and Dk swapped.
  const Array k_other = make(std::vector<float>(64, 0.f), {1, 1, 1, 64});
  const Array v_other = make(std::vector<float>(64, 0.f), {1, 2, 4, 8});
  const Array g_other = make(std::vector<float>(8, 1.f), {1, 2, 4});
  const Array s_other = make(std::vector<float>(4 * 8 * 32, 0.f), {1, 4, 32, 8});
  struct Case {
    const Array *q, *k, *v, *g, *beta, *s;
    const char* text;
  };
  const Case cases[] = {
      {&q3, &q, &v, &g, &g, &s, "q/k/v must be 4-D, got q=[1, 2, 32] k=[1, 1, 2, 32] v=[1, 1, 4, 8]"},
      {&q, &q, &v, &v, &g, &s, "g/beta must be 3-D [B,T,Hv], got g=[1, 1, 4, 8] beta=[1, 1, 4]"},
      {&q, &q, &v, &g, &g, &g, "state_in must be 4-D [B,Hv,Dv,Dk], got [1, 1, 4]"},
      {&q, &k_other, &v, &g, &g, &s, "k shape [1, 1, 1, 64] must match q shape [1, 1, 2, 32]"},
      {&q, &q, &v_other, &g, &g, &s, "v[0..2] [1, 2] must match q[0..2] [1, 1]"},
      {&q, &q, &v, &g_other, &g, &s, "g shape [1, 2, 4] must be [B=1,T=1,Hv=4]"},
      {&q, &q, &v, &g, &g_other, &s, "beta shape [1, 2, 4] must be [B=1,T=1,Hv=4]"},
      {&q, &q, &v, &g, &g, &s_other, "state_in shape [1, 4, 32, 8] must be [B=1,Hv=4,Dv=8,Dk=32]"},
      {&q100, &q100, &v, &g, &g, &s100, "Dk=100 must be a multiple of 32"},
      {&q, &q, &v3, &g3, &g3, &s3, "Hv=3 must be a multiple of Hk=2"},
      {&qb, &q, &v, &g, &g, &s, "q/k/v/beta dtype must match (got q=Bf16 k=F32 v=F32 beta=F32)"},
      {&q, &q, &v, &gb, &g, &s, "g must be f32, got Bf16"},
      {&q, &q, &v, &g, &g, &sb, "state_in must be f32 (only currently used dtype), got Bf16"},
  };
  for (const Case& c : cases) {
    auto r = gated_delta_step(*c.q, *c.k, *c.v, *c.g, *c.beta, *c.s, kCpu);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Quant);
    // The text starts with gated_delta_step_gpu although this call asks for the CPU device.
    EXPECT_EQ(r.error().text(), std::string("gated_delta_step_gpu: ") + c.text);
  }
  // Dk = 96 is a multiple of 32 and runs.
  const Array q96 = make(std::vector<float>(192, 0.f), {1, 1, 2, 96});
  const Array s96 = make(std::vector<float>(4 * 8 * 96, 0.f), {1, 4, 8, 96});
  EXPECT_TRUE(gated_delta_step(q96, q96, v, g, g, s96, kCpu).ok());
}

// With g = 1 and beta = 0 the state passes through and y reads it with q; with g = 0 every
// step clears it, so the last step alone decides the final state.
TEST(GatedDeltaStep, LimitingDecaysAndStepSizes) {
  const Sizes n{1, 3, 1, 2, 32, 5};
  Inputs pass = Inputs::random(n, Dtype::F32, 7);
  std::fill(pass.g.begin(), pass.g.end(), 1.0f);
  std::fill(pass.beta.begin(), pass.beta.end(), 0.0f);
  auto out = pass.run();
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Exact equality holds because multiplying by 1 and adding k times 0 leave a finite float's
  // value as it was.
  EXPECT_EQ(floats_of(out->state), pass.state);
  const auto y = floats_of(out->y);
  for (int t = 0; t < n.t; ++t)
    for (int h = 0; h < n.hv; ++h)
      for (int d = 0; d < n.dv; ++d) {
        double want = 0;
        // There is one key head, so both value heads read the same q, indexed by token alone.
        for (int i = 0; i < n.dk; ++i) want += double(pass.state[(h * n.dv + d) * n.dk + i]) * pass.q[t * n.dk + i];
        EXPECT_NEAR(y[(t * n.hv + h) * n.dv + d], want, 1e-5);
      }

  Inputs clear = Inputs::random(n, Dtype::F32, 11);
  std::fill(clear.g.begin(), clear.g.end(), 0.0f);
  out = clear.run();
  ASSERT_TRUE(out.ok());
  const auto s = floats_of(out->state);
  const int last = n.t - 1;
  for (int h = 0; h < n.hv; ++h)
    for (int d = 0; d < n.dv; ++d)
      for (int i = 0; i < n.dk; ++i) {
        // With the row cleared u is 0, so delta is v * beta and the row becomes k * v * beta.
        // Token 2, the last of three, wipes what tokens 0 and 1 left.
        const float want =
            clear.k[last * n.dk + i] * (clear.v[(last * n.hv + h) * n.dv + d] * clear.beta[last * n.hv + h]);
        EXPECT_NEAR(s[(h * n.dv + d) * n.dk + i], want, 1e-6);
      }
}

TEST(GatedDeltaStep, NoTokensKeepsTheState) {
  // T = 0 makes q, k, v, g and beta empty; only the state has data, 2*2*4*32 = 512 values.
  Inputs none = Inputs::random({2, 0, 1, 2, 32, 4}, Dtype::Bf16, 3);
  auto out = none.run();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->y.shape(), (std::vector<int32_t>{2, 0, 2, 4}));
  EXPECT_EQ(out->y.dtype(), Dtype::Bf16);
  EXPECT_EQ(floats_of(out->state), none.state);
}

// Random inputs against the loop, in f32 and in bf16 (y comes back bf16, the state f32): two
// sequences, value heads sharing key heads, and a value size that leaves a partial block of
// rows.
TEST(GatedDeltaStep, MatchesTheRecurrenceWrittenOut) {
  for (Dtype dtype : {Dtype::F32, Dtype::Bf16}) {
    const Inputs in = Inputs::random({2, 21, 2, 4, 64, 20}, dtype, 17);
    auto out = in.run();
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->y.dtype(), dtype);
    EXPECT_EQ(out->state.dtype(), Dtype::F32);
    EXPECT_EQ(out->state.shape(), (std::vector<int32_t>{2, 4, 20, 64}));
    const auto [y, s] = reference(in);
    // bf16 keeps 8 significant bits, so rounding y alone can cost a relative 2^-8, about 3.9e-3.
    // The f32 state is held to 1e-5 in both runs.
    expect_near(floats_of(out->y), y, dtype == Dtype::Bf16 ? 8e-3f : 1e-5f);
    expect_near(floats_of(out->state), s, 1e-5f);
  }
}

// A chunk of T tokens in one call leaves exactly what T calls of one token each leave.
TEST(GatedDeltaStep, OneCallEqualsStepByStep) {
  const Sizes n{1, 6, 1, 2, 32, 18};
  const Inputs all = Inputs::random(n, Dtype::Bf16, 23);
  auto whole = all.run();
  ASSERT_TRUE(whole.ok());
  std::vector<float> state = all.state, ys;
  for (int t = 0; t < n.t; ++t) {
    Inputs one;
    one.n = {1, 1, 1, 2, 32, 18};
    one.dtype = Dtype::Bf16;
    // Slicing by token works because B = 1 leaves T as the outermost dimension. For v, per is 2*18
    // = 36, so token 2 takes values 72 to 107.
    auto cut = [&](const std::vector<float>& v, size_t per) {
      return std::vector<float>(v.begin() + t * per, v.begin() + (t + 1) * per);
    };
    one.q = cut(all.q, n.hk * n.dk);
    one.k = cut(all.k, n.hk * n.dk);
    one.v = cut(all.v, n.hv * n.dv);
    one.g = cut(all.g, n.hv);
    one.beta = cut(all.beta, n.hv);
    // Each call starts from the state the previous one returned; it is f32, so the trip through
    // host memory loses nothing.
    one.state = state;
    auto step = one.run();
    ASSERT_TRUE(step.ok());
    state = floats_of(step->state);
    const auto y = floats_of(step->y);
    ys.insert(ys.end(), y.begin(), y.end());
  }
  EXPECT_EQ(floats_of(whole->y), ys);
  EXPECT_EQ(floats_of(whole->state), state);
}

}  // namespace
