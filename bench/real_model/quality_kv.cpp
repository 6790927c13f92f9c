// Perplexity through tessel's KV cache, one cache type at a time, on a dense-decoder folder: each
// window's first half is prefilled into caches of the type (the first two and last eight layers
// keep 8-bit keys and values, as in generation), then every further token is one decode step
// whose logits score the token after it, so every scored position attends to keys and values
// the cache has stored in its own codec. Prints one line per cache type:
//
//   kv type=k8v8 ppl=... scored=... resident_bytes=... bf16_bytes=...
//
// resident_bytes is what the caches hold after the first window, bf16_bytes what bf16 keys and
// values of every layer take for it. A layer whose rows the type's codec groups do not tile (its
// head size times its KV heads) keeps bf16.
//
//   quality_kv MODEL TEXT_FILE [--tokens N] [--window W] TYPE...
//   quality_kv --list      the types `tessel serve --kv-quant` accepts in their plain form

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model_text.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"
#include "tessel/models/ppl/ppl.h"
#include "tessel/models/text_generation/generate.h"

namespace {

using tessel::kv_quant::KvCache;
using tessel::kv_quant::KvQuant;
namespace models = tessel::models;

constexpr real_model::Tool kTool{"quality_kv"};

[[noreturn]] void die(const std::string& why) { kTool.die(why); }

template <class R>
auto must(R result, const char* what) {
  return kTool.must(std::move(result), what);
}

// log p(target) under the logits of one position.
double log_prob(const std::vector<float>& row, uint32_t target) {
  const float top = *std::max_element(row.begin(), row.end());
  double sum = 0;
  for (float v : row) sum += std::exp(double(v) - top);
  return double(row[target]) - top - std::log(sum);
}

std::vector<float> last_row(const tessel::mlx::Array& logits) {
  const auto shape = logits.shape();
  const size_t vocab = size_t(shape.back());
  size_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= size_t(shape[i]);
  auto host = must(models::logits_3d_to_host_f32(logits, rows, vocab), "logits");
  return std::vector<float>(host.end() - vocab, host.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    // The plain form of every type that has one (the payload types, mixed and rotated layouts,
    // are named with their parameters), bf16 left out: the reference every line is set against.
    for (KvQuant::Kind kind : tessel::kv_quant::all_kv_quant_kinds()) {
      const std::string text = KvQuant(kind).fmt();
      auto parsed = tessel::kv_quant::kv_quant_from_str(text);
      if (parsed.ok() && *parsed == KvQuant(kind) && kind != KvQuant::Kind::None) std::printf("%s\n", text.c_str());
    }
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: quality_kv --list | MODEL TEXT_FILE [--tokens N] [--window W] [TYPE...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  size_t max_tokens = 4096, window = 512;
  std::vector<std::string> types;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tokens") == 0 && i + 1 < argc) {
      max_tokens = std::stoul(argv[++i]);
    } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = std::stoul(argv[++i]);
    } else {
      types.push_back(argv[i]);
    }
  }
  if (types.empty()) die("no cache type named (quality_kv --list names them)");

  const real_model::ModelText loaded = real_model::load_model_text(kTool, folder, argv[2], max_tokens);
  const std::vector<uint32_t>& ids = loaded.ids;
  const auto* text_model = loaded.text_model;
  const size_t layers = text_model->layers.size();
  const auto device = tessel::mlx::Device::Cpu;

  for (const std::string& name : types) {
    const KvQuant quant = must(tessel::kv_quant::kv_quant_from_str(name), "cache type");
    double nll = 0;
    size_t scored = 0;
    uint64_t resident = 0, plain = 0;
    for (size_t start = 0; start + window <= ids.size(); start += window) {
      const std::span<const uint32_t> w(ids.data() + start, window);
      const size_t half = window / 2;
      auto caches = must(models::create_layer_caches(layers, quant, uint32_t(window), 0), "caches");
      auto logits = must(text_model->forward_seq_with_cache(w.subspan(0, half), &caches, device), "prefill");
      for (auto& c : caches) must(c.exit_prefill(device), "exit_prefill");
      for (size_t pos = half; pos < window; ++pos) {
        nll -= log_prob(last_row(logits), w[pos]);
        ++scored;
        if (pos + 1 < window) logits = must(text_model->forward_seq_with_cache(w.subspan(pos, 1), &caches, device), "decode");
      }
      if (start == 0) {
        for (const auto& c : caches) resident += c.resident_bytes();
        plain = uint64_t(layers) * 2 * window * text_model->config.num_key_value_heads * text_model->config.head_dim * 2;
      }
    }
    if (scored == 0) die("the text is shorter than one window");
    const double ppl = std::exp(nll / double(scored));
    std::printf("kv type=%s ppl=%.4f scored=%zu resident_bytes=%llu bf16_bytes=%llu\n", name.c_str(), ppl, scored,
                static_cast<unsigned long long>(resident), static_cast<unsigned long long>(plain));
    std::fflush(stdout);
  }
  return 0;
}
