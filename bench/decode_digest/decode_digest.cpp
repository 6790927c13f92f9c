// Digests of what model folders decode, one line per folder and cache type:
//
//   decode_digest [--random DIR] [FOLDER...]
//
// --random writes small random-weight folders into DIR (the dense decoder's names: Qwen2 with q, k
// and v biases in bf16 and in 4 bits, Llama without biases, SmolLM3 with a layer that takes no
// rotary positions; every other text family at testkit's defaults) and digests them beside the
// FOLDERs given. For each folder and each KV cache type (none, k8v8) it greedily decodes 24 tokens
// from a fixed prompt and prints the FNV-1a digests of the token ids, of the logit bytes of every
// prompt position (no cache; 0 for a family without a whole-prompt scorer), and of the logits of
// the forwards over caches (two prefill chunks, two one-token steps; 0 for a family whose forwards
// over caches alone do not run, as a hybrid's need their recurrent states):
//
//   <folder> kv=<type> tokens=<hex> logits=<hex> cached=<hex> first=<ids...>
//
// Two builds that print the same lines compute the same bits.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/mlx/array.h"
#include "testkit/model_folder.h"

namespace {

namespace fs = std::filesystem;
using tessel::kv_quant::KvQuant;

constexpr size_t kSteps = 24;

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::vector<fs::path> write_random_folders(const fs::path& dir) {
  using testkit::ModelFolderRecipe;
  std::vector<fs::path> out;
  const auto no_biases = [](ModelFolderRecipe& r) {
    for (uint32_t layer = 0; layer < r.shape.num_layers; ++layer)
      for (const char* p : {"q", "k", "v"})
        r.omit.insert("model.layers." + std::to_string(layer) + ".self_attn." + p + "_proj.bias");
  };
  ModelFolderRecipe qwen2;
  qwen2.family = testkit::ModelFamily::Qwen2;
  qwen2.shape.num_layers = 3;
  qwen2.tie_word_embeddings = false;
  out.push_back(testkit::write_model_folder(dir / "qwen2-bf16", qwen2).dir);

  ModelFolderRecipe qwen2_q4 = qwen2;
  qwen2_q4.tie_word_embeddings = true;  // the quantized table as the head
  qwen2_q4.quant = testkit::AffineSettings{4, 64};
  out.push_back(testkit::write_model_folder(dir / "qwen2-affine4", qwen2_q4).dir);

  ModelFolderRecipe llama = qwen2;
  no_biases(llama);
  llama.extra_config = {{"architectures", {"LlamaForCausalLM"}}, {"model_type", "llama"}, {"attention_bias", false},
                        {"mlp_bias", false}, {"hidden_act", "silu"}, {"rope_scaling", nullptr}};
  out.push_back(testkit::write_model_folder(dir / "llama-bf16", llama).dir);

  ModelFolderRecipe smollm3 = qwen2;
  no_biases(smollm3);
  smollm3.extra_config = {{"architectures", {"SmolLM3ForCausalLM"}}, {"model_type", "smollm3"},
                          {"attention_bias", false}, {"mlp_bias", false}, {"hidden_act", "silu"},
                          {"rope_scaling", nullptr}, {"use_sliding_window", false}, {"sliding_window", nullptr},
                          {"no_rope_layers", {1, 0, 1}}};
  out.push_back(testkit::write_model_folder(dir / "smollm3-bf16", smollm3).dir);

  // Every other text family at its testkit defaults.
  for (const auto& [family, name] : {std::pair{testkit::ModelFamily::Qwen3, "qwen3"},
                                     {testkit::ModelFamily::Gemma3, "gemma3"},
                                     {testkit::ModelFamily::Gemma4, "gemma4"},
                                     {testkit::ModelFamily::Laguna, "laguna"},
                                     {testkit::ModelFamily::BitNet, "bitnet"},
                                     {testkit::ModelFamily::Qwen3_5Moe, "qwen3_5"},
                                     {testkit::ModelFamily::Qwen3VlMoe, "qwen3_vl_moe"}}) {
    ModelFolderRecipe recipe;
    recipe.family = family;
    out.push_back(testkit::write_model_folder(dir / (std::string(name) + "-bf16"), recipe).dir);
  }
  return out;
}

int digest(const fs::path& folder) {
  auto model = tessel::models::arch::load_model(folder, false);
  if (!model.ok()) {
    std::printf("%s load failed: %s\n", folder.c_str(), model.error().display().c_str());
    return 1;
  }
  const uint64_t vocab = model->vocab_size();
  std::vector<uint32_t> prompt(13);
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = uint32_t((i * 7919 + 17) % vocab);

  std::vector<int32_t> as_i32(prompt.begin(), prompt.end());
  auto ids = tessel::mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(as_i32.data()), as_i32.size() * 4),
      {1, int32_t(prompt.size())}, tessel::mlx::Dtype::I32);
  if (!ids.ok()) return 1;
  // Families without a whole-sequence scorer print 0 for the prompt's logits.
  uint64_t logit_digest = 0;
  if (auto scorer = tessel::models::arch::ppl_model_of(*model)) {
    if (auto logits = scorer->forward_seq_logits_all(*ids, tessel::mlx::Device::Cpu); logits.ok()) {
      const std::vector<uint8_t> logit_bytes = logits->to_bytes().value();
      logit_digest = fnv1a(logit_bytes.data(), logit_bytes.size());
    }
  }

  int failures = 0;
  for (const auto kind : {KvQuant::Kind::None, KvQuant::Kind::K8V8}) {
    // The forwards over caches: two prefill chunks, then one-token steps.
    uint64_t cached_digest = 0xcbf29ce484222325ull;
    auto caches = tessel::models::create_layer_caches(model->num_hidden_layers(), KvQuant(kind), 64, 0);
    if (!caches.ok()) return 1;
    std::span<const uint32_t> all(prompt);
    for (auto [from, n] : {std::pair<size_t, size_t>{0, 8}, {8, 3}, {11, 1}, {12, 1}}) {
      std::vector<tessel::kv_quant::LinearAttnCache> none;
      auto step = model->forward_arr_with_cache(all.subspan(from, n), *caches, &none, tessel::mlx::Device::Cpu);
      if (!step.ok()) {
        cached_digest = 0;
        break;
      }
      const std::vector<uint8_t> bytes = step->to_bytes().value();
      cached_digest = fnv1a(bytes.data(), bytes.size(), cached_digest);
      if (from + n != 11) continue;
      for (auto& cache : *caches) {  // the prompt is in: the caches take their decode form
        if (auto done = cache.exit_prefill(tessel::mlx::Device::Cpu); !done.ok()) {
          std::printf("%s exit_prefill failed: %s\n", folder.c_str(), done.error().display().c_str());
          return 1;
        }
      }
    }
    tessel::models::GenerateArgs args;
    args.prompt = prompt;
    args.max_tokens = kSteps;
    args.device = tessel::mlx::Device::Cpu;
    args.prompt_cache_slots = 0;
    auto steps = model->generate_greedy(args, KvQuant(kind));
    if (!steps.ok()) {
      std::printf("%s kv=%s decode failed: %s\n", folder.c_str(), KvQuant(kind).debug().c_str(),
                  steps.error().display().c_str());
      ++failures;
      continue;
    }
    std::vector<uint32_t> tokens;
    for (const auto& s : *steps) tokens.push_back(s.token_id);
    std::string first;
    for (size_t i = 0; i < tokens.size() && i < 6; ++i) {
      if (i > 0) first.push_back(',');
      first.append(std::to_string(tokens[i]));
    }
    std::printf("%s kv=%s tokens=%016llx logits=%016llx cached=%016llx first=%s\n", folder.filename().c_str(),
                KvQuant(kind).debug().c_str(),
                static_cast<unsigned long long>(fnv1a(tokens.data(), tokens.size() * 4)),
                static_cast<unsigned long long>(logit_digest), static_cast<unsigned long long>(cached_digest),
                first.c_str());
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--random" && i + 1 < argc) {
      for (auto& f : write_random_folders(argv[++i])) folders.push_back(std::move(f));
    } else {
      folders.emplace_back(arg);
    }
  }
  if (folders.empty()) {
    std::fprintf(stderr, "usage: decode_digest [--random DIR] [FOLDER...]\n");
    return 2;
  }
  int failures = 0;
  for (const auto& f : folders) failures += digest(f);
  return failures == 0 ? 0 : 1;
}
