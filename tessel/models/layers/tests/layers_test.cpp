// Each layer against a direct host computation on the random weights of a test model folder.

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tessel/mlx/ops.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/mlp.h"
#include "tessel/models/layers/rms_norm.h"
#include "tessel/models/load_util/load_util.h"
#include "testkit/all_close.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::layers;
using mlx::Array;
using mlx::Device;
using mlx::Dtype;

// Checks the Linear, Mlp, Embedding and RmsNorm layers, mostly against results computed on the
// host in plain loops. Model writes a test folder from a recipe, opens it again through the loader
// and hands out both sides of a comparison: arrays for the layers through weights, and floats for
// the host through values(). matmul_t supplies the expected products, compared within a tolerance.
// The stacking tests compare layers with each other instead and demand equal floats. Stacking
// rewrites its arguments, so those tests keep clones, or a second unstacked Mlp, as the baseline.
std::vector<float> floats_of(const Array& a) {
  auto bytes = a.astype(Dtype::F32, Device::Cpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Array f32_array(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
  return Array::from_bytes(bytes, shape, Dtype::F32).value();
}

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// x [rows, in] times w[out, in] transposed.
std::vector<float> matmul_t(const std::vector<float>& x, const std::vector<float>& w, size_t rows, size_t in,
                            size_t out) {
  // w is stored one output per row, the layout of the layers' weights, so output o reads the
  // values from o * in on. With in = 64, output 2 reads w[128] to w[191].
  std::vector<float> y(rows * out);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < out; ++o) {
      // Summing in double keeps the host's own rounding error far below the tolerances of the
      // tests.
      double acc = 0;
      for (size_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = static_cast<float>(acc);
    }
  }
  return y;
}

// ASSERT_TRUE returns only from this helper, so the calling test goes on after a mismatch; the
// what text tells which comparison failed.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_TRUE(testkit::all_close(got, want, {.absolute = tol, .relative = tol})) << what;
}

// A written folder, opened, with its weight facade.
struct Model {
  // Members are destroyed in reverse order, so weights goes first and dir last, after everything
  // that was opened from it.
  testkit::TempDir dir;
  testkit::ModelFolder folder;
  loader::ShardIndex index;
  loader::ShardSet set;
  std::unique_ptr<Weights> weights;

  // The order is fixed: the folder has to be on disk before its index is loaded, the index is
  // needed to open the shards, and the facade takes both. It receives the address of the index
  // member, so a Model should be built where it is used and not moved.
  explicit Model(testkit::ModelFolderRecipe recipe) {
    folder = testkit::write_model_folder(dir.path(), recipe);
    index = loader::load_shard_index(dir.path()).value();
    set = loader::ShardSet::open(dir.path(), index).value();
    weights = std::make_unique<Weights>(set, &index);
  }

  // The name must be one the folder has, as the found entry is dereferenced at once. The returned
  // reference points into folder and is good only while the Model lives.
  const std::vector<float>& values(const std::string& name) const { return folder.find(name)->values; }

  // The linear layer of a projection stem as a family loader would build it.
  Linear linear(const std::string& stem) {
    // A .scales sibling is what marks a projection as quantized; without one the weight is taken
    // as dense.
    if (!weights->has(stem + ".scales").value()) return Linear::dense(weights->array(stem + ".weight").value());
    QuantizedMatrix m;
    m.weight = weights->array(stem + ".weight").value();
    m.scales = weights->array(stem + ".scales").value();
    if (weights->has(stem + ".biases").value()) m.biases = weights->array(stem + ".biases").value();
    // Group size and bits come from the config because the packed shape alone is ambiguous: a row
    // of 8 words can be 64 inputs at 4 bits or 32 inputs at 8 bits.
    m.group_size = static_cast<int32_t>(folder.config["quantization"]["group_size"].get<int>());
    m.bits = static_cast<int32_t>(folder.config["quantization"]["bits"].get<int>());
    return Linear::quantized(std::move(m));
  }
};

testkit::ModelFolderRecipe recipe_of(testkit::WeightDtype dtype, bool quantized) {
  testkit::ModelFolderRecipe recipe;
  recipe.dtype = dtype;
  recipe.shards = 2;
  if (quantized) recipe.quant = testkit::AffineSettings{4, 32};
  return recipe;
}

// Stems without a suffix: Model::linear() adds .weight, .scales or .biases, and the tests add
// .weight to look up host values. gate and up map 64 inputs to 128 outputs, down maps 128 back to
// 64.
constexpr const char* kGate = "model.layers.0.mlp.gate_proj";
constexpr const char* kUp = "model.layers.0.mlp.up_proj";
constexpr const char* kDown = "model.layers.0.mlp.down_proj";

TEST(Linear, DenseMatchesHostProduct) {
  for (auto dtype : {testkit::WeightDtype::F32, testkit::WeightDtype::BF16, testkit::WeightDtype::F16}) {
    Model m(recipe_of(dtype, false));
    const auto& s = m.folder;
    const size_t in = 64, out = 128;
    ASSERT_EQ(s.find(std::string(kGate) + ".weight")->shape, (std::vector<uint64_t>{out, in}));
    Linear gate = m.linear(kGate);
    EXPECT_FALSE(gate.is_quantized());
    auto x = random_values(2 * 3 * in, 7);
    auto y = gate.forward(f32_array(x, {2, 3, int32_t(in)}), Device::Cpu);
    ASSERT_TRUE(y.ok()) << y.error().text();
    EXPECT_EQ(y->shape(), (std::vector<int32_t>{2, 3, int32_t(out)}));
    expect_close(floats_of(*y), matmul_t(x, m.values(std::string(kGate) + ".weight"), 6, in, out), 1e-4f, "dense");

    auto clone = gate.try_clone();
    ASSERT_TRUE(clone.ok());
    // The clone gets the same values flattened to {6, 64} and runs on the GPU device. Equality is
    // exact, so neither the leading shape, the cloning nor the device may change a value.
    auto y2 = clone->forward(f32_array(x, {6, int32_t(in)}), Device::Gpu);
    ASSERT_TRUE(y2.ok());
    EXPECT_EQ(floats_of(*y2), floats_of(*y));
  }
}

TEST(Linear, QuantizedMatchesHostProductOfDequantizedWeights) {
  const testkit::AffineSettings settings[] = {{4, 32}, {8, 64}, {3, 32}, {2, 64}};
  for (const auto& setting : settings) {
    testkit::ModelFolderRecipe recipe = recipe_of(testkit::WeightDtype::BF16, true);
    recipe.quant = setting;
    Model m(recipe);
    Linear gate = m.linear(kGate);
    ASSERT_TRUE(gate.is_quantized());
    const auto& q = std::get<QuantizedMatrix>(gate.kind);
    // 64 inputs make 2 groups of 32 or 1 group of 64, and each group has one scale per output row.
    const int32_t bits = static_cast<int32_t>(setting.bits), groups = 64 / static_cast<int32_t>(setting.group_size);
    // Codes are packed into 32-bit words: at 3 bits, 64 inputs take 64 * 3 / 32 = 6 words, at 8
    // bits they take 16.
    EXPECT_EQ(q.weight.shape(), (std::vector<int32_t>{128, 64 * bits / 32}));
    EXPECT_EQ(q.scales.shape(), (std::vector<int32_t>{128, groups}));
    ASSERT_TRUE(q.biases.has_value());

    // One row (the decode product) and several (prefill) take different kernels.
    for (int32_t rows : {1, 5}) {
      auto x = random_values(static_cast<size_t>(rows) * 64, 11);
      auto y = gate.forward(f32_array(x, {rows, 64}), Device::Cpu);
      ASSERT_TRUE(y.ok()) << y.error().text();
      EXPECT_EQ(y->shape(), (std::vector<int32_t>{rows, 128}));
      // In a quantized folder values() holds the dequantized weights, so the loss from
      // quantization is on both sides and the tolerance only has to cover the arithmetic.
      expect_close(floats_of(*y), matmul_t(x, m.values(std::string(kGate) + ".weight"), rows, 64, 128), 2e-2f,
                   "quantized");

      auto clone = gate.try_clone();
      ASSERT_TRUE(clone.ok());
      EXPECT_TRUE(clone->is_quantized());
      EXPECT_EQ(floats_of(clone->forward(f32_array(x, {rows, 64}), Device::Cpu).value()), floats_of(*y));
    }
  }
}

// v times the logistic function of v: silu(1) = 1 / (1 + 0.3679), about 0.731, and negative inputs
// give small negative values.
float silu(float v) { return v / (1.0f + std::exp(-v)); }
// The tanh approximation of GELU, close to v for large positive v and to 0 for large negative v;
// gelu_tanh(1) is about 0.841.
float gelu_tanh(float v) { return 0.5f * v * (1.0f + std::tanh(v * (0.7978846f + 0.0356774f * v * v))); }

TEST(Mlp, GatedProductWithEitherActivation) {
  for (bool quantized : {false, true}) {
    Model m(recipe_of(testkit::WeightDtype::F32, quantized));
    auto x = random_values(3 * 64, 5);
    auto gate = matmul_t(x, m.values(std::string(kGate) + ".weight"), 3, 64, 128);
    auto up = matmul_t(x, m.values(std::string(kUp) + ".weight"), 3, 64, 128);
    for (auto activation : {MlpActivation::Silu, MlpActivation::GeluTanh}) {
      Mlp mlp{m.linear(kGate), m.linear(kUp), m.linear(kDown), activation};
      std::vector<float> h(gate.size());
      for (size_t i = 0; i < h.size(); ++i) {
        // Only the gate goes through the activation; up enters the product as it is. A gate output
        // of 0 therefore gives 0 whatever up holds.
        h[i] = (activation == MlpActivation::Silu ? silu(gate[i]) : gelu_tanh(gate[i])) * up[i];
      }
      auto want = matmul_t(h, m.values(std::string(kDown) + ".weight"), 3, 128, 64);
      auto y = mlp.forward(f32_array(x, {1, 3, 64}), Device::Cpu);
      ASSERT_TRUE(y.ok()) << y.error().text();
      EXPECT_EQ(y->shape(), (std::vector<int32_t>{1, 3, 64}));
      expect_close(floats_of(*y), want, quantized ? 3e-2f : 1e-4f, "mlp");
    }
  }
}

// Stacking gate and up into one product changes no output: each row of the stacked weight
// gives exactly what its own product gave, for one row (decode, where a quantized product's job
// writes the activation) and several (prefill), with either activation.
TEST(Mlp, StackedGateUpGivesTheSameOutputs) {
  for (auto [quantized, activation] : {std::pair{false, MlpActivation::Silu}, std::pair{true, MlpActivation::Silu},
                                       std::pair{false, MlpActivation::GeluTanh},
                                       std::pair{true, MlpActivation::GeluTanh}}) {
    SCOPED_TRACE(std::string(quantized ? "quantized" : "dense") +
                 (activation == MlpActivation::Silu ? " silu" : " gelu_tanh"));
    Model m(recipe_of(testkit::WeightDtype::BF16, quantized));
    // Both Mlps are built from the same tensors, and plain is left unstacked so that it can serve
    // as the baseline.
    Mlp plain{m.linear(kGate), m.linear(kUp), m.linear(kDown), activation};
    Mlp stacked{m.linear(kGate), m.linear(kUp), m.linear(kDown), activation};
    ASSERT_TRUE(stack_gate_up(stacked).ok());
    ASSERT_TRUE(stacked.gate_up.has_value());
    // Stacking must keep the kind of its parts: dense layers give a dense product, quantized
    // layers a quantized one.
    EXPECT_EQ(stacked.gate_up->is_quantized(), quantized);
    for (int32_t rows : {1, 5}) {
      Array x = f32_array(random_values(static_cast<size_t>(rows) * 64, 9), {1, rows, 64}).astype(Dtype::Bf16, Device::Cpu).value();
      auto want = plain.gate_and_up(x, Device::Cpu);
      auto got = stacked.gate_and_up(x, Device::Cpu);
      ASSERT_TRUE(want.ok() && got.ok());
      EXPECT_EQ(floats_of(got->first), floats_of(want->first)) << "gate, rows " << rows;
      EXPECT_EQ(floats_of(got->second), floats_of(want->second)) << "up, rows " << rows;
      EXPECT_EQ(floats_of(stacked.forward(x, Device::Cpu).value()), floats_of(plain.forward(x, Device::Cpu).value()));
      // The gate and up layers left in place are views of the stacked weight and still work alone.
      EXPECT_EQ(floats_of(stacked.up.forward(x, Device::Cpu).value()), floats_of(want->second));
    }
  }
}

// Three dense projections of one input stack into one product whose column ranges are their
// outputs; parts that cannot share a product are left as they were.
TEST(Linear, StackDenseRows) {
  auto dense = [](int32_t out, int32_t in, Dtype dtype, uint32_t seed) {
    return Linear::dense(f32_array(random_values(static_cast<size_t>(out * in), seed), {out, in}).astype(dtype, Device::Cpu).value());
  };
  Linear q = dense(8, 16, Dtype::Bf16, 1), k = dense(4, 16, Dtype::Bf16, 2), v = dense(4, 16, Dtype::Bf16, 3);
  // Clones are taken before stacking, because the call receives pointers to q, k and v and leaves
  // them as views of the stacked rows.
  const Linear q0 = q.try_clone().value(), k0 = k.try_clone().value(), v0 = v.try_clone().value();
  auto stacked = stack_dense_rows({&q, &k, &v});
  ASSERT_TRUE(stacked.ok() && stacked->has_value());
  Array x = f32_array(random_values(16, 4), {1, 1, 16}).astype(Dtype::Bf16, Device::Cpu).value();
  const auto all = floats_of((*stacked)->forward(x, Device::Cpu).value());
  ASSERT_EQ(all.size(), 16u);
  // The running first column of a part: 0 for q0, 8 for k0, 12 for v0, ending at 16. Plain slices
  // are enough because x has a single row.
  size_t at = 0;
  for (const auto* part : {&q0, &k0, &v0}) {
    const auto want = floats_of(part->forward(x, Device::Cpu).value());
    EXPECT_EQ(std::vector<float>(all.begin() + at, all.begin() + at + want.size()), want);
    at += want.size();
  }
  EXPECT_EQ(floats_of(k.forward(x, Device::Cpu).value()), floats_of(k0.forward(x, Device::Cpu).value()));

  struct Refused {
    const char* name;
    Linear other;
  };
  // Each case breaks one condition against a, which is bf16 with 16 inputs. A different number of
  // outputs is allowed, as the stack of 8, 4 and 4 above shows.
  Refused refused[] = {{"other element type", dense(4, 16, Dtype::F16, 5)},
                       {"other input width", dense(4, 8, Dtype::Bf16, 6)}};
  for (auto& r : refused) {
    Linear a = dense(8, 16, Dtype::Bf16, 7);
    auto none = stack_dense_rows({&a, &r.other});
    // A refusal is a success with an empty optional, not an error, so a caller can go on with the
    // separate layers.
    ASSERT_TRUE(none.ok()) << r.name;
    EXPECT_FALSE(none->has_value()) << r.name;
    EXPECT_EQ(std::get<Linear::Dense>(a.kind).weight.shape(), (std::vector<int32_t>{8, 16})) << r.name;
  }
}

// A quantized projection [out, in] of random weights in w_type, quantized with the given group
// size and bits; without biases when `biases` is false.
Linear quantized_linear(int32_t out, int32_t in, Dtype w_type, int32_t group, int32_t bits, bool biases, uint32_t seed) {
  // The cast comes before quantizing, so the scales take their element type from w_type; the F16
  // refusal case relies on this.
  Array w = f32_array(random_values(static_cast<size_t>(out * in), seed), {out, in}).astype(w_type, Device::Cpu).value();
  auto packed = mlx::ops::matmul::quantize(w, group, bits, Device::Cpu).value();
  QuantizedMatrix m;
  m.group_size = group;
  m.bits = bits;
  m.weight = std::move(packed.codes);
  m.scales = std::move(packed.scales);
  if (biases) m.biases = std::move(*packed.biases);
  return Linear::quantized(std::move(m));
}

// Quantized projections of one input stack the same way: the stacked product's column ranges are
// the parts' outputs, for a decode row and for a prefill's rows, and each part left in place is a
// view of the stacked rows; parts that cannot share a product are left as they were.
TEST(Linear, StackQuantizedRows) {
  {
    // The three parts share input width, type, group size and bits; their 128 + 64 + 64 outputs
    // make rows of 256.
    Linear q = quantized_linear(128, 64, Dtype::Bf16, 64, 4, true, 1);
    Linear k = quantized_linear(64, 64, Dtype::Bf16, 64, 4, true, 2);
    Linear v = quantized_linear(64, 64, Dtype::Bf16, 64, 4, true, 3);
    const Linear q0 = q.try_clone().value(), k0 = k.try_clone().value(), v0 = v.try_clone().value();
    auto stacked = stack_quantized_rows({&q, &k, &v});
    ASSERT_TRUE(stacked.ok() && stacked->has_value());
    ASSERT_TRUE((*stacked)->is_quantized());
    for (int32_t rows : {1, 20}) {
      SCOPED_TRACE("rows " + std::to_string(rows));
      Array x = f32_array(random_values(static_cast<size_t>(rows) * 64, 4), {1, rows, 64})
                    .astype(Dtype::Bf16, Device::Cpu)
                    .value();
      auto y = (*stacked)->forward(x, Device::Cpu);
      ASSERT_TRUE(y.ok()) << y.error().debug();
      const auto all = floats_of(*y);
      ASSERT_EQ(all.size(), static_cast<size_t>(rows) * 256);
      int32_t col = 0;
      for (auto [part, view] : {std::pair{&q0, &q}, std::pair{&k0, &k}, std::pair{&v0, &v}}) {
        const auto want = floats_of(part->forward(x, Device::Cpu).value());
        const size_t n = want.size() / static_cast<size_t>(rows);
        for (int32_t r = 0; r < rows; ++r) {
          // The parts lie side by side inside each row of 256, so one part's values are not
          // contiguous over several rows. For k, at column 128, row 2 starts at 2 * 256 + 128 =
          // 640, while in want it starts at 2 * 64 = 128.
          const auto* row = all.data() + static_cast<size_t>(r) * 256 + static_cast<size_t>(col);
          ASSERT_EQ(std::vector<float>(row, row + n),
                    std::vector<float>(want.begin() + r * n, want.begin() + (r + 1) * n))
              << "column " << col << ", row " << r;
        }
        EXPECT_EQ(floats_of(view->forward(x, Device::Cpu).value()), want) << "view at column " << col;
        col += static_cast<int32_t>(n);
      }
    }
  }

  struct Refused {
    const char* name;
    Linear other;
  };
  // Each entry has a property that rules out a shared product with a. Some do not show in the
  // shape of the codes: group size 32 packs to the same 8 words per row as 64, and it is the
  // scales that differ, with 2 per row instead of 1.
  Refused refused[] = {{"other bits", quantized_linear(64, 64, Dtype::Bf16, 64, 8, true, 5)},
                       {"other group size", quantized_linear(64, 64, Dtype::Bf16, 32, 4, true, 6)},
                       {"no biases", quantized_linear(64, 64, Dtype::Bf16, 64, 4, false, 7)},
                       {"other scale type", quantized_linear(64, 64, Dtype::F16, 64, 4, true, 8)},
                       {"other input width", quantized_linear(64, 128, Dtype::Bf16, 64, 4, true, 9)},
                       {"dense", Linear::dense(f32_array(random_values(64 * 64, 10), {64, 64}))}};
  for (auto& r : refused) {
    Linear a = quantized_linear(128, 64, Dtype::Bf16, 64, 4, true, 11);
    auto none = stack_quantized_rows({&a, &r.other});
    ASSERT_TRUE(none.ok()) << r.name;
    EXPECT_FALSE(none->has_value()) << r.name;
    // 64 inputs at 4 bits are 64 * 4 / 32 = 8 words, and the row count is still the 128 of a
    // alone.
    EXPECT_EQ(std::get<QuantizedMatrix>(a.kind).weight.shape(), (std::vector<int32_t>{128, 8})) << r.name;
  }
}

Array ids_array(const std::vector<int32_t>& ids, const std::vector<int32_t>& shape) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4);
  return Array::from_bytes(bytes, shape, Dtype::I32).value();
}

TEST(Embedding, DenseRowsAndTiedHead) {
  Model m(recipe_of(testkit::WeightDtype::F16, false));
  bool asked = false;
  // The callback supplies quantization settings, which a dense table does not need, so it must not
  // be called here; asked records whether it was.
  auto emb = m.weights->embedding("model.embed_tokens", [&](bool) -> Result<QuantParams> {
    asked = true;
    return QuantParams{};
  });
  ASSERT_TRUE(emb.ok()) << emb.error().text();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(emb->is_quantized());
  const auto& table = m.values("model.embed_tokens.weight");  // [320, 64]
  // Covers the first and last of the 320 rows, a repeated id and an order that is not sorted.
  std::vector<int32_t> ids = {0, 319, 5, 5, 17, 100};
  auto rows = emb->forward(ids_array(ids, {2, 3}), Device::Cpu);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{2, 3, 64}));
  EXPECT_EQ(rows->dtype(), Dtype::F16);
  std::vector<float> want;
  // Row id is the slice from id * 64 to (id + 1) * 64; id 319 ends at 320 * 64 = 20480, the end of
  // the table.
  for (int32_t id : ids) want.insert(want.end(), table.begin() + id * 64, table.begin() + (id + 1) * 64);
  EXPECT_EQ(floats_of(*rows), want);

  auto h = random_values(2 * 64, 3);
  // The tied head uses the embedding table as the weight of a linear layer: 64 inputs and one
  // logit for each of the 320 ids.
  auto logits = emb->as_linear(f32_array(h, {2, 64}), Device::Gpu);
  ASSERT_TRUE(logits.ok()) << logits.error().text();
  EXPECT_EQ(logits->shape(), (std::vector<int32_t>{2, 320}));
  expect_close(floats_of(*logits), matmul_t(h, table, 2, 64, 320), 1e-3f, "tied head");
}

TEST(Embedding, QuantizedTableThroughTheResolver) {
  Model m(recipe_of(testkit::WeightDtype::F16, true));
  // Group size 32 and 4 bits match what recipe_of put into the folder; other values would misread
  // the packed codes.
  const QuantParams defaults{"", 32, 4};
  // Being optional, it tells a callback that was not called from one that was called with false.
  std::optional<bool> seen_biases;
  auto emb = m.weights->embedding("model.embed_tokens", [&](bool has_biases) {
    seen_biases = has_biases;
    return resolve_quant("model.embed_tokens", has_biases, defaults, {});
  });
  ASSERT_TRUE(emb.ok()) << emb.error().text();
  EXPECT_EQ(seen_biases, std::optional<bool>(true));
  ASSERT_TRUE(emb->is_quantized());
  const auto& q = std::get<QuantizedMatrix>(emb->kind);
  EXPECT_EQ(q.mode, QuantMode::Affine);
  EXPECT_EQ(q.group_size, 32);
  EXPECT_EQ(q.bits, 4);
  ASSERT_TRUE(q.biases.has_value());

  // A microscaling mode cannot go with biases: the resolver's refusal comes back as it is.
  auto refused = m.weights->embedding("model.embed_tokens", [&](bool has_biases) {
    return resolve_quant("model.embed_tokens", has_biases, QuantParams{"mxfp4", 32, 4}, {});
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "config quant mode 'mxfp4' for 'model.embed_tokens' contradicts the .biases sibling: affine biases "
            "cannot decode under mxfp4");

  const auto& table = m.values("model.embed_tokens.weight");  // dequantized values
  std::vector<int32_t> ids = {3, 0, 319};
  auto rows = emb->forward(ids_array(ids, {3}), Device::Cpu);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{3, 64}));
  // The folder was written as F16, but quantized rows come back as bf16, unlike the dense table
  // above, which keeps its type.
  EXPECT_EQ(rows->dtype(), Dtype::Bf16);
  std::vector<float> want;
  for (int32_t id : ids) want.insert(want.end(), table.begin() + id * 64, table.begin() + (id + 1) * 64);
  expect_close(floats_of(*rows), want, 1e-2f, "quantized rows");

  auto h = random_values(2 * 64, 9);
  auto logits = emb->as_linear(f32_array(h, {2, 64}), Device::Cpu);
  ASSERT_TRUE(logits.ok()) << logits.error().text();
  expect_close(floats_of(*logits), matmul_t(h, table, 2, 64, 320), 2e-2f, "quantized tied head");
}

TEST(Embedding, Int4RequantizedTableDecodesNearTheOriginal) {
  Model m(recipe_of(testkit::WeightDtype::F16, false));
  // Starts from a dense F16 table and quantizes it after loading. The same group size, 32, has to
  // be given to into_matrix so that the scales line up with the codes.
  auto table = quantize_embedding_int4(*m.weights, "model.embed_tokens", 32);
  ASSERT_TRUE(table.ok()) << table.error().text();
  Embedding emb = Embedding::quantized(std::move(*table).into_matrix(32));
  auto rows = emb.forward(ids_array({1, 2}, {2}), Device::Cpu);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  const auto& want = m.values("model.embed_tokens.weight");
  auto got = floats_of(*rows);
  // Values in [-1, 1) on a 16-level grid: within one step of 2/15 (bf16 output rounding aside).
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[64 + i], 0.15f) << i;
}

TEST(RmsNorm, WithAndWithoutWeight) {
  Model m(recipe_of(testkit::WeightDtype::F32, false));
  const std::string name = "model.layers.0.input_layernorm.weight";
  auto x = random_values(2 * 64, 13);
  for (bool weighted : {true, false}) {
    RmsNorm norm;
    norm.eps = 1e-5f;
    // An unset weight stands for a scale of 1, which is what the host formula uses in that case.
    if (weighted) norm.weight = m.weights->array(name).value();
    auto y = norm.forward(f32_array(x, {2, 64}), Device::Cpu);
    ASSERT_TRUE(y.ok()) << y.error().text();
    std::vector<float> want(x.size());
    for (size_t r = 0; r < 2; ++r) {
      double ss = 0;
      for (size_t i = 0; i < 64; ++i) ss += double(x[r * 64 + i]) * x[r * 64 + i];
      // eps is added inside the root, so a row of zeros gives 0 and not a division by zero. For a
      // row of twos the mean square is 4, inv is about 0.5 and each output is about 1 times its
      // weight.
      const float inv = 1.0f / std::sqrt(static_cast<float>(ss / 64) + norm.eps);
      for (size_t i = 0; i < 64; ++i) want[r * 64 + i] = x[r * 64 + i] * inv * (weighted ? m.values(name)[i] : 1.0f);
    }
    expect_close(floats_of(*y), want, 1e-4f, weighted ? "weighted" : "unit");
  }
}

// The residual form gives the sum and the norm of it that an add and the norm give, bit for
// bit: in one pass for operands of one shape and float type, through the two operations for a
// delta that broadcasts or an integer one.
TEST(RmsNorm, ResidualFormIsTheAddThenTheNorm) {
  struct Case {
    const char* name;
    std::vector<int32_t> delta_shape;
    Dtype h_type, delta_type;
  };
  const Case cases[] = {{"one shape bf16", {2, 64}, Dtype::Bf16, Dtype::Bf16},
                        {"one shape f32 + bf16", {2, 64}, Dtype::F32, Dtype::Bf16},
                        {"broadcast delta", {64}, Dtype::Bf16, Dtype::Bf16},
                        {"integer delta", {2, 64}, Dtype::F32, Dtype::I32}};
  Model m(recipe_of(testkit::WeightDtype::F32, false));
  RmsNorm norm;
  norm.eps = 1e-5f;
  norm.weight = m.weights->array("model.layers.0.input_layernorm.weight").value();
  for (const Case& c : cases) {
    // The product of the delta's shape: 128 for {2, 64}, but 64 for {64}, where the one row is
    // added to both rows of h.
    size_t n = 1;
    for (int32_t d : c.delta_shape) n *= size_t(d);
    Array h = f32_array(random_values(2 * 64, 14), {2, 64}).astype(c.h_type, Device::Cpu).value();
    Array delta = f32_array(random_values(n, 15), c.delta_shape).astype(c.delta_type, Device::Cpu).value();
    auto got = norm.forward_residual(h, delta, Device::Cpu);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    // The expected pair comes from the two separate operations: first is compared with this sum,
    // second with the norm of it.
    Array sum = mlx::ops::arith::add(h, delta, Device::Cpu).value();
    Array normed = norm.forward(sum, Device::Cpu).value();
    EXPECT_EQ(got->first.shape(), sum.shape()) << c.name;
    // Raw bytes are compared, not floats, so a difference between 0 and -0 or in element width
    // would also show.
    EXPECT_EQ(got->first.to_bytes().value(), sum.to_bytes().value()) << c.name;
    EXPECT_EQ(got->second.to_bytes().value(), normed.to_bytes().value()) << c.name;
  }
}

}  // namespace
