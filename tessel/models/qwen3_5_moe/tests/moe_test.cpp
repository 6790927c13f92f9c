// The expert block: the grouped (from 64 token-expert pairs) and the per-token paths agree, with
// dense and quantized banks, normalised routing weights or not, and every token gets the gated
// shared expert; all against the host loops.

#include <cmath>

#include <gtest/gtest.h>

#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

#include "reference_forward.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_5_moe;
using logit_checks::host_floats;

constexpr auto kCpu = mlx::Device::Cpu;
constexpr int32_t kHidden = 64;

mlx::Array rows_array(const std::vector<float>& v, int32_t tokens, mlx::Dtype dtype) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
  auto a = mlx::Array::from_bytes(bytes, {1, tokens, kHidden}, mlx::Dtype::F32).value();
  return dtype == mlx::Dtype::F32 ? std::move(a) : a.astype(dtype, kCpu).value();
}

std::vector<float> run(const SparseMoeBlock& moe, const std::vector<float>& x, int32_t tokens,
                       mlx::Dtype dtype = mlx::Dtype::F32) {
  auto out = moe.forward(rows_array(std::vector<float>(x.begin(), x.begin() + tokens * kHidden), tokens, dtype), kCpu);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return out.ok() ? host_floats(*out) : std::vector<float>();
}

TEST(Qwen3_5MoeExperts, GroupedAndPerTokenPathsMatchTheLoops) {
  struct Case {
    const char* name;
    std::optional<testkit::AffineSettings> quant;
    bool norm_topk_prob;
    float tol;
  };
  const Case cases[] = {
      {"dense", std::nullopt, true, 1e-4f},
      {"dense raw weights", std::nullopt, false, 1e-4f},
      // The loader keeps scales and biases in bf16, the folder's values come from f32 ones.
      {"affine 4-bit", testkit::AffineSettings{4, 32}, true, 1e-2f},
      {"mxfp4", testkit::AffineSettings{4, 32, "mxfp4"}, false, 1e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    testkit::ModelFolderRecipe r;
    r.family = testkit::ModelFamily::Qwen3_5Moe;
    r.shape.num_layers = 1;
    r.dtype = testkit::WeightDtype::F32;
    r.quant = c.quant;
    r.qwen3_5.num_experts = 8;
    r.qwen3_5.norm_topk_prob = c.norm_topk_prob;
    const auto folder = testkit::write_model_folder(tmp.path() / "moe", r);
    auto model = load_from_path(folder.dir);
    ASSERT_TRUE(model.ok()) << model.error().display();
    const auto& moe = std::get<SparseMoeBlock>(model->layers[0].mlp);
    EXPECT_EQ(moe.top_k, 2);
    EXPECT_EQ(moe.norm_topk_prob, c.norm_topk_prob);

    std::vector<float> x(32 * kHidden);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7f * float(i) + 0.3f);
    const auto grouped = run(moe, x, 32);    // 64 pairs, grouped by expert
    const auto per_token = run(moe, x, 31);  // 62 pairs
    const auto decode = run(moe, x, 3);      // 6 pairs, a decode step's few products in one job
    ASSERT_EQ(grouped.size(), 32u * kHidden);
    logit_checks::expect_close(std::vector<float>(grouped.begin(), grouped.begin() + 31 * kHidden), per_token, 1e-5f);
    logit_checks::expect_close(std::vector<float>(grouped.begin(), grouped.begin() + 3 * kHidden), decode, 1e-5f);
    // 16-bit activations, as a model in bf16 runs: the few products take the integer kernels.
    const auto grouped16 = run(moe, x, 32, mlx::Dtype::Bf16), decode16 = run(moe, x, 3, mlx::Dtype::Bf16);
    logit_checks::expect_close(std::vector<float>(grouped16.begin(), grouped16.begin() + 3 * kHidden), decode16,
                               2e-2f);

    const qwen3_5_reference::Folder w{folder};
    for (int t : {0, 17, 31}) {
      const auto want = qwen3_5_reference::mlp(
          w, "language_model.model.layers.0.mlp",
          qwen3_5_reference::Vec(x.begin() + t * kHidden, x.begin() + (t + 1) * kHidden));
      logit_checks::expect_close(std::vector<float>(grouped.begin() + t * kHidden, grouped.begin() + (t + 1) * kHidden),
                                 std::vector<float>(want.begin(), want.end()), c.tol);
    }
  }
}

// The shared expert's contribution is there for every token: with the routed banks' output
// projection zeroed the block is exactly the gated shared expert.
TEST(Qwen3_5MoeExperts, SharedExpertServesEveryToken) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 1;
  r.dtype = testkit::WeightDtype::F32;
  const auto folder = testkit::write_model_folder(tmp.path() / "moe", r);
  auto model = load_from_path(folder.dir);
  ASSERT_TRUE(model.ok());
  auto& moe = std::get<SparseMoeBlock>(model->layers[0].mlp);
  const auto& down = std::get<Linear::Dense>(moe.switch_mlp.down.kind).weight;
  moe.switch_mlp.down = Linear::dense(mlx::ops::arith::zeros(down.shape(), mlx::Dtype::F32, kCpu).value());
  std::vector<float> x(3 * kHidden);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.3f * float(i));
  const auto got = run(moe, x, 3);
  const qwen3_5_reference::Folder w{folder};
  const std::string m = "language_model.model.layers.0.mlp";
  for (int t = 0; t < 3; ++t) {
    const qwen3_5_reference::Vec xt(x.begin() + t * kHidden, x.begin() + (t + 1) * kHidden);
    const auto shared = qwen3_5_reference::swiglu(w, m + ".shared_expert", xt);
    const double gate = qwen3_5_reference::sigmoid(reference::matvec(w(m + ".shared_expert_gate.weight"), xt)[0]);
    for (int j = 0; j < kHidden; ++j) EXPECT_NEAR(got[t * kHidden + j], gate * shared[j], 1e-5) << t << "," << j;
  }
}

}  // namespace
