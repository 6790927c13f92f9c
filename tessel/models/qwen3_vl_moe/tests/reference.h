/*
 * Runs the decoder one token and one layer at a time in plain loops, so that its logits can be
 * held against the model's. A caller either passes ids, or takes rows from embed, changes them,
 * and passes them on with three-axis positions and a hook that may edit the rows between layers.
 * Weights are looked up by tensor name in the folder, and the sizes come from its text_config.
 * There is no cache, so each call recomputes the whole sequence.
 */
#pragma once
// A straightforward f32 host computation of the Qwen3-VL-MoE text decoder's last-position logits
// from the values a testkit folder wrote: per-head q/k norms, rotations whose slots read the
// temporal, height or width position in the interleaved pattern, causal attention, routed experts.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace qwen3_vl_reference {

using reference::Vec;

// One entry per token on each axis, so the three vectors must have the same length as the rows
// they go with.
struct Positions {
  std::vector<int64_t> t, h, w;
};

// Gives all three axes the same running position, which makes the interleaved rotation an ordinary
// one. For example, n = 3 and first = 7 give 7, 8, 9 on each axis.
inline Positions text_positions(size_t n, int64_t first = 0) {
  Positions p;
  for (size_t i = 0; i < n; ++i) p.t.push_back(first + int64_t(i));
  p.h = p.w = p.t;
  return p;
}

// Holds references to the folder and to its parsed configuration, so the folder must outlive the
// decoder.
class Decoder {
 public:
  explicit Decoder(const testkit::ModelFolder& f) : f_(f), text_(f.config["text_config"]) {
    hidden_ = text_["hidden_size"].get<size_t>();
    heads_ = text_["num_attention_heads"].get<size_t>();
    kv_heads_ = text_["num_key_value_heads"].get<size_t>();
    d_ = text_["head_dim"].get<size_t>();
    sections_ = text_["rope_scaling"]["mrope_section"].get<std::vector<size_t>>();
    theta_ = text_["rope_theta"].get<double>();
    eps_ = text_.value("rms_norm_eps", 1e-6);
  }

  // Embedded rows of the ids, the input of logits_from_embeddings.
  std::vector<Vec> embed(const std::vector<uint32_t>& ids) const {
    const auto& table = w("language_model.model.embed_tokens.weight");
    std::vector<Vec> x;
    // Id 2 with a hidden size of 64 copies the floats 128 to 191. The id must be below the number
    // of table rows.
    for (uint32_t id : ids) x.emplace_back(table.begin() + id * hidden_, table.begin() + (id + 1) * hidden_);
    return x;
  }

  // after_layer(i, x) may change the rows after layer i.
  template <class Hook>
  std::vector<float> last_logits(std::vector<Vec> x, const Positions& pos, Hook&& after_layer) const {
    const size_t n = x.size(), layers = text_["num_hidden_layers"].get<size_t>();
    for (size_t l = 0; l < layers; ++l) {
      const std::string p = "language_model.model.layers." + std::to_string(l);
      std::vector<Vec> q(n), k(n), v(n);
      // Queries, keys and values are taken for every token from the rows as the layer received
      // them, before the next loop starts to overwrite those rows.
      for (size_t t = 0; t < n; ++t) {
        const Vec h = norm(x[t], p + ".input_layernorm");
        q[t] = head_norm_rotate(lin(p + ".self_attn.q_proj", h), heads_, p + ".self_attn.q_norm", pos, t);
        k[t] = head_norm_rotate(lin(p + ".self_attn.k_proj", h), kv_heads_, p + ".self_attn.k_norm", pos, t);
        v[t] = lin(p + ".self_attn.v_proj", h);
      }
      for (size_t t = 0; t < n; ++t) {
        const Vec o = lin(p + ".self_attn.o_proj", reference::attend(q, k, v, t, heads_, kv_heads_, d_));
        for (size_t i = 0; i < hidden_; ++i) x[t][i] += o[i];
        // The MLP reads x[t] after the attention output was added to it, so the two residual steps
        // cannot be swapped or merged.
        const Vec m = mlp(p + ".mlp", norm(x[t], p + ".post_attention_layernorm"));
        for (size_t i = 0; i < hidden_; ++i) x[t][i] += m[i];
      }
      // Called once every row has both residuals and before the next layer reads them, which is
      // where deepstack features are added.
      after_layer(l, x);
    }
    const Vec last = norm(x.back(), "language_model.model.norm");
    const bool tied = text_.value("tie_word_embeddings", false);
    // The embedding table has one row per vocabulary id, so multiplying it by the final hidden row
    // gives one logit per id, just as a separate head does.
    const Vec logits = reference::matvec(w(tied ? "language_model.model.embed_tokens.weight" : "language_model.lm_head.weight"), last);
    return std::vector<float>(logits.begin(), logits.end());
  }

  std::vector<float> last_logits(const std::vector<uint32_t>& ids) const {
    return last_logits(embed(ids), text_positions(ids.size()), [](size_t, std::vector<Vec>&) {});
  }

 private:
  const std::vector<float>& w(const std::string& name) const { return reference::values(f_, name); }
  Vec lin(const std::string& stem, const Vec& x) const { return reference::matvec(w(stem + ".weight"), x); }
  Vec norm(const Vec& x, const std::string& stem) const { return reference::rms_norm(x, w(stem + ".weight"), eps_, false); }

  // The axis slot j reads: height at j = 1 mod 3 below 3 s1, width at j = 2 mod 3 below 3 s2.
  int64_t position(const Positions& pos, size_t t, size_t j) const {
    // With d_ = 128 and sections 24, 20, 20 the bound is 60: slot 58 reads height, slot 59 width,
    // and slots 60 to 63 temporal. With 16, 24, 24 the product 72 is cut to the 64 slots that
    // exist, so slot 61 reads height and slot 62 width.
    const size_t half = d_ / 2;
    if (j % 3 == 1 && j < std::min(3 * sections_[1], half)) return pos.h[t];
    if (j % 3 == 2 && j < std::min(3 * sections_[2], half)) return pos.w[t];
    return pos.t[t];
  }

  Vec head_norm_rotate(Vec x, size_t heads, const std::string& norm_stem, const Positions& pos, size_t t) const {
    const size_t half = d_ / 2;
    for (size_t hh = 0; hh < heads; ++hh) {
      // Each head is normalised by itself, before the rotation, with the same d_ weights for all
      // heads. The result is a copy, so writing to x below leaves the inputs of the rotation
      // intact.
      const Vec head = reference::rms_norm(Vec(x.begin() + hh * d_, x.begin() + (hh + 1) * d_), w(norm_stem + ".weight"),
                                           eps_, false);
      for (size_t j = 0; j < half; ++j) {
        // Slot j turns together with slot j + half. The angle is the position times theta^(-2j /
        // d_), so slot 0 turns by the full position and later slots more slowly.
        const double a = double(position(pos, t, j)) * std::pow(theta_, -2.0 * double(j) / double(d_));
        const double x1 = head[j], x2 = head[j + half];
        x[hh * d_ + j] = x1 * std::cos(a) - x2 * std::sin(a);
        x[hh * d_ + j + half] = x2 * std::cos(a) + x1 * std::sin(a);
      }
    }
    return x;
  }

  static double silu(double v) { return v / (1.0 + std::exp(-v)); }

  Vec mlp(const std::string& m, const Vec& x) const {
    // The tensors in the folder decide whether a layer is dense, not the sparse-step rule, so this
    // follows what was written for that layer.
    if (f_.find(m + ".switch_mlp.gate_proj.weight") == nullptr) {
      const Vec g = lin(m + ".gate_proj", x), u = lin(m + ".up_proj", x);
      Vec a(g.size());
      for (size_t i = 0; i < a.size(); ++i) a[i] = silu(g[i]) * u[i];
      return lin(m + ".down_proj", a);
    }
    const size_t experts = text_["num_experts"].get<size_t>(), k = text_["num_experts_per_tok"].get<size_t>();
    Vec p = lin(m + ".gate", x);
    // Subtracting the largest score keeps every exponent at or below 0. The exponentials cannot
    // overflow, and their sum is at least 1.
    const double top = *std::max_element(p.begin(), p.end());
    double z = 0;
    for (double& v : p) z += (v = std::exp(v - top));
    for (double& v : p) v /= z;
    std::vector<size_t> order(experts);
    std::iota(order.begin(), order.end(), 0);
    // Only the first k places are sorted, by falling probability, so k must not exceed the number
    // of experts.
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    double sum = 0;
    for (size_t j = 0; j < k; ++j) sum += p[order[j]];
    const bool normalize = text_.value("norm_topk_prob", true);
    const auto& gate = w(m + ".switch_mlp.gate_proj.weight");
    const auto& up = w(m + ".switch_mlp.up_proj.weight");
    const auto& down = w(m + ".switch_mlp.down_proj.weight");
    // Each bank stores all experts one after another, so the inner width follows from its size: 4
    // experts, hidden 64 and 8192 values give a width of 32.
    const size_t width = gate.size() / experts / hidden_;
    Vec out(hidden_, 0.0);
    for (size_t j = 0; j < k; ++j) {
      const size_t e = order[j];
      // Cuts out the weights of expert e. The down bank has its two dimensions swapped, but the
      // same number of values per expert, so one size serves all three.
      auto bank = [&](const std::vector<float>& all, size_t size) {
        return std::vector<float>(all.begin() + e * size, all.begin() + (e + 1) * size);
      };
      const Vec g = reference::matvec(bank(gate, width * hidden_), x), u = reference::matvec(bank(up, width * hidden_), x);
      Vec a(width);
      for (size_t i = 0; i < width; ++i) a[i] = silu(g[i]) * u[i];
      const Vec d = reference::matvec(bank(down, width * hidden_), a);
      // Normalised weights of the chosen experts sum to 1: probabilities 0.5 and 0.3 become 0.625
      // and 0.375. Otherwise the raw probabilities are used and the rest is lost.
      const double weight = normalize ? p[e] / sum : p[e];
      for (size_t i = 0; i < hidden_; ++i) out[i] += weight * d[i];
    }
    return out;
  }

  const testkit::ModelFolder& f_;
  const nlohmann::ordered_json& text_;
  size_t hidden_ = 0, heads_ = 0, kv_heads_ = 0, d_ = 0;
  std::vector<size_t> sections_;
  double theta_ = 0, eps_ = 0;
};

}  // namespace qwen3_vl_reference
