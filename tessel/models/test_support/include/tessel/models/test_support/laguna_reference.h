/*
 * Recomputes the whole sequence in double precision without a KV cache, with the config deciding
 * the shape of each layer. Within a layer, q, k, v and the head gates of every position are
 * derived from x first; a second pass then attends, adds the result to x and runs the MLP on the
 * updated x. That MLP is either one swiglu call or laguna_sparse, which ranks the experts and runs
 * each chosen one through swiglu with weights cut out by laguna_expert. Only the last position
 * reaches the output head.
 */
#pragma once
// A host computation of a Laguna decoder's last-position logits from the values a testkit folder
// wrote: per-layer head counts, q/k norms, partial rotation on full layers and full rotation with
// a causal window on sliding layers, the softplus head gate, and dense SwiGLU or sigmoid-routed
// experts with a shared expert.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace reference {

// A weight pointer that is given replaces the tensor named under p, so with all three given p is
// never looked up. The gate passes through SiLU, g * sigmoid(g): 0 gives 0 and 2 gives about 1.76.
inline Vec swiglu(const testkit::ModelFolder& f, const std::string& p, const Vec& x,
                  const std::vector<float>* gate_w = nullptr, const std::vector<float>* up_w = nullptr,
                  const std::vector<float>* down_w = nullptr) {
  const Vec gate = matvec(gate_w ? *gate_w : values(f, p + ".gate_proj.weight"), x);
  Vec up = matvec(up_w ? *up_w : values(f, p + ".up_proj.weight"), x);
  for (size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
  return matvec(down_w ? *down_w : values(f, p + ".down_proj.weight"), up);
}

// Routed expert e of the sparse block at m (stacked [E, out, in] weights) on x.
inline Vec laguna_expert(const testkit::ModelFolder& f, const std::string& m, size_t e, size_t experts,
                         const Vec& x) {
  auto slice = [&](const std::string& name) {
    const auto& all = values(f, name);
    // The experts lie one after another, so equal shares of the flat values are whole matrices:
    // 512 values for 4 experts give 128 each, and expert 2 is 256 up to 384.
    const size_t per = all.size() / experts;
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(e * per),
                              all.begin() + static_cast<std::ptrdiff_t>((e + 1) * per));
  };
  const auto g = slice(m + ".switch_mlp.gate_proj.weight"), u = slice(m + ".switch_mlp.up_proj.weight"),
             d = slice(m + ".switch_mlp.down_proj.weight");
  return swiglu(f, m, x, &g, &u, &d);
}

// Experts chosen by sigmoid score plus bias, weighted by the plain scores normalised over the
// chosen ones, scaled, plus the shared expert.
inline Vec laguna_sparse(const testkit::ModelFolder& f, const std::string& m, const Vec& x) {
  const auto& c = f.config;
  const size_t experts = c["num_experts"].get<size_t>(), k = c["num_experts_per_tok"].get<size_t>();
  const double factor = c.value("moe_routed_scaling_factor", 1.0);
  const Vec logits = matvec(values(f, m + ".gate.proj.weight"), x);
  const auto* bias = f.find(m + ".gate.e_score_correction_bias");
  std::vector<double> score(experts), biased(experts);
  for (size_t e = 0; e < experts; ++e) {
    score[e] = 1.0 / (1.0 + std::exp(-logits[e]));
    // The bias, absent in some folders, affects only which experts are picked. With scores 0.6 and
    // 0.5 and biases 0 and 0.2, the second ranks first at 0.7 but still weighs in with 0.5.
    biased[e] = score[e] + (bias != nullptr ? bias->values[e] : 0.0);
  }
  std::vector<size_t> order(experts);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return biased[a] > biased[b]; });
  // Normalising over the k picks alone makes their weights sum to 1 before factor: scores 0.6 and
  // 0.2 become 0.75 and 0.25. k must not exceed experts.
  double total = 0.0;
  for (size_t j = 0; j < k; ++j) total += score[order[j]];
  // The shared expert starts the sum at full weight; factor scales only the routed ones.
  Vec out = swiglu(f, m + ".shared_expert", x);
  for (size_t j = 0; j < k; ++j) {
    const Vec y = laguna_expert(f, m, order[j], experts, x);
    for (size_t i = 0; i < out.size(); ++i) out[i] += factor * score[order[j]] / total * y[i];
  }
  return out;
}

inline std::vector<float> laguna_last_logits(const testkit::ModelFolder& f,
                                             const std::vector<uint32_t>& ids) {
  const auto& c = f.config;
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d =
      c.contains("head_dim") ? c["head_dim"].get<size_t>() : hidden / c["num_attention_heads"].get<size_t>();
  const size_t window = c.value("sliding_window", size_t{512});
  const double eps = c.value("rms_norm_eps", 1e-6);
  double factor = 0.5, full_theta = 500000.0, sliding_theta = 10000.0;
  if (c.contains("rope_parameters")) {
    factor = c["rope_parameters"]["full_attention"].value("partial_rotary_factor", 0.5);
    full_theta = c["rope_parameters"]["full_attention"].value("rope_theta", 500000.0);
    sliding_theta = c["rope_parameters"]["sliding_attention"].value("rope_theta", 10000.0);
  }
  // Number of leading entries of each head that full layers rotate: a factor of 0.5 with d = 64
  // gives 32, so entries 32 to 63 carry no position.
  const auto full_dims = static_cast<size_t>(std::lround(factor * static_cast<double>(d)));
  const bool tied = c.value("tie_word_embeddings", false);
  auto norm = [&](const Vec& x, const std::string& name) { return rms_norm(x, values(f, name), eps, false); };

  const size_t n = ids.size();
  std::vector<Vec> x = embed_rows(f, ids, hidden);
  for (size_t l = 0; l < c["num_hidden_layers"].get<size_t>(); ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    const std::string a = p + ".self_attn";
    const bool sliding = c.contains("layer_types") && c["layer_types"][l] == "sliding_attention";
    // The count may change from layer to layer while kv_heads stays fixed; attend needs it to be a
    // multiple of kv_heads to group the heads.
    const size_t heads = c.contains("num_attention_heads_per_layer")
                             ? c["num_attention_heads_per_layer"][l].get<size_t>()
                             : c["num_attention_heads"].get<size_t>();
    std::vector<Vec> q(n), k(n), v(n), gate(n);
    for (size_t t = 0; t < n; ++t) {
      const Vec h = norm(x[t], p + ".input_layernorm.weight");
      q[t] = matvec(values(f, a + ".q_proj.weight"), h);
      k[t] = matvec(values(f, a + ".k_proj.weight"), h);
      v[t] = matvec(values(f, a + ".v_proj.weight"), h);
      gate[t] = matvec(values(f, a + ".g_proj.weight"), h);
      // Softplus, log(1 + e^g), turns each head's raw gate into a positive weight: 0 becomes about
      // 0.69. attend indexes these by head, so g_proj must yield one value per head.
      for (auto& g : gate[t]) g = std::log1p(std::exp(g));
      // Each head is normalised on its own with the same d weights, and only then rotated by its
      // position.
      auto per_head = [&](Vec& all, size_t count, const std::string& w) {
        for (size_t hh = 0; hh < count; ++hh) {
          Vec head = norm(Vec(all.begin() + hh * d, all.begin() + (hh + 1) * d), w);
          rotate_half(head.data(), t, sliding ? d : full_dims, sliding ? sliding_theta : full_theta);
          std::copy(head.begin(), head.end(), all.begin() + hh * d);
        }
      };
      per_head(q[t], heads, a + ".q_norm.weight");
      per_head(k[t], kv_heads, a + ".k_norm.weight");
    }
    for (size_t t = 0; t < n; ++t) {
      // The window counts the query itself: at t = 5 with a window of 4, first is 2 and keys 2 to
      // 5 are seen. Comparing before subtracting keeps the unsigned difference from wrapping at
      // early positions.
      const size_t first = sliding && t + 1 > window ? t + 1 - window : 0;
      const Vec o =
          matvec(values(f, a + ".o_proj.weight"), attend(q, k, v, t, heads, kv_heads, d, first, &gate[t]));
      for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
      const Vec m = norm(x[t], p + ".post_attention_layernorm.weight");
      // The folder's tensors, not the config, tell a dense layer from a sparse one: only a dense
      // layer has gate_proj directly under mlp.
      const Vec y = f.find(p + ".mlp.gate_proj.weight") != nullptr ? swiglu(f, p + ".mlp", m)
                                                                   : laguna_sparse(f, p + ".mlp", m);
      for (size_t i = 0; i < hidden; ++i) x[t][i] += y[i];
    }
  }
  const Vec logits = matvec(values(f, tied ? "model.embed_tokens.weight" : "lm_head.weight"),
                            norm(x[n - 1], "model.norm.weight"));
  return std::vector<float>(logits.begin(), logits.end());
}

}  // namespace reference
