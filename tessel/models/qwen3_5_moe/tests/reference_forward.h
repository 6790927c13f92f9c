/*
 * Recomputes logits from a written folder so that a loaded model can be checked against them. The
 * entry point embeds the ids, then in each layer normalises, runs attention or the gated-delta
 * mixer over the whole sequence, adds the result back, and does the same with the MLP one position
 * at a time; a final norm and the head give the logits. Weights are reached through one view of
 * the folder, which imitates the rounding and offsets of the loaded model, while the arithmetic
 * itself runs in double. Nothing is kept between calls, so each run starts from an empty context.
 */
#pragma once
// A straightforward host computation of the Qwen3.5 hybrid decoder's logits from the float
// values a testkit folder wrote: the gated-delta recurrence, gated attention and the expert
// block written out as loops.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace qwen3_5_reference {

using reference::Vec;
using reference::bf16_round;

// Leaves a float that F16 holds exactly, so it can be compared for equality with values read from
// an F16 array: 0.1 becomes 0.0999755859375.
inline float f16_round(float v) { return common::f16_to_f32(common::f32_to_f16(v)); }

// The folder's values as the loaded model holds them. A plain model keeps its norm and
// convolution weights in bf16; a rotation-quantized one keeps small tensors as stored, its
// decoder norms as 1 + w in F16, its dense linears in F16, and re-quantizes its embedding and
// head (given here as the model holds them).
struct Folder {
  // Held by reference, so the written folder must outlive this view.
  const testkit::ModelFolder& f;
  std::string prefix;
  std::vector<float> table;  // the embedding table as the model holds it; empty: the folder's
  std::vector<float> head;   // likewise for an untied head

  Folder(const testkit::ModelFolder& folder, std::string text_prefix = "language_model.model",
         std::vector<float> held_table = {}, std::vector<float> held_head = {})
      : f(folder), prefix(std::move(text_prefix)), table(std::move(held_table)), head(std::move(held_head)) {}

  // This one key switches the norms, dense linears and small weights to the rotation-quantized
  // rules together.
  bool paro() const { return f.config.contains("quantization_config"); }
  const std::vector<float>& operator()(const std::string& name) const { return reference::values(f, name); }
  const nlohmann::ordered_json& text() const { return f.config["text_config"]; }
  // For keys that must be present, since there is no fallback; optional settings are read with
  // value() and a default instead.
  size_t size(const char* key) const { return text()[key].get<size_t>(); }
  // A small weight (convolution, gated-delta output norm) as the model reads it.
  float stored(float v) const { return paro() ? v : bf16_round(v); }

  Vec linear(const std::string& stem, const Vec& x) const {
    // Rotated stems are looked up first because they bring their own multiplication. What remains
    // is a dense weight, used as written in a plain folder and rounded to F16 in a rotated one, on
    // a copy so the folder's floats stay unchanged.
    if (auto it = f.paro.find(stem); it != f.paro.end()) return it->second.apply(x);
    if (!paro()) return reference::matvec((*this)(stem + ".weight"), x);
    std::vector<float> w = (*this)(stem + ".weight");
    for (float& v : w) v = f16_round(v);
    return reference::matvec(w, x);
  }
  // The RMS norm of x with the decoder norm `stem` (".weight" added).
  Vec norm(const Vec& x, const std::string& stem, double eps) const {
    if (!paro()) return reference::rms_norm(x, (*this)(stem + ".weight"), eps, true);
    std::vector<float> w = (*this)(stem + ".weight");
    // The offset goes in before rounding, as in the loader: 0.1 becomes 1.1 and then 1.099609375.
    // The false flag below then has the finished weight used as it is.
    for (float& v : w) v = f16_round(v + 1.0f);
    return reference::rms_norm(x, w, eps, false);
  }
};

// Stays finite at the extremes: for a very negative x the exponential overflows to infinity and
// the quotient is 0.
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double silu(double x) { return x * sigmoid(x); }

// Copies the half-open range from begin to begin + count, which must lie inside v.
inline Vec slice(const Vec& v, size_t begin, size_t count) { return Vec(v.begin() + begin, v.begin() + begin + count); }

// x / rms(x) over one head, without weight.
inline Vec unit_rms(const Vec& x) { return reference::rms_norm(x, std::vector<float>(x.size(), 1.0f), 1e-6, false); }

inline Vec swiglu(const Folder& w, const std::string& p, const Vec& x) {
  const Vec g = w.linear(p + ".gate_proj", x), u = w.linear(p + ".up_proj", x);
  Vec a(g.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = silu(g[i]) * u[i];
  return w.linear(p + ".down_proj", a);
}

inline Vec mlp(const Folder& w, const std::string& m, const Vec& x) {
  // The presence of the expert tensor decides, not the configured count, so sparse and dense
  // layers can mix in one folder.
  if (w.f.find(m + ".switch_mlp.gate_proj.weight") == nullptr) return swiglu(w, m, x);
  const size_t experts = w.size("num_experts"), k = w.size("num_experts_per_tok"), hidden = x.size();
  const bool norm = w.text().value("norm_topk_prob", true);
  Vec p = w.linear(m + ".gate", x);
  // Subtracting the largest score keeps the exponentials at or below 1. Scores 1000 and 999 become
  // 1 and 0.368, and after division by their sum 0.731 and 0.269.
  const double top = *std::max_element(p.begin(), p.end());
  double z = 0;
  for (double& v : p) z += (v = std::exp(v - top));
  for (double& v : p) v /= z;
  std::vector<size_t> order(experts);
  std::iota(order.begin(), order.end(), 0);
  // Only the first k entries end up sorted, which is all that is read afterwards; k must not
  // exceed the number of experts.
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
  double sum = 0;
  for (size_t j = 0; j < k; ++j) sum += p[order[j]];
  Vec out(hidden, 0.0);
  const auto& gate = w(m + ".switch_mlp.gate_proj.weight");
  const auto& up = w(m + ".switch_mlp.up_proj.weight");
  const auto& down = w(m + ".switch_mlp.down_proj.weight");
  // The banks are stacked as [experts, width, hidden], so the inner width follows from the
  // tensor's size.
  const size_t width = gate.size() / experts / hidden;
  for (size_t j = 0; j < k; ++j) {
    const size_t e = order[j];
    // Copies expert e's matrix out of the stacked tensor. The down projection has its rows and
    // columns the other way round from gate and up.
    auto bank = [&](const std::vector<float>& all, size_t rows, size_t cols) {
      return std::vector<float>(all.begin() + e * rows * cols, all.begin() + (e + 1) * rows * cols);
    };
    const Vec g = reference::matvec(bank(gate, width, hidden), x), u = reference::matvec(bank(up, width, hidden), x);
    Vec a(width);
    for (size_t i = 0; i < width; ++i) a[i] = silu(g[i]) * u[i];
    const Vec d = reference::matvec(bank(down, hidden, width), a);
    // With renormalisation the chosen weights sum to 1: probabilities 0.5 and 0.3 become 0.625 and
    // 0.375. Without it they keep their share of the full softmax.
    const double weight = norm ? p[e] / sum : p[e];
    for (size_t i = 0; i < hidden; ++i) out[i] += weight * d[i];
  }
  const Vec shared = swiglu(w, m + ".shared_expert", x);
  // The shared expert takes no part in the softmax; its gate has a single output, squashed on its
  // own.
  const double g = sigmoid(w.linear(m + ".shared_expert_gate", x)[0]);
  for (size_t i = 0; i < hidden; ++i) out[i] += g * shared[i];
  return out;
}

// The gated-delta mixer over the whole sequence (zero initial states).
inline std::vector<Vec> gated_delta(const Folder& w, const std::string& a, const std::vector<Vec>& x) {
  const size_t hk = w.size("linear_num_key_heads"), hv = w.size("linear_num_value_heads");
  const size_t dk = w.size("linear_key_head_dim"), dv = w.size("linear_value_head_dim");
  // Channels are laid out as queries, then keys, then values; the offsets key_dim and 2 * key_dim
  // below rely on that order.
  const size_t key_dim = hk * dk, value_dim = hv * dv, conv_dim = 2 * key_dim + value_dim;
  const auto& conv = w(a + ".conv1d.weight");
  const size_t kernel = conv.size() / conv_dim;
  const double eps = w.text().value("rms_norm_eps", 1e-6);
  // A vector with RMS 1 has length sqrt(dk), so k_scale brings keys to about unit length and
  // q_scale makes queries shorter still. For dk = 16 the scales are 0.25 and 0.0625.
  const double q_scale = bf16_round(1.0f / float(dk)), k_scale = bf16_round(1.0f / std::sqrt(float(dk)));
  std::vector<Vec> qkv(x.size());
  // Projected for the whole sequence up front, because the convolution at t reads earlier
  // positions.
  for (size_t t = 0; t < x.size(); ++t) qkv[t] = w.linear(a + ".in_proj_qkv", x[t]);
  // One dv by dk matrix per value head, carried from position to position, so the loop over t must
  // run in order.
  std::vector<double> state(hv * dv * dk, 0.0);
  std::vector<Vec> out(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    Vec c(conv_dim, 0.0);
    for (size_t ch = 0; ch < conv_dim; ++ch) {
      for (size_t j = 0; j < kernel; ++j) {
        // The window ends at t. With a kernel of 4, t = 1 reads -2, -1, 0 and 1, and the first two
        // count as zeros. Signed arithmetic is needed, as an unsigned index would wrap.
        const long src = long(t) - long(kernel - 1) + long(j);
        if (src >= 0) c[ch] += double(w.stored(conv[ch * kernel + j])) * qkv[src][ch];
      }
      c[ch] = silu(c[ch]);
    }
    const Vec z = w.linear(a + ".in_proj_z", x[t]);
    const Vec b = w.linear(a + ".in_proj_b", x[t]);
    const Vec av = w.linear(a + ".in_proj_a", x[t]);
    Vec o(value_dim);
    for (size_t h = 0; h < hv; ++h) {
      // Neighbouring value heads share a key head: with 4 value and 2 key heads, kh runs 0, 0, 1,
      // 1. The value head count must be a multiple of the key head count.
      const size_t kh = h / (hv / hk);
      Vec q = unit_rms(slice(c, kh * dk, dk)), k = unit_rms(slice(c, key_dim + kh * dk, dk));
      for (double& v : q) v *= q_scale;
      for (double& v : k) v *= k_scale;
      const double beta = sigmoid(b[h]);
      const double sp = std::log1p(std::exp(av[h] + w(a + ".dt_bias")[h]));
      // Both factors in the exponent are positive, so the state shrinks and never grows here. With
      // A_log = 0 and av + dt_bias = 0, sp is 0.693 and g is 0.5.
      const double g = std::exp(-std::exp(double(w(a + ".A_log")[h])) * sp);
      Vec y(dv);
      for (size_t d = 0; d < dv; ++d) {
        double* row = &state[(h * dv + d) * dk];
        double u = 0;
        // Decays the row in place while reading it with the key, so u is what the faded state
        // recalls.
        for (size_t i = 0; i < dk; ++i) u += (row[i] *= g) * k[i];
        // Only the gap between the new value and the recalled one is written. For a value of 1, u
        // = 0.2 and beta = 0.5, delta is 0.4, and a unit-length key would then recall 0.6.
        const double delta = (c[2 * key_dim + h * dv + d] - u) * beta;
        double acc = 0;
        // The write comes before the read in the same pass, so the output at t already includes
        // t's own update.
        for (size_t i = 0; i < dk; ++i) acc += (row[i] += k[i] * delta) * q[i];
        y[d] = acc;
      }
      // Unlike the decoder norms this weight gets no added 1; the same dv values serve each head.
      std::vector<float> nw = w(a + ".norm.weight");
      for (float& v : nw) v = w.stored(v);
      const Vec n = reference::rms_norm(y, nw, eps, false);
      for (size_t d = 0; d < dv; ++d) o[h * dv + d] = n[d] * silu(z[h * dv + d]);
    }
    out[t] = w.linear(a + ".out_proj", o);
  }
  return out;
}

// The gated attention mixer over the whole sequence, positions from 0.
inline std::vector<Vec> attention(const Folder& w, const std::string& a, const std::vector<Vec>& x) {
  const size_t nh = w.size("num_attention_heads"), nkv = w.size("num_key_value_heads"), hd = w.size("head_dim");
  const double eps = w.text().value("rms_norm_eps", 1e-6);
  const auto& rope = w.text()["rope_parameters"];
  const double theta = rope.value("rope_theta", 1e7);
  // Only this leading part of a head is rotated: a head of 64 with factor 0.25 gives 16. Rounding
  // guards against a product just under the whole number.
  const auto dims = static_cast<size_t>(std::llround(rope.value("partial_rotary_factor", 0.25) * double(hd)));
  std::vector<Vec> q(x.size()), k(x.size()), v(x.size()), gate(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    const Vec qg = w.linear(a + ".q_proj", x[t]);
    q[t].resize(nh * hd);
    gate[t].resize(nh * hd);
    for (size_t h = 0; h < nh; ++h) {
      const Vec head = w.norm(slice(qg, h * 2 * hd, hd), a + ".q_norm", eps);
      std::copy(head.begin(), head.end(), q[t].begin() + h * hd);
      // Each head's output is twice as wide, the query first and its gate after it. With hd = 4,
      // head 1 takes its query from 8 to 11 and its gate from 12 to 15. The gate is neither
      // normalised nor rotated.
      std::copy(qg.begin() + h * 2 * hd + hd, qg.begin() + (h + 1) * 2 * hd, gate[t].begin() + h * hd);
      reference::rotate_half(&q[t][h * hd], t, dims, theta);
    }
    const Vec kr = w.linear(a + ".k_proj", x[t]);
    k[t].resize(nkv * hd);
    for (size_t h = 0; h < nkv; ++h) {
      const Vec head = w.norm(slice(kr, h * hd, hd), a + ".k_norm", eps);
      std::copy(head.begin(), head.end(), k[t].begin() + h * hd);
      // Rotation follows the norm, with the same position and dims as the queries, so their
      // products depend on relative distance.
      reference::rotate_half(&k[t][h * hd], t, dims, theta);
    }
    v[t] = w.linear(a + ".v_proj", x[t]);
  }
  std::vector<Vec> out(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    Vec o = reference::attend(q, k, v, t, nh, nkv, hd);
    // The gate scales the attention result element by element before the output projection mixes
    // the heads.
    for (size_t i = 0; i < o.size(); ++i) o[i] *= sigmoid(gate[t][i]);
    out[t] = w.linear(a + ".o_proj", o);
  }
  return out;
}

// The logits of every position of ids, run from an empty context.
inline std::vector<Vec> logits(const Folder& w, const std::vector<uint32_t>& ids) {
  const size_t hidden = w.size("hidden_size"), layers = w.size("num_hidden_layers");
  const size_t interval = w.text().value("full_attention_interval", 4);
  const double eps = w.text().value("rms_norm_eps", 1e-6);
  const auto& table = w.table.empty() ? w(w.prefix + ".embed_tokens.weight") : w.table;
  std::vector<Vec> h(ids.size());
  // Ids must be below the vocabulary size, as a row is cut straight from the flat table: id 5 with
  // hidden size 64 covers 320 to 384.
  for (size_t t = 0; t < ids.size(); ++t) h[t] = Vec(table.begin() + ids[t] * hidden, table.begin() + (ids[t] + 1) * hidden);
  for (size_t i = 0; i < layers; ++i) {
    const std::string l = w.prefix + ".layers." + std::to_string(i);
    std::vector<Vec> normed(h.size());
    for (size_t t = 0; t < h.size(); ++t) normed[t] = w.norm(h[t], l + ".input_layernorm", eps);
    // Counting from one, each interval-th layer attends: an interval of 2 picks layers 1 and 3 of
    // four.
    const std::vector<Vec> mixed = (i + 1) % interval == 0 ? attention(w, l + ".self_attn", normed)
                                                           : gated_delta(w, l + ".linear_attn", normed);
    for (size_t t = 0; t < h.size(); ++t) {
      // The mixer's output must be added before the next line, since the second norm reads the
      // updated h[t].
      for (size_t j = 0; j < hidden; ++j) h[t][j] += mixed[t][j];
      const Vec m = mlp(w, l + ".mlp", w.norm(h[t], l + ".post_attention_layernorm", eps));
      for (size_t j = 0; j < hidden; ++j) h[t][j] += m[j];
    }
  }
  const bool tied = w.text().value("tie_word_embeddings", false);
  // Tying wins over a held head, and a held head over the folder's own, which may be stored under
  // either of two names.
  const auto& head = tied                ? table
                     : !w.head.empty() ? w.head
                                       : w(w.f.find("language_model.lm_head.weight") ? "language_model.lm_head.weight"
                                                                                    : "lm_head.weight");
  std::vector<Vec> out(h.size());
  for (size_t t = 0; t < h.size(); ++t) out[t] = reference::matvec(head, w.norm(h[t], w.prefix + ".norm", eps));
  return out;
}

}  // namespace qwen3_5_reference
