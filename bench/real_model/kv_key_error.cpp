// What the KV codecs lose on a model's own keys and values: windows of a text prefilled into bf16
// caches, then every layer's cached rows (keys after the rotary embedding, as the caches keep
// them) encoded and decoded by each codec on the host. Prints one line per codec and side:
//
//   kverror codec=turbo3 side=k rel_err=... spread_err=... worst_layer=... worst_rel_err=... peak_to_rms=...
//
// rel_err is ||decoded - rows||² / ||rows||² over every layer's rows; spread_err the same error
// over the rows' spread about each channel's mean over the positions (a channel's mean adds the
// same to every score of a query, which the softmax drops, so this is the error of what tells
// positions apart); worst_* the layer where rel_err is largest, and peak_to_rms the mean over
// groups of 32 values of their largest magnitude over their root mean square (about 2.2 for
// Gaussian values; outlier channels raise it). The codecs:
// turbo3 and turbo4 (groups of 32, scale = largest magnitude / largest codebook entry, Gaussian
// codebook: the tsym3 and tsym4 keys and the k8vturbo values), q8 (groups of 64, k8v8's keys
// on these rows) and the affine groups of 64 at 3 and 4 bits (mixed_k3g64, mixed_k4g64).
//
//   kv_key_error MODEL TEXT_FILE [--tokens N] [--window W]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model_text.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/text_generation/generate.h"

namespace {

namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Array;
using tessel::mlx::Device;

constexpr real_model::Tool kTool{"kv_key_error"};

[[noreturn]] void die(const std::string& why) { kTool.die(why); }

template <class R>
auto must(R result, const char* what) {
  return kTool.must(std::move(result), what);
}

// Rows of `width` values (one head's), decoded by a codec.
using Codec = std::function<std::vector<float>(const std::vector<float>& rows, int32_t width)>;

std::vector<float> turbo(const std::vector<float>& rows, int32_t width, uint8_t bits) {
  const int32_t n = static_cast<int32_t>(rows.size() / size_t(width));
  const kq::TurboBlocks blocks = must(kq::turbo_quantize_v_with_codebook(rows, bits, {1, n, 1, width}, std::nullopt),
                                      "turbo encode");
  return must(kq::turbo_dequantize_with_codebook(blocks, std::nullopt), "turbo decode");
}

std::vector<float> q8(const std::vector<float>& rows, int32_t) {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  must(kq::q8_quantize_append(rows, codes, scales, 64), "q8 encode");
  return kq::q8_dequantize(codes, scales, 64);
}

std::vector<float> affine(const std::vector<float>& rows, int32_t width, int32_t bits) {
  const int32_t n = static_cast<int32_t>(rows.size() / size_t(width));
  std::vector<uint8_t> bytes(rows.size() * 4);
  std::memcpy(bytes.data(), rows.data(), bytes.size());
  const Array x = must(Array::from_bytes(bytes, {n, width}, tessel::mlx::Dtype::F32), "rows");
  auto q = must(tessel::mlx::ops::matmul::quantize(x, 64, bits, Device::Cpu), "affine encode");
  const Array* biases = q.biases ? &*q.biases : nullptr;
  const Array back = must(tessel::mlx::ops::matmul::dequantize(q.codes, q.scales, biases, 64, bits, "affine", Device::Cpu),
                          "affine decode");
  return must(kq::array_to_f32_vec(back, Device::Cpu), "affine rows");
}

// The mean over groups of 32 of their largest magnitude over their root mean square.
double peak_to_rms(const std::vector<float>& rows) {
  double total = 0;
  size_t groups = 0;
  for (size_t g = 0; g + 32 <= rows.size(); g += 32) {
    double top = 0, sq = 0;
    for (size_t i = g; i < g + 32; ++i) {
      top = std::max(top, std::fabs(double(rows[i])));
      sq += double(rows[i]) * rows[i];
    }
    if (sq > 0) total += top / std::sqrt(sq / 32), ++groups;
  }
  return groups > 0 ? total / double(groups) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kv_key_error MODEL TEXT_FILE [--tokens N] [--window W]\n");
    return 2;
  }
  const std::string folder = argv[1];
  size_t max_tokens = 2048, window = 512;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tokens") == 0) max_tokens = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--window") == 0) window = std::stoul(argv[i + 1]);
  }
  const real_model::ModelText loaded = real_model::load_model_text(kTool, folder, argv[2], max_tokens);
  const std::vector<uint32_t>& ids = loaded.ids;
  const auto* text_model = loaded.text_model;
  const size_t layers = text_model->layers.size();
  const auto width = static_cast<int32_t>(text_model->config.head_dim);

  // Every layer's keys and values, head rows end to end, over all windows.
  std::vector<std::vector<float>> keys(layers), values(layers);
  for (size_t start = 0; start + window <= ids.size(); start += window) {
    const std::span<const uint32_t> w(ids.data() + start, window);
    auto caches = must(models::create_layer_caches(layers, kq::KvQuant(kq::KvQuant::Kind::None), uint32_t(window), 0),
                       "caches");
    (void)must(text_model->forward_seq_with_cache(w, &caches, Device::Cpu), "prefill");
    for (size_t l = 0; l < layers; ++l) {
      // The raw rows of the prefill, before the end of prefill encodes them (the outer layers
      // are k8v8 whatever the type).
      const kq::KvCache& c = caches[l];
      if (!c.prefill_k() || !c.prefill_v()) die("a cache without its prefill rows");
      for (auto [rows, into] : {std::pair{&*c.prefill_k(), &keys[l]}, std::pair{&*c.prefill_v(), &values[l]}}) {
        const auto s = rows->shape();
        const Array held = must(rows->slice({0, 0, 0, 0}, {s[0], s[1], c.offset(), s[3]}, {1, 1, 1, 1}, Device::Cpu),
                                "rows");
        const std::vector<float> f = must(kq::array_to_f32_vec(held, Device::Cpu), "rows");
        into->insert(into->end(), f.begin(), f.end());
      }
    }
  }

  const std::pair<const char*, Codec> codecs[] = {
      {"turbo3", [](const auto& r, int32_t w) { return turbo(r, w, 3); }},
      {"turbo4", [](const auto& r, int32_t w) { return turbo(r, w, 4); }},
      {"q8", q8},
      {"affine3g64", [](const auto& r, int32_t w) { return affine(r, w, 3); }},
      {"affine4g64", [](const auto& r, int32_t w) { return affine(r, w, 4); }},
  };
  for (const auto& [name, codec] : codecs)
    for (const auto& [side, rows] : {std::pair{"k", &keys}, std::pair{"v", &values}}) {
      double err = 0, norm = 0, spread = 0, worst = -1, peaks = 0;
      size_t worst_layer = 0;
      for (size_t l = 0; l < layers; ++l) {
        const std::vector<float>& x = (*rows)[l];
        const std::vector<float> y = codec(x, width);
        double e = 0, n = 0;
        for (size_t i = 0; i < x.size(); ++i) {
          e += (double(y[i]) - x[i]) * (double(y[i]) - x[i]);
          n += double(x[i]) * x[i];
        }
        // Each KV head's channel means over the layer's positions (the rows lie [heads, window,
        // width] a window).
        const size_t heads = size_t(text_model->config.num_key_value_heads), run = window * size_t(width);
        auto channel = [&](size_t i) { return (i / run) % heads * size_t(width) + i % size_t(width); };
        std::vector<double> mean(heads * size_t(width), 0.0);
        for (size_t i = 0; i < x.size(); ++i) mean[channel(i)] += x[i];
        for (double& m : mean) m /= double(x.size() / mean.size());
        for (size_t i = 0; i < x.size(); ++i) spread += (x[i] - mean[channel(i)]) * (x[i] - mean[channel(i)]);
        err += e, norm += n, peaks += peak_to_rms(x);
        if (n > 0 && e / n > worst) worst = e / n, worst_layer = l;
      }
      std::printf("kverror codec=%s side=%s rel_err=%.4f spread_err=%.4f worst_layer=%zu worst_rel_err=%.4f "
                  "peak_to_rms=%.2f\n",
                  name, side, norm > 0 ? err / norm : 0.0, spread > 0 ? err / spread : 0.0, worst_layer, worst,
                  peaks / double(layers));
    }
  return 0;
}
