// Embedding-model figures for this machine, one line per case:
//   embed text: a 512-token prompt through a mid-size bf16 text tower (hidden 1024, 8 layers,
//   8 query and 2 key/value heads of 128, MLP 2816) with r = 32 task adapters, beside the same
//   tower without adapters and the same-shape Qwen2 decoder's uncached prefill (goal: text
//   embedding within 1.2x of the Qwen2 prefill, adapters costing at most 20%), and the time
//   of one task switch;
//   embed image: a 1920 x 1080 picture preprocessed (720 merged tokens) and embedded through a
//   vision tower of the default width (1280, 16 heads, MLP 3420, patch 14, merge 2, window 112;
//   4 blocks sharing one set of weights, the last with full attention) and the text tower above;
//   embed vision tower: the tower alone, its GFLOP/s (projections and dense attention) beside the
//   f32 matrix-product GFLOP/s of its own projection shapes (goal: ratio >= 0.5).
// Usage: embed_bench [repeats] [only]   (only: "text" or "image")

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/dense/model.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;
namespace ops = tessel::mlx::ops;
namespace jina = tessel::models::jina_v4;

// Times a text embedding tower against a Qwen2 decoder of the same shape, then a vision tower
// alone and joined to that text tower. main writes both models as generated folders, loads them
// and hands them to text_cases and image_cases. The text cases take adapters off and put them back
// through switch_task, while the image cases replace the loaded vision tower with one built in
// memory. Results pass through checked or checked_void, which print the error and exit, so a
// figure is printed only if the work before it succeeded.
template <typename T>
T checked(tessel::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void checked_void(tessel::Result<void> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

constexpr int kTokens = 512;

// One recipe shapes both models, which keeps their timings comparable. The numbers depend on each
// other: 1024 hidden over 8 heads gives 128 per head, the mrope sections 16 + 24 + 24 make 64,
// half a head, and the largest matryoshka size equals the hidden size. One vision block is enough
// here because image_cases puts in its own tower.
testkit::ModelFolderRecipe text_shape(testkit::ModelFamily family) {
  testkit::ModelFolderRecipe r;
  r.family = family;
  r.dtype = testkit::WeightDtype::BF16;
  r.keep_values = false;
  r.shape.hidden_size = 1024;
  r.shape.num_layers = 8;
  r.shape.num_heads = 8;
  r.shape.num_kv_heads = 2;
  r.shape.intermediate_size = 2816;
  r.shape.vocab_size = 2048;
  r.jina_v4.lora_r = 32;
  r.jina_v4.lora_alpha = 32;
  r.jina_v4.vision_depth = 1;
  r.jina_v4.fullatt_blocks = {0};
  r.jina_v4.projector_dim = 128;
  r.jina_v4.mrope_section = {16, 24, 24};
  r.jina_v4.matryoshka_dims = {128, 256, 512, 1024};
  return r;
}

// Values are drawn uniformly between -spread and spread. The generator is taken by reference, so
// successive calls go on with its sequence and a fixed seed gives the same arrays on each run.
Array random_f32(const std::vector<int32_t>& shape, float spread, std::mt19937& random) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::uniform_real_distribution<float> dist(-spread, spread);
  std::vector<float> v(n);
  for (float& x : v) x = dist(random);
  return checked(Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4), shape, Dtype::F32));
}

Array share(const Array& a) { return checked(a.try_clone()); }

// Weights are laid out out x in. The spread of 1/sqrt(in), about 0.028 for 1280 inputs, keeps the
// size of the outputs from growing with the layer's width.
jina::VisionLinear vision_linear(int32_t out, int32_t in, std::mt19937& random) {
  return jina::VisionLinear{random_f32({out, in}, 1.0f / std::sqrt(static_cast<float>(in)), random),
                            random_f32({out}, 0.1f, random)};
}

// Needs a layer that has a bias, as it dereferences it; vision_linear always sets one.
jina::VisionLinear shared_linear(const jina::VisionLinear& l) { return {share(l.weight), share(*l.bias)}; }

// The default-width tower, `depth` blocks sharing one block's weights.
jina::JinaV4Vision mid_tower(int depth, int32_t out_hidden) {
  std::mt19937 random(7);
  jina::JinaV4Vision tower;
  tower.config.depth = depth;
  tower.config.out_hidden_size = out_hidden;
  tower.config.fullatt_block_indexes = {static_cast<uint64_t>(depth - 1)};
  const auto& c = tower.config;
  const auto hidden = static_cast<int32_t>(c.hidden_size), inter = static_cast<int32_t>(c.intermediate_size);
  // The merger joins u neighbouring patches into one row, so its input is hidden * u wide: 1280 *
  // 4 = 5120 with 2 x 2 merging.
  const auto u = static_cast<int32_t>(c.merge_unit());
  tower.patch_embed = random_f32({hidden, static_cast<int32_t>(c.patch_width())}, 0.03f, random);
  jina::Block first;
  first.norm1 = random_f32({hidden}, 1.0f, random);
  first.norm2 = random_f32({hidden}, 1.0f, random);
  first.qkv = vision_linear(3 * hidden, hidden, random);
  first.proj = vision_linear(hidden, hidden, random);
  first.mlp = {vision_linear(inter, hidden, random), vision_linear(inter, hidden, random),
               vision_linear(hidden, inter, random)};
  first.num_heads = static_cast<int32_t>(c.num_heads);
  first.head_dim = static_cast<int32_t>(c.head_dim());
  // Attention scaling of 1/sqrt(head_dim): 1280 over 16 heads gives 80, so about 0.112.
  first.scale = 1.0f / std::sqrt(static_cast<float>(first.head_dim));
  // first is only the template and is not itself added; each of the depth blocks gets its arrays
  // through share.
  for (int b = 0; b < depth; ++b) {
    jina::Block block;
    block.norm1 = share(first.norm1);
    block.norm2 = share(first.norm2);
    block.qkv = shared_linear(first.qkv);
    block.proj = shared_linear(first.proj);
    block.mlp = {shared_linear(first.mlp.gate_proj), shared_linear(first.mlp.up_proj),
                 shared_linear(first.mlp.down_proj)};
    block.num_heads = first.num_heads;
    block.head_dim = first.head_dim;
    block.scale = first.scale;
    tower.blocks.push_back(std::move(block));
  }
  tower.merger.ln_q = random_f32({hidden}, 1.0f, random);
  tower.merger.mlp0 = vision_linear(hidden * u, hidden * u, random);
  // The last layer has to end at the text tower's hidden size, since image rows take their place
  // among text embeddings.
  tower.merger.mlp2 = vision_linear(out_hidden, hidden * u, random);
  tower.merger.input_width = hidden * u;
  return tower;
}

// Two linear ramps and a sine pattern, so no picture file is needed. Every channel stays in byte
// range before the cast: the ramps stay below 255 and the third runs between 28 and 228.
tessel::models::image::RgbImage synthetic_rgb(uint32_t width, uint32_t height) {
  tessel::models::image::RgbImage img{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      const double base[3] = {255 * u, 255 * v, 128 + 100 * std::sin(12 * u + 7 * v)};
      for (int c = 0; c < 3; ++c) img.rgb[(size_t{y} * width + x) * 3 + c] = static_cast<uint8_t>(base[c]);
    }
  }
  return img;
}

// Times an m x k by k x n product. The weight is made n x k, as vision_linear lays it out, and
// transposed once before the timing starts.
double matmul_seconds(int32_t m, int32_t k, int32_t n, int repeats) {
  std::mt19937 random(3);
  const Array a = random_f32({m, k}, 1.0f, random);
  const Array w = random_f32({n, k}, 0.03f, random);
  const Array wt = checked(w.transpose({1, 0}, Device::Gpu));
  return bench::median_seconds(repeats, [&] { checked_void(checked(ops::matmul::matmul(a, wt, Device::Gpu)).eval()); });
}

void text_cases(jina::JinaV4& model, const tessel::models::dense::DenseText& qwen, int repeats) {
  std::vector<uint32_t> ids32(kTokens);
  std::vector<int64_t> ids(kTokens);
  // Both models get the same ids, each in the integer type its forward takes. The modulus keeps
  // them under the vocabulary of 2048: i = 16 gives 2103 % 2000 = 103.
  for (int i = 0; i < kTokens; ++i) ids[i] = ids32[i] = static_cast<uint32_t>((i * 131 + 7) % 2000);

  // The null cache makes this an uncached prefill. eval() is inside the timed call, so work still
  // pending is counted too.
  auto run_qwen = [&] { checked_void(checked(qwen.forward_seq_with_cache(ids32, nullptr, Device::Gpu)).eval()); };
  auto run_jina = [&] { checked_void(checked(model.text.forward_hidden(ids)).eval()); };
  // Plain runs take the adapters off every layer and put them back after.
  auto without_adapters = [&](const std::function<void()>& fn) {
    for (auto& layer : model.text.layers)
      for (jina::ProjId p : jina::kProjections) jina::projection(layer, p).lora.reset();
    fn();
    // Brings back the factors dropped above, so the next run_jina has its adapters again. Callers
    // time inside fn, which leaves this switch out of the plain figure.
    checked_void(model.switch_task(jina::JinaV4Task::Retrieval));
  };
  // One run of each kind in turn, the fastest of each kept: on a shared machine the least
  // disturbed run is the closest to the work's own cost.
  auto seconds = [](const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // One untimed run of each model first, so that first-use costs do not land in a measured round.
  run_qwen();
  run_jina();
  double q = 1e9, a = 1e9, plain = 1e9;
  // With the default 5 repeats this makes 15 rounds. Taking the kinds in turn spreads slow spells
  // of the machine over all three.
  for (int round = 0; round < 3 * repeats; ++round) {
    q = std::min(q, seconds(run_qwen));
    a = std::min(a, seconds(run_jina));
    without_adapters([&] { plain = std::min(plain, seconds(run_jina)); });
  }
  // Being set is enough; the variable's value is not looked at.
  if (std::getenv("EMBED_BENCH_PROFILE") != nullptr) {
    for (bool adapters : {true, false}) {
      auto profiled = [&] {
        // Counters are cleared before the run and recording stops before they are read, so the
        // printed figures cover this one run.
        tessel::mlx::profile::reset();
        tessel::mlx::profile::set_enabled(true);
        run_jina();
        tessel::mlx::profile::set_enabled(false);
        for (const auto& op : tessel::mlx::profile::read().ops) {
          std::printf("profile adapters=%d op=%s calls=%llu ms=%.2f\n", adapters ? 1 : 0, op.name.c_str(),
                      static_cast<unsigned long long>(op.calls), op.nanoseconds / 1e6);
        }
      };
      if (adapters) {
        profiled();
      } else {
        without_adapters(profiled);
      }
    }
  }
  // A task switch rebuilds every adapted projection's weight with the new factors beside it.
  const double switching = bench::median_seconds(repeats, [&] {
    // Two switches per timed call, ending on the task the model started the call with; the printed
    // time is therefore halved.
    checked_void(model.switch_task(jina::JinaV4Task::Code));
    checked_void(model.switch_task(jina::JinaV4Task::Retrieval));
  });
  std::printf("embed text tokens=%d ms=%.1f tps=%.0f\n", kTokens, a * 1e3, kTokens / a);
  std::printf("embed task switch ms=%.1f\n", switching / 2 * 1e3);
  // adapter_cost is the added share of time: 12 ms with adapters against 10 ms without gives 0.20,
  // the limit of the goal.
  std::printf("embed text no-adapters tokens=%d ms=%.1f adapter_cost=%.2f\n", kTokens, plain * 1e3, a / plain - 1.0);
  std::printf("qwen2 prefill tokens=%d ms=%.1f embed_over_prefill=%.2f\n", kTokens, q * 1e3, a / q);
}

void image_cases(jina::JinaV4& model, int repeats) {
  // The output width of 1024 matches the text tower's hidden size. The model's config is then
  // brought in line with the new tower.
  model.vision = mid_tower(4, 1024);
  model.config.vision = model.vision.config;
  const auto picture = synthetic_rgb(1920, 1080);
  const jina::ImagePreprocessConfig pre;
  jina::PixelValues pixels;
  // The pixels of the last repeat stay in place and feed both timings below.
  const double prep = bench::median_seconds(repeats, [&] { pixels = checked(jina::preprocess_rgb(picture, pre)); });
  // Four patches merge into one token, so 2880 patches give 720 tokens.
  const uint64_t merged = pixels.num_patches / 4;
  const int64_t p = model.config.image_token_id;
  // A single image token stands between the start and end markers. The embedding below uses the
  // ids that image_hidden returns beside its hidden states, not this prompt.
  const std::vector<int64_t> prompt = {1, 2, 3, model.config.vision_start_token_id, p,
                                       model.config.vision_end_token_id, 4, 5};
  // Half the repeats, but at least one: 5 gives 2, and 1 would otherwise give 0.
  const double image = bench::median_seconds(std::max(1, repeats / 2), [&] {
    const auto out = checked(model.image_hidden(prompt, pixels, nullptr, 1));
    checked(model.embed_image_single(out.hidden, out.ids, std::nullopt));
  });
  std::printf("embed image src=1920x1080 tokens=%llu ms=%.1f preprocess_ms=%.1f\n",
              static_cast<unsigned long long>(merged), (prep + image) * 1e3, prep * 1e3);

  const double tower = bench::median_seconds(std::max(1, repeats / 2), [&] {
    checked_void(checked(model.vision.forward(pixels)).eval());
  });
  // These widths and the block count restate the tower built above, and have to change together
  // with it or the GFLOP/s figures no longer fit the work.
  const double n = static_cast<double>(pixels.num_patches), c = 1280, inter = 3420, blocks = 4;
  // Two operations per multiply-add, over qkv (3c), the output projection (c) and three MLP
  // matrices. With n = 2880 that is 2 * 2880 * 1280 * 15380, about 113 GFLOP per block.
  const double proj_flops = 2 * n * c * (3 * c + c + 3 * inter);
  // Two products of 2 * n * n * c each, the scores and the weighted sum of values, counted densely
  // over all patches.
  const double attention_flops = 4 * n * n * c;
  // The merger sees n / 4 rows of width 4c and maps them to 4c and then to 1024; the last term is
  // the patch embedding.
  const double merger_flops = 2 * (n / 4) * (4 * c) * (4 * c + 1024) + 2 * n * pixels.patch_dim * c;
  const double tower_flops = blocks * (proj_flops + attention_flops) + merger_flops;
  const auto ni = static_cast<int32_t>(n);
  const int32_t ci = 1280, ii = 3420;
  // The same five products that proj_flops counts for one block: qkv, output projection, gate and
  // up together, then down. Dividing proj_flops by their summed time gives the reference rate.
  const double mm = matmul_seconds(ni, ci, 3 * ci, repeats) + matmul_seconds(ni, ci, ci, repeats) +
                    2 * matmul_seconds(ni, ci, ii, repeats) + matmul_seconds(ni, ii, ci, repeats);
  const double mm_gflops = proj_flops / mm / 1e9;
  std::printf("embed vision tower patches=%d blocks=4 ms=%.1f gflops=%.1f matmul_gflops=%.1f ratio=%.2f\n", ni,
              tower * 1e3, tower_flops / tower / 1e9, mm_gflops, tower_flops / tower / 1e9 / mm_gflops);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  testkit::TempDir work("embed-bench");
  std::printf("threads %d\n", tessel::mlx::memory::worker_threads());
  testkit::write_model_folder(work / "qwen2", text_shape(testkit::ModelFamily::Qwen2));
  testkit::ModelFolderRecipe jina_recipe = text_shape(testkit::ModelFamily::Qwen2);
  jina_recipe.embedder = testkit::Embedder::JinaV4;
  testkit::write_model_folder(work / "jina", jina_recipe);
  const auto qwen = checked(tessel::models::dense::load_from_path(work / "qwen2"));
  jina::JinaV4 model = checked(jina::load_from_path(work / "jina"));
  // Text goes first, while the model is still as loaded. Each test excludes only the other case's
  // name, so an empty or unknown word runs both.
  if (only != "image") text_cases(model, qwen, repeats);
  if (only != "text") image_cases(model, repeats);
  return 0;
}
