/*
 * Runs the whole prompt through each layer with plain loops in double precision and no cache, so
 * each step can be checked by hand. last_logits drives everything: it reads sizes from the
 * folder's config, fetches tensors by name where they are needed, and keeps one hidden vector per
 * position in x, which the layers update in place. Only the last position goes through the final
 * norm and the head.
 */
#pragma once
// A straightforward host computation of a Gemma 3 decoder's logits for the last position of a
// prompt, from the float values a testkit folder wrote: scaled embedding, sandwich norms with
// 1 + w weights, per-head q/k norms, rotary positions on the layer's base, window-limited
// attention on sliding layers, tanh-GELU feed-forward and the optional softcap.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace gemma3_reference {

using reference::Vec;
using reference::matvec;
using reference::values;

struct Options {
  std::optional<double> softcap;
  std::string head;  // tensor of a separate head; empty: the tied embedding
};

inline std::vector<float> shifted(const std::vector<float>& w) {
  std::vector<float> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) out[i] = 1.0f + w[i];
  return out;
}

inline Vec norm(const testkit::ModelFolder& f, const Vec& x, const std::string& name, double eps) {
  return reference::rms_norm(x, shifted(values(f, name + ".weight")), eps, false);
}

inline double gelu_tanh(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

// ids must hold at least one token, because x[n - 1] is read at the end, and each id must be a row
// of the embedding.
inline std::vector<float> last_logits(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids,
                                      const Options& opt = {}) {
  const auto& c = f.config["text_config"];
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t heads = c["num_attention_heads"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d = c["head_dim"].get<size_t>();
  const size_t layers = c["num_hidden_layers"].get<size_t>();
  const size_t window = c["sliding_window"].get<size_t>();
  const size_t pattern = c["sliding_window_pattern"].get<size_t>();
  const double eps = 1e-6;
  // The divisor comes from its own config key, not from head_dim; a value of 256 gives a scale of
  // 1/16.
  const double scale = 1.0 / std::sqrt(c["query_pre_attn_scalar"].get<double>());
  const std::string text = "language_model.model";
  const size_t n = ids.size();
  const auto& embed = values(f, text + ".embed_tokens.weight");
  // The root is taken in float and only then widened, so the multiplier carries single-precision
  // rounding; hidden 64 gives exactly 8.
  const double multiplier = static_cast<float>(std::sqrt(static_cast<float>(hidden)));

  std::vector<Vec> x(n);
  for (size_t t = 0; t < n; ++t) {
    x[t] = Vec(embed.begin() + ids[t] * hidden, embed.begin() + (ids[t] + 1) * hidden);
    for (double& v : x[t]) v *= multiplier;
  }
  for (size_t l = 0; l < layers; ++l) {
    // With a pattern of 6, layers 5, 11 and so on attend fully and the others slide.
    const bool sliding = (l + 1) % pattern != 0;
    const double base = sliding ? 10000.0 : 1000000.0;
    const std::string p = text + ".layers." + std::to_string(l);
    const std::string a = p + ".self_attn";
    // Dimension i is paired with i + d / 2, not with its neighbour: for d = 4 the pairs are (0, 2)
    // and (1, 3). Position 0 is left unchanged.
    auto rotate = [&](Vec& v, size_t pos) {
      for (size_t i = 0; i < d / 2; ++i) {
        const double angle = static_cast<double>(pos) / std::pow(base, 2.0 * i / d);
        const double x1 = v[i], x2 = v[i + d / 2];
        v[i] = x1 * std::cos(angle) - x2 * std::sin(angle);
        v[i + d / 2] = x1 * std::sin(angle) + x2 * std::cos(angle);
      }
    };
    std::vector<Vec> q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      const Vec h = norm(f, x[t], p + ".input_layernorm", eps);
      q[t] = matvec(values(f, a + ".q_proj.weight"), h);
      k[t] = matvec(values(f, a + ".k_proj.weight"), h);
      v[t] = matvec(values(f, a + ".v_proj.weight"), h);
      for (size_t hh = 0; hh < heads; ++hh) {
        Vec head(q[t].begin() + hh * d, q[t].begin() + (hh + 1) * d);
        // The norm precedes the rotation, since its per-dimension weights would otherwise scale
        // the two halves of an already rotated pair differently.
        head = norm(f, head, a + ".q_norm", eps);
        rotate(head, t);
        std::copy(head.begin(), head.end(), q[t].begin() + hh * d);
      }
      // Keys have kv_heads heads, which may be fewer than the query heads. Values are neither
      // normalised nor rotated.
      for (size_t hh = 0; hh < kv_heads; ++hh) {
        Vec head(k[t].begin() + hh * d, k[t].begin() + (hh + 1) * d);
        head = norm(f, head, a + ".k_norm", eps);
        rotate(head, t);
        std::copy(head.begin(), head.end(), k[t].begin() + hh * d);
      }
    }
    for (size_t t = 0; t < n; ++t) {
      // With a window of 4, position 5 starts at 2 and sees 2 to 5, itself included. Testing t + 1
      // > window first keeps the unsigned subtraction from wrapping.
      const size_t first = sliding && t + 1 > window ? t + 1 - window : 0;
      Vec attn(heads * d, 0.0);
      for (size_t hh = 0; hh < heads; ++hh) {
        // Neighbouring query heads share a key/value head: with 4 heads and 2 kv_heads, heads 0
        // and 1 read group 0, heads 2 and 3 group 1.
        const size_t g = hh / (heads / kv_heads);
        std::vector<double> s(t + 1, 0.0);
        double m = -1e300;
        for (size_t j = first; j <= t; ++j) {
          double dot = 0.0;
          for (size_t i = 0; i < d; ++i) dot += q[t][hh * d + i] * k[j][g * d + i];
          s[j] = dot * scale;
          m = std::max(m, s[j]);
        }
        double z = 0.0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so the exponentials cannot
        // overflow and z is at least 1.
        for (size_t j = first; j <= t; ++j) z += (s[j] = std::exp(s[j] - m));
        for (size_t j = first; j <= t; ++j)
          for (size_t i = 0; i < d; ++i) attn[hh * d + i] += s[j] / z * v[j][g * d + i];
      }
      const Vec o = norm(f, matvec(values(f, a + ".o_proj.weight"), attn), p + ".post_attention_layernorm", eps);
      for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
      // This reads x after the attention output was added, so the two residual steps are
      // sequential.
      const Vec m = norm(f, x[t], p + ".pre_feedforward_layernorm", eps);
      const Vec gate = matvec(values(f, p + ".mlp.gate_proj.weight"), m);
      Vec up = matvec(values(f, p + ".mlp.up_proj.weight"), m);
      for (size_t i = 0; i < up.size(); ++i) up[i] *= gelu_tanh(gate[i]);
      const Vec down = norm(f, matvec(values(f, p + ".mlp.down_proj.weight"), up), p + ".post_feedforward_layernorm", eps);
      for (size_t i = 0; i < hidden; ++i) x[t][i] += down[i];
    }
  }
  const Vec last = norm(f, x[n - 1], text + ".norm", eps);
  Vec logits = matvec(opt.head.empty() ? embed : values(f, opt.head), last);
  if (opt.softcap) {
    // Squeezes each logit into the range between -cap and cap without changing their order: at a
    // cap of 30, a logit of 30 becomes about 22.85.
    for (double& l : logits) l = std::tanh(l / *opt.softcap) * *opt.softcap;
  }
  return std::vector<float>(logits.begin(), logits.end());
}

}  // namespace gemma3_reference
