// The image prompt of a chat request, without generation: one 768 x 768 PNG sent as a data URI,
// loaded, preprocessed and encoded by the default Gemma 4 vision tower (random f32 weights) and
// spliced into a prompt's embeddings, first with an empty multimodal cache, then again on the
// warm cache (a repeated picture). The text model is a tiny one of the Gemma vocabulary: its
// embedding lookup is all the prompt asks of it.
// Usage: mm_prompt_bench [repeats]

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/f32_arrays.h"
#include "bench/common/gemma4_default_tower.h"
#include "bench/common/median_time.h"
#include "common/base64.h"
#include "tessel/mlx/memory.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/server/engine/media_prompt.h"
#include "testkit/model_folder.h"
#include "testkit/png_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace engine = tessel::server::engine;
namespace g4 = tessel::models::gemma4;
using tessel::models::multimodal_cache::MultimodalCache;

constexpr uint32_t kSide = 768;
constexpr int32_t kTextHidden = 64;

std::string png_data_uri(uint32_t side) {
  std::mt19937 random(7);
  std::vector<uint8_t> pixels(static_cast<size_t>(side) * side * 3);
  for (uint8_t& p : pixels) p = static_cast<uint8_t>(random());
  const auto png = testkit::encode_png(side, side, 3, pixels);
  return "data:image/png;base64," + common::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("threads %d\n", tessel::mlx::memory::worker_threads());

  testkit::TempDir dir("mm-prompt-bench");
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.shape.hidden_size = kTextHidden;
  recipe.shape.vocab_size = 262144;
  recipe.gemma4.per_layer_input = 0;
  recipe.keep_values = false;
  testkit::write_model_folder(dir.path(), recipe);
  const tessel::models::arch::Architecture arch(bench::checked(g4::load_from_path(dir.path())));

  std::mt19937 random(3);
  engine::Gemma4Vision bundle;
  bundle.tower = bench::gemma4_default_tower();
  const auto width = static_cast<int32_t>(bundle.tower.config.hidden_size);
  bundle.embedder.embedding_projection =
      tessel::models::layers::Linear::dense(bench::random_f32({kTextHidden, width}, 0.05f, random));
  const engine::VisionBundle vision(std::move(bundle));

  const std::vector<std::string> images = {png_data_uri(kSide)};
  const std::vector<uint32_t> prompt = {2, 105, 2364, 107, 40, 41, 106};
  auto build = [&](MultimodalCache& cache) {
    engine::ImagePromptSettings settings;
    settings.mm_cache = &cache;
    settings.mm_model_sig = 1;
    (void)bench::checked(engine::build_gemma_image_prompt(arch, vision, images, prompt, settings)).embeddings.eval();
  };
  const double first = bench::median_seconds(repeats, [&] {
    MultimodalCache cold(tessel::models::multimodal_cache::kDefaultBudgetBytes);
    build(cold);
  });
  MultimodalCache warm(tessel::models::multimodal_cache::kDefaultBudgetBytes);
  build(warm);
  const double repeat = bench::median_seconds(repeats, [&] { build(warm); });
  std::printf("mm image=%ux%u tower=gemma4-default first_ms=%.1f repeat_ms=%.1f repeat_share=%.3f\n", kSide, kSide,
              first * 1e3, repeat * 1e3, repeat / first);
  return 0;
}
