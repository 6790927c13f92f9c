/*
 * Recomputes the whole prompt with plain loops, mostly in double precision, so that a model's
 * output can be compared with an independent result. last_logits pulls each weight through the
 * callbacks of a Source, and folder_source builds one from a testkit folder. Layers run in order
 * because a later layer may read the keys and values an earlier one stored. Within a layer,
 * attention is finished for every position before the feed-forward loop writes the new states back
 * into x.
 */
#pragma once
// A straightforward host computation of a Gemma 4 decoder's logits for the last position of a
// prompt: scaled embedding, per-layer inputs, sandwich norms, per-head q/k/v norms, rotary
// positions (the whole head on sliding layers, the first rotated pairs of a proportional table
// on full layers), window-limited attention with scale 1 on sliding layers, keys and values of
// the shared tail taken from the last earlier layer of the same kind, GeGLU, the routed expert
// branch, the layer scalar and the softcapped tied head. The weights come through a source, so
// the same computation serves plain, quantized and rotation-quantized checkpoints.

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/models/test_support/decoder_reference.h"

namespace gemma4_reference {

using reference::Vec;

// Where the reference reads its weights.
struct Source {
  // y = W x for the linear layer of a tensor prefix ("...q_proj"); for a bank of experts the
  // prefix names the bank and `expert` the matrix.
  std::function<Vec(const std::string& prefix, const Vec& x, std::optional<size_t> expert)> linear;
  // The values of a tensor by full name (norm weights, scales, the layer scalar).
  std::function<std::vector<float>(const std::string& name)> values;
  // Whether a tensor exists.
  std::function<bool(const std::string& name)> has;
  // Row `id` of an embedding table (prefix "...embed_tokens").
  std::function<Vec(const std::string& prefix, uint32_t id)> embedding_row;
};

// A testkit folder's values: every linear layer and table holds its (dequantized) values.
inline Source folder_source(const testkit::ModelFolder& f) {
  // The callbacks hold the folder by reference, so it must outlive the returned Source.
  Source s;
  s.values = [&f](const std::string& name) { return reference::values(f, name); };
  s.has = [&f](const std::string& name) { return f.find(name) != nullptr; };
  s.linear = [&f](const std::string& prefix, const Vec& x, std::optional<size_t> expert) {
    const auto& w = reference::values(f, prefix + ".weight");
    if (!expert) return reference::matvec(w, x);
    const auto* t = f.find(prefix + ".weight");
    // A bank stores its matrices one after another along the first dimension. With shape 4 x 8 x
    // 16, the 512 values split into 128 per expert, and expert 2 owns values 256 to 383.
    size_t per_expert = w.size() / t->shape[0];
    std::vector<float> one(w.begin() + *expert * per_expert, w.begin() + (*expert + 1) * per_expert);
    return reference::matvec(one, x);
  };
  s.embedding_row = [&f](const std::string& prefix, uint32_t id) {
    const auto& w = reference::values(f, prefix + ".weight");
    const auto* t = f.find(prefix + ".weight");
    // The row width follows from the value count and the number of rows; id must be below
    // shape[0], as nothing here checks it.
    const size_t width = w.size() / (t->shape[0]);
    return Vec(w.begin() + id * width, w.begin() + (id + 1) * width);
  };
  return s;
}

// The tanh approximation of GELU, not the exact form based on erf; the two differ enough to matter
// in a close comparison.
inline double gelu_tanh(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

// Divides x by its root mean square, then scales by w if given; w needs at least as many values as
// x. For x = {3, 4} the mean square is 12.5, so the result is about {0.849, 1.131}. The eps keeps
// an all-zero vector from dividing by zero.
inline Vec rms(const Vec& x, const std::vector<float>* w, double eps = 1e-6) {
  double ss = 0.0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * (w ? (*w)[i] : 1.0f);
  return y;
}

struct Options {
  // Prefix of the text model's tensor names, without a trailing dot, since the names below add
  // their own.
  std::string text = "language_model.model";
};

// config: config.json as written; ids: the prompt.
inline std::vector<float> last_logits(const nlohmann::ordered_json& config, const Source& src,
                                      const std::vector<uint32_t>& ids, const Options& opt = {}) {
  // The prompt must hold at least one id, because the result is read from position n - 1.
  const auto& c = config["text_config"];
  // For optional keys; required ones are read directly.
  const auto num = [&](const char* key, double fallback) { return c.contains(key) ? c[key].get<double>() : fallback; };
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t layers = c["num_hidden_layers"].get<size_t>();
  const size_t heads = c["num_attention_heads"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t global_kv_heads = static_cast<size_t>(num("num_global_key_value_heads", double(kv_heads)));
  const size_t d_local = c["head_dim"].get<size_t>();
  const size_t d_global = c["global_head_dim"].get<size_t>();
  const size_t window = c["sliding_window"].get<size_t>();
  const size_t shared = static_cast<size_t>(num("num_kv_shared_layers", 0));
  const size_t p = static_cast<size_t>(num("hidden_size_per_layer_input", 0));
  const double cap = num("final_logit_softcapping", 30.0);
  const double factor = c["rope_parameters"]["full_attention"]["partial_rotary_factor"].get<double>();
  const bool k_eq_v = c.contains("attention_k_eq_v") && c["attention_k_eq_v"].get<bool>();
  const bool moe = c.contains("enable_moe_block") && c["enable_moe_block"].get<bool>();
  const size_t top_k = moe ? c["top_k_experts"].get<size_t>() : 0;
  const size_t experts = moe ? c["num_experts"].get<size_t>() : 0;
  // Without layer_types, every sixth layer attends fully: zero-based layers 5, 11, 17 and so on.
  std::vector<bool> full(layers);
  for (size_t l = 0; l < layers; ++l) {
    full[l] = c.contains("layer_types") ? c["layer_types"][l].get<std::string>() == "full_attention" : l % 6 == 5;
  }
  const std::string& text = opt.text;
  const size_t n = ids.size();
  // The constant is rounded to single precision although the sums run in double. Dropping the
  // casts would shift results slightly away from a model that computes in float.
  const double scale_embed = static_cast<float>(std::sqrt(static_cast<float>(hidden)));

  std::vector<Vec> x(n);
  for (size_t t = 0; t < n; ++t) {
    // The scaled embedding also feeds the per-layer projection, so it has to be read there before
    // the layer loop overwrites x.
    x[t] = src.embedding_row(text + ".embed_tokens", ids[t]);
    for (double& v : x[t]) v *= scale_embed;
  }
  // Per-layer inputs: [t][layer] -> P values.
  std::vector<std::vector<Vec>> pli(n, std::vector<Vec>(layers));
  if (p > 0) {
    const auto norm_w = src.values(text + ".per_layer_projection_norm.weight");
    for (size_t t = 0; t < n; ++t) {
      // Both e and proj hold layers * p values, and layer l uses the slice from l * p to (l + 1) *
      // p.
      const Vec e = src.embedding_row(text + ".embed_tokens_per_layer", ids[t]);
      const Vec proj = src.linear(text + ".per_layer_model_projection", x[t], std::nullopt);
      for (size_t l = 0; l < layers; ++l) {
        Vec pr(proj.begin() + l * p, proj.begin() + (l + 1) * p);
        // The following rms cancels this factor almost entirely; it still counts relative to eps
        // when the projection is small.
        for (double& v : pr) v *= static_cast<float>(std::pow(static_cast<float>(hidden), -0.5f));
        pr = rms(pr, &norm_w);
        Vec s(p);
        for (size_t i = 0; i < p; ++i) s[i] = (pr[i] + e[l * p + i] * static_cast<float>(std::sqrt(float(p)))) * 0.70710677;
        pli[t][l] = s;
      }
    }
  }
  // Source layer of each layer's keys and values.
  std::vector<size_t> source(layers);
  // Each layer starts as its own source. With 6 layers, 2 shared and full attention on 3 and 5,
  // layer 4 takes its keys from layer 2 and layer 5 from layer 3. A shared layer with no earlier
  // layer of its kind remains its own source and computes its keys itself.
  std::iota(source.begin(), source.end(), 0);
  for (size_t l = layers - shared; l < layers; ++l) {
    // Counts down from the last unshared layer, so the nearest match wins; the decrement inside
    // the test keeps the unsigned index from wrapping within the body.
    for (size_t j = layers - shared; j-- > 0;) {
      if (full[j] == full[l]) {
        source[l] = j;
        break;
      }
    }
  }
  // Indexed by layer, then position. Entries stay empty for a layer that borrows, so readers must
  // go through source[l].
  std::vector<std::vector<Vec>> keys(layers), values(layers);
  for (size_t l = 0; l < layers; ++l) {
    const std::string pre = text + ".layers." + std::to_string(l);
    const std::string a = pre + ".self_attn";
    const size_t d = full[l] ? d_global : d_local;
    // The separate global count applies only to full layers whose keys double as values.
    const size_t kvh = full[l] && k_eq_v ? global_kv_heads : kv_heads;
    // A factor of 0.25 on a global head of 16 gives 4 / 2 = 2 rotated pairs; the other 6 pairs
    // carry no position. A sliding head of 16 rotates all 8.
    const size_t rotated_pairs = full[l] ? static_cast<size_t>(static_cast<float>(factor) * float(d_global)) / 2 : d / 2;
    const double base = full[l] ? 1000000.0 : 10000.0;
    auto rotate = [&](Vec& v, size_t pos) {
      for (size_t i = 0; i < rotated_pairs; ++i) {
        // Element i pairs with i + d / 2, not with its neighbour. The exponent divides by the full
        // head size even if few pairs rotate. With base 10000 and d = 8 the periods are 1, 10, 100
        // and 1000.
        const double period = static_cast<float>(std::pow(static_cast<float>(base), static_cast<float>(2 * i) / float(d)));
        const double angle = static_cast<double>(pos) / period;
        const double x1 = v[i], x2 = v[i + d / 2];
        v[i] = x1 * std::cos(angle) - x2 * std::sin(angle);
        v[i + d / 2] = x1 * std::sin(angle) + x2 * std::cos(angle);
      }
    };
    const auto in_norm = src.values(pre + ".input_layernorm.weight");
    const auto q_norm = src.values(a + ".q_norm.weight");
    std::vector<Vec> q(n);
    std::vector<Vec> h_in(n);
    for (size_t t = 0; t < n; ++t) h_in[t] = rms(x[t], &in_norm);
    if (source[l] == l) {
      const auto k_norm = src.values(a + ".k_norm.weight");
      // Both the plain and the rotation-quantized name must be absent before the values fall back
      // to the key projection.
      const bool no_v = !src.has(a + ".v_proj.weight") && !src.has(a + ".v_proj.qweight");
      keys[l].resize(n);
      values[l].resize(n);
      for (size_t t = 0; t < n; ++t) {
        Vec k = src.linear(a + ".k_proj", h_in[t], std::nullopt);
        // The copy is taken from the raw projection, before the keys are normalised and rotated.
        Vec v = no_v ? k : src.linear(a + ".v_proj", h_in[t], std::nullopt);
        for (size_t hh = 0; hh < kvh; ++hh) {
          Vec kh(k.begin() + hh * d, k.begin() + (hh + 1) * d), vh(v.begin() + hh * d, v.begin() + (hh + 1) * d);
          // Keys are normalised first and rotated second. Values get a norm without weights and no
          // rotation, so even with a shared projection the two end up different.
          kh = rms(kh, &k_norm);
          rotate(kh, t);
          vh = rms(vh, nullptr);
          std::copy(kh.begin(), kh.end(), k.begin() + hh * d);
          std::copy(vh.begin(), vh.end(), v.begin() + hh * d);
        }
        keys[l][t] = k;
        values[l][t] = v;
      }
    }
    const auto& k_all = keys[source[l]];
    const auto& v_all = values[source[l]];
    // Neighbouring query heads share one key/value head: with 8 and 2, heads 0 to 3 read group 0
    // and heads 4 to 7 group 1. The division must be exact, or g would run past the stored heads.
    const size_t group = heads / kvh;
    const auto post_attn = src.values(pre + ".post_attention_layernorm.weight");
    const auto pre_ff = src.values(pre + ".pre_feedforward_layernorm.weight");
    const auto post_ff = src.values(pre + ".post_feedforward_layernorm.weight");
    for (size_t t = 0; t < n; ++t) {
      Vec qt = src.linear(a + ".q_proj", h_in[t], std::nullopt);
      Vec attn(heads * d, 0.0);
      // The window counts the current position. With window 4 and t = 5 attention covers positions
      // 2 to 5; comparing first avoids an unsigned underflow.
      const size_t first = !full[l] && t + 1 > window ? t + 1 - window : 0;
      for (size_t hh = 0; hh < heads; ++hh) {
        Vec qh(qt.begin() + hh * d, qt.begin() + (hh + 1) * d);
        qh = rms(qh, &q_norm);
        rotate(qh, t);
        const size_t g = hh / group;
        std::vector<double> s(t + 1, 0.0);
        double m = -1e300;
        for (size_t j = first; j <= t; ++j) {
          double dot = 0.0;
          for (size_t i = 0; i < d; ++i) dot += qh[i] * k_all[j][g * d + i];
          // The dot product enters the softmax without division by the square root of d, on both
          // kinds of layer.
          s[j] = dot;
          m = std::max(m, dot);
        }
        double z = 0.0;
        // Subtracting the maximum keeps the exponentials at or below 1, so large scores cannot
        // overflow.
        for (size_t j = first; j <= t; ++j) z += (s[j] = std::exp(s[j] - m));
        for (size_t j = first; j <= t; ++j)
          for (size_t i = 0; i < d; ++i) attn[hh * d + i] += s[j] / z * v_all[j][g * d + i];
      }
      // From here q holds the normalised attention output that the next loop adds to the residual,
      // not queries.
      q[t] = rms(src.linear(a + ".o_proj", attn, std::nullopt), &post_attn);
    }
    for (size_t t = 0; t < n; ++t) {
      Vec h(hidden);
      for (size_t i = 0; i < hidden; ++i) h[i] = x[t][i] + q[t][i];
      const Vec m = rms(h, &pre_ff);
      const Vec gate = src.linear(pre + ".mlp.gate_proj", m, std::nullopt);
      Vec up = src.linear(pre + ".mlp.up_proj", m, std::nullopt);
      for (size_t i = 0; i < up.size(); ++i) up[i] *= gelu_tanh(gate[i]);
      Vec f = src.linear(pre + ".mlp.down_proj", up, std::nullopt);
      if (moe) {
        const auto n1 = src.values(pre + ".post_feedforward_layernorm_1.weight");
        const auto n2 = src.values(pre + ".post_feedforward_layernorm_2.weight");
        const auto pre2 = src.values(pre + ".pre_feedforward_layernorm_2.weight");
        // The dense and the expert branch each get their own norm before they are added; post_ff
        // then normalises the sum.
        f = rms(f, &n1);
        auto router_scale = src.values(pre + ".router.scale");
        for (auto& v : router_scale) v *= static_cast<float>(std::pow(static_cast<float>(hidden), -0.5f));
        const auto per_expert = src.values(pre + ".router.per_expert_scale");
        // The router reads h, not the normalised m, and its learned scale serves as the weight of
        // the norm.
        const Vec logits = src.linear(pre + ".router.proj", rms(h, &router_scale), std::nullopt);
        std::vector<size_t> order(experts);
        std::iota(order.begin(), order.end(), 0);
        // Needs top_k no larger than experts. The order of equal logits is unspecified, so a tie
        // at the cut could select either expert.
        std::partial_sort(order.begin(), order.begin() + top_k, order.end(),
                          [&](size_t i, size_t j) { return logits[i] > logits[j]; });
        double z = 0.0;
        // The softmax runs over the chosen experts alone. For logits 2, 1, 0 and top_k 2 the
        // weights are about 0.731 and 0.269, and the third expert plays no part. The per-expert
        // scale comes afterwards, so the final weights need not sum to 1.
        for (size_t r = 0; r < top_k; ++r) z += std::exp(logits[order[r]] - logits[order[0]]);
        const Vec m2 = rms(h, &pre2);
        Vec routed(hidden, 0.0);
        for (size_t r = 0; r < top_k; ++r) {
          const size_t e = order[r];
          const double w = std::exp(logits[e] - logits[order[0]]) / z * per_expert[e];
          const Vec g2 = src.linear(pre + ".experts.switch_glu.gate_proj", m2, e);
          Vec u2 = src.linear(pre + ".experts.switch_glu.up_proj", m2, e);
          for (size_t i = 0; i < u2.size(); ++i) u2[i] *= gelu_tanh(g2[i]);
          const Vec d2 = src.linear(pre + ".experts.switch_glu.down_proj", u2, e);
          for (size_t i = 0; i < hidden; ++i) routed[i] += w * d2[i];
        }
        routed = rms(routed, &n2);
        for (size_t i = 0; i < hidden; ++i) f[i] += routed[i];
      }
      f = rms(f, &post_ff);
      for (size_t i = 0; i < hidden; ++i) h[i] += f[i];
      if (p > 0) {
        // The gate sees h after the feed-forward residual, shrinks it to p values, and scales this
        // layer's share of the per-layer input before projecting back.
        const Vec g = src.linear(pre + ".per_layer_input_gate", h, std::nullopt);
        Vec a2(p);
        for (size_t i = 0; i < p; ++i) a2[i] = gelu_tanh(g[i]) * pli[t][l][i];
        const auto post = src.values(pre + ".post_per_layer_input_norm.weight");
        const Vec r = rms(src.linear(pre + ".per_layer_projection", a2, std::nullopt), &post);
        for (size_t i = 0; i < hidden; ++i) h[i] += r[i];
      }
      if (src.has(pre + ".layer_scalar")) {
        const double s = src.values(pre + ".layer_scalar")[0];
        // Scales the whole state, residual included, not just what this layer added.
        for (double& v : h) v *= s;
      }
      x[t] = h;
    }
  }
  const auto final_norm = src.values(text + ".norm.weight");
  const Vec last = rms(x[n - 1], &final_norm);
  const size_t vocab = c["vocab_size"].get<size_t>();
  std::vector<float> out(vocab);
  for (uint32_t v = 0; v < vocab; ++v) {
    // The head reuses the embedding rows without scale_embed, which applies to inputs only.
    const Vec row = src.embedding_row(text + ".embed_tokens", v);
    double dot = 0.0;
    for (size_t i = 0; i < hidden; ++i) dot += row[i] * last[i];
    // Bends each logit smoothly into the range from -cap to cap. With cap 30 a raw 3 stays near
    // 2.99, while 60 becomes about 28.9.
    out[v] = static_cast<float>(std::tanh(dot / cap) * cap);
  }
  return out;
}

}  // namespace gemma4_reference
