#pragma once
// A straightforward host computation of a Qwen-family decoder's last-position logits from the
// float values a testkit folder wrote, for comparison with the runtime forward.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "common/half.h"
#include "testkit/model_folder.h"

namespace reference {

using Vec = std::vector<double>;

struct Options {
  bool qk_norm = true;        // Qwen3 normalises each query and key head
  bool round_norms_bf16 = true;  // the loader keeps norm weights in bf16
  std::vector<float> periods;  // rotary period per pair; empty: rope_theta^(2i/D)
  float mscale = 1.0f;         // multiplies q and k before rotation
  std::vector<bool> rope_layers;  // per layer, whether it rotates q and k; empty: every layer
  // What a quantized KV cache gives attention in place of each position's keys and values
  // ([kv_heads * d] each, after rotation): the codecs' round trip. Empty: exact.
  std::function<void(Vec& k, Vec& v)> stored_kv;
};

inline float bf16_round(float f) { return common::bf16_to_f32(common::f32_to_bf16(f)); }

inline const std::vector<float>& values(const testkit::ModelFolder& f, const std::string& name) {
  const auto* t = f.find(name);
  if (t == nullptr) throw std::runtime_error("reference: no tensor " + name);
  return t->values;
}

// y = W x with W [out, in] row-major.
inline Vec matvec(const std::vector<float>& w, const Vec& x) {
  const size_t in = x.size(), out = w.size() / in;
  Vec y(out, 0.0);
  for (size_t r = 0; r < out; ++r)
    for (size_t c = 0; c < in; ++c) y[r] += static_cast<double>(w[r * in + c]) * x[c];
  return y;
}

inline Vec rms_norm(const Vec& x, const std::vector<float>& w, double eps, bool round) {
  double ss = 0.0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * (round ? bf16_round(w[i]) : w[i]);
  return y;
}

// Rotate-half rotation at position pos of the first `dims` entries of v: pair i (with i + dims/2)
// turns by pos / theta^(2i / dims).
inline void rotate_half(double* v, size_t pos, size_t dims, double theta) {
  for (size_t i = 0; i < dims / 2; ++i) {
    const double a = static_cast<double>(pos) / std::pow(theta, 2.0 * static_cast<double>(i) / static_cast<double>(dims));
    const double x1 = v[i], x2 = v[i + dims / 2];
    v[i] = x1 * std::cos(a) - x2 * std::sin(a);
    v[i + dims / 2] = x1 * std::sin(a) + x2 * std::cos(a);
  }
}

// Softmax attention of query position t ([heads * d]) over key positions first..t, heads
// sharing key heads in groups, scaled by 1/sqrt(d): [heads * d]. head_scale, when given, weighs
// each head's output.
inline Vec attend(const std::vector<Vec>& q, const std::vector<Vec>& k, const std::vector<Vec>& v, size_t t,
                  size_t heads, size_t kv_heads, size_t d, size_t first = 0, const Vec* head_scale = nullptr) {
  Vec out(heads * d, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  for (size_t hh = 0; hh < heads; ++hh) {
    const size_t g = hh / (heads / kv_heads);
    std::vector<double> s(t + 1, 0.0);
    double m = -1e300, z = 0.0;
    for (size_t j = first; j <= t; ++j) {
      double dot = 0.0;
      for (size_t i = 0; i < d; ++i) dot += q[t][hh * d + i] * k[j][g * d + i];
      m = std::max(m, s[j] = dot * scale);
    }
    for (size_t j = first; j <= t; ++j) z += (s[j] = std::exp(s[j] - m));
    const double w = head_scale != nullptr ? (*head_scale)[hh] : 1.0;
    for (size_t j = first; j <= t; ++j)
      for (size_t i = 0; i < d; ++i) out[hh * d + i] += w * s[j] / z * v[j][g * d + i];
  }
  return out;
}

// The rows of the token table at the ids.
inline std::vector<Vec> embed_rows(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids, size_t hidden) {
  const auto& embed = values(f, "model.embed_tokens.weight");
  std::vector<Vec> x(ids.size());
  for (size_t t = 0; t < ids.size(); ++t) {
    x[t] = Vec(embed.begin() + ids[t] * hidden, embed.begin() + (ids[t] + 1) * hidden);
  }
  return x;
}

inline std::vector<float> last_logits(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids,
                                      const Options& opt) {
  const auto& c = f.config;
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t heads = c["num_attention_heads"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d = c.contains("head_dim") ? c["head_dim"].get<size_t>() : hidden / heads;
  const size_t layers = c["num_hidden_layers"].get<size_t>();
  const double eps = c.contains("rms_norm_eps") ? c["rms_norm_eps"].get<double>() : 1e-6;
  const double theta = c.contains("rope_theta") ? c["rope_theta"].get<double>() : 1000000.0;
  const bool tied = !c.contains("tie_word_embeddings") || c["tie_word_embeddings"].get<bool>();
  const size_t n = ids.size();
  const auto& embed = values(f, "model.embed_tokens.weight");

  std::vector<Vec> x = embed_rows(f, ids, hidden);

  auto rotate = [&](Vec& v, size_t pos) {
    for (size_t i = 0; i < d / 2; ++i) {
      const double period = opt.periods.empty() ? std::pow(theta, 2.0 * i / d) : opt.periods[i];
      const double a = static_cast<double>(pos) / period;
      const double x1 = v[i] * opt.mscale, x2 = v[i + d / 2] * opt.mscale;
      v[i] = x1 * std::cos(a) - x2 * std::sin(a);
      v[i + d / 2] = x1 * std::sin(a) + x2 * std::cos(a);
    }
  };
  auto bias_add = [&](Vec& v, const std::string& name) {
    if (f.find(name) == nullptr) return;
    const auto& b = values(f, name);
    for (size_t i = 0; i < v.size(); ++i) v[i] += b[i];
  };

  for (size_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    const std::string a = p + ".self_attn";
    const bool rotates = opt.rope_layers.empty() || opt.rope_layers[l];
    std::vector<Vec> q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      const Vec h = rms_norm(x[t], values(f, p + ".input_layernorm.weight"), eps, opt.round_norms_bf16);
      q[t] = matvec(values(f, a + ".q_proj.weight"), h);
      k[t] = matvec(values(f, a + ".k_proj.weight"), h);
      v[t] = matvec(values(f, a + ".v_proj.weight"), h);
      bias_add(q[t], a + ".q_proj.bias");
      bias_add(k[t], a + ".k_proj.bias");
      bias_add(v[t], a + ".v_proj.bias");
      for (size_t hh = 0; hh < heads; ++hh) {
        Vec head(q[t].begin() + hh * d, q[t].begin() + (hh + 1) * d);
        if (opt.qk_norm) head = rms_norm(head, values(f, a + ".q_norm.weight"), eps, opt.round_norms_bf16);
        if (rotates) rotate(head, t);
        std::copy(head.begin(), head.end(), q[t].begin() + hh * d);
      }
      for (size_t hh = 0; hh < kv_heads; ++hh) {
        Vec head(k[t].begin() + hh * d, k[t].begin() + (hh + 1) * d);
        if (opt.qk_norm) head = rms_norm(head, values(f, a + ".k_norm.weight"), eps, opt.round_norms_bf16);
        if (rotates) rotate(head, t);
        std::copy(head.begin(), head.end(), k[t].begin() + hh * d);
      }
    }
    if (opt.stored_kv)
      for (size_t t = 0; t < n; ++t) opt.stored_kv(k[t], v[t]);
    for (size_t t = 0; t < n; ++t) {
      const Vec attn = attend(q, k, v, t, heads, kv_heads, d);
      const Vec o = matvec(values(f, a + ".o_proj.weight"), attn);
      for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
      const Vec m = rms_norm(x[t], values(f, p + ".post_attention_layernorm.weight"), eps, opt.round_norms_bf16);
      const Vec gate = matvec(values(f, p + ".mlp.gate_proj.weight"), m);
      Vec up = matvec(values(f, p + ".mlp.up_proj.weight"), m);
      for (size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
      const Vec down = matvec(values(f, p + ".mlp.down_proj.weight"), up);
      for (size_t i = 0; i < hidden; ++i) x[t][i] += down[i];
    }
  }
  const Vec last = rms_norm(x[n - 1], values(f, "model.norm.weight"), eps, opt.round_norms_bf16);
  const Vec logits = matvec(tied ? embed : values(f, "lm_head.weight"), last);
  return std::vector<float>(logits.begin(), logits.end());
}

}  // namespace reference
