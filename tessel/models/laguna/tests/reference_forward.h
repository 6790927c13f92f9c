/*
 * Recomputes the whole prompt from scratch with no key-value cache, working in doubles and
 * narrowing to float only on return. last_logits drives everything: it embeds the ids, runs each
 * layer over all positions, then normalises and projects the final position alone. Within a layer,
 * each position's feed-forward step goes to swiglu or to sparse_mlp, which adds the outputs of
 * expert_output to a shared swiglu. Weights are looked up by tensor name on the folder passed
 * through each call, and no state is kept between calls.
 */
#pragma once
// A straightforward host computation of a Laguna decoder's last-position logits from the float
// values a testkit folder wrote: per-layer head counts, q/k norms, partial rotation on full
// layers and full rotation with a causal window on sliding layers, the softplus head gate, and
// dense SwiGLU or sigmoid-routed experts with a shared expert.

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "../../qwen3/tests/reference_forward.h"

namespace laguna_reference {

using reference::matvec;
using reference::Vec;
using reference::values;

inline Vec swiglu(const testkit::ModelFolder& f, const std::string& p, const Vec& x) {
  const Vec gate = matvec(values(f, p + ".gate_proj.weight"), x);
  Vec up = matvec(values(f, p + ".up_proj.weight"), x);
  // gate / (1 + exp(-gate)) is the SiLU of the gate, so a gate of 0 blocks its channel whatever up
  // holds.
  for (size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
  return matvec(values(f, p + ".down_proj.weight"), up);
}

// Expert e of a stacked [E, out, in] weight, as its own [out, in] values.
inline std::vector<float> expert(const testkit::ModelFolder& f, const std::string& name, size_t e, size_t experts) {
  const auto& all = values(f, name);
  // Assumes the value count divides evenly by experts: 512 values over 4 experts give 128 each, so
  // expert 2 is the range 256 to 383.
  const size_t per = all.size() / experts;
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(e * per),
                            all.begin() + static_cast<std::ptrdiff_t>((e + 1) * per));
}

// One routed expert's SwiGLU output.
inline Vec expert_output(const testkit::ModelFolder& f, const std::string& m, size_t e, size_t experts, const Vec& x) {
  const Vec gate = matvec(expert(f, m + ".switch_mlp.gate_proj.weight", e, experts), x);
  Vec up = matvec(expert(f, m + ".switch_mlp.up_proj.weight", e, experts), x);
  for (size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
  return matvec(expert(f, m + ".switch_mlp.down_proj.weight", e, experts), up);
}

// The sparse block: experts chosen by sigmoid score plus bias, weighted by the plain scores
// normalised over the chosen ones, scaled, plus the shared expert.
inline Vec sparse_mlp(const testkit::ModelFolder& f, const std::string& m, const Vec& x) {
  const auto& c = f.config;
  const size_t experts = c["num_experts"].get<size_t>(), k = c["num_experts_per_tok"].get<size_t>();
  const double factor = c.value("moe_routed_scaling_factor", 1.0);
  const Vec logits = matvec(values(f, m + ".gate.proj.weight"), x);
  std::vector<double> score(experts), biased(experts);
  // The bias tensor is optional; without it the ranking follows the plain scores.
  const auto* bias = f.find(m + ".gate.e_score_correction_bias");
  for (size_t e = 0; e < experts; ++e) {
    score[e] = 1.0 / (1.0 + std::exp(-logits[e]));
    // The bias affects only which experts are picked. With scores 0.6 and 0.5 and biases 0 and
    // 0.2, the second ranks first at 0.7 but still enters the weights as 0.5.
    biased[e] = score[e] + (bias != nullptr ? bias->values[e] : 0.0);
  }
  std::vector<size_t> order(experts);
  std::iota(order.begin(), order.end(), 0);
  // Only the first k places are read afterwards, so k must not exceed experts. Equal biased scores
  // have no defined order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return biased[a] > biased[b]; });
  double total = 0.0;
  for (size_t j = 0; j < k; ++j) total += score[order[j]];
  Vec out = swiglu(f, m + ".shared_expert", x);
  for (size_t j = 0; j < k; ++j) {
    const Vec y = expert_output(f, m, order[j], experts, x);
    // Chosen scores 0.5 and 0.3 total 0.8 and give weights 0.625 and 0.375 before the factor. The
    // shared expert already in out is not scaled.
    for (size_t i = 0; i < out.size(); ++i) out[i] += factor * score[order[j]] / total * y[i];
  }
  return out;
}

// ids must hold at least one token, since the result is read from position n - 1, and each id must
// be a row of the embedding table.
inline std::vector<float> last_logits(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
  const auto& c = f.config;
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t layers = c["num_hidden_layers"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d = c["head_dim"].get<size_t>();
  const size_t window = c["sliding_window"].get<size_t>();
  const double eps = c.value("rms_norm_eps", 1e-6);
  const double factor = c.contains("rope_parameters")
                            ? c["rope_parameters"]["full_attention"]["partial_rotary_factor"].get<double>()
                            : 0.5;
  // With head_dim 64 and a factor of 0.5, the first 32 entries of each head are rotated and the
  // other 32 pass through unchanged.
  const size_t full_dims = static_cast<size_t>(std::lround(factor * static_cast<double>(d)));
  const bool tied = c.value("tie_word_embeddings", false);
  const size_t n = ids.size();
  const auto& embed = values(f, "model.embed_tokens.weight");
  auto norm = [&](const Vec& x, const std::string& name) { return reference::rms_norm(x, values(f, name), eps, false); };

  std::vector<Vec> x(n);
  for (size_t t = 0; t < n; ++t) x[t] = Vec(embed.begin() + ids[t] * hidden, embed.begin() + (ids[t] + 1) * hidden);
  // Pairs entry i with entry i + dims / 2, not with its neighbour. For dims 4 and theta 10000, i =
  // 1 turns entries 1 and 3 by pos / 100.
  auto rotate = [&](double* v, size_t pos, size_t dims, double theta) {
    for (size_t i = 0; i < dims / 2; ++i) {
      const double a = static_cast<double>(pos) / std::pow(theta, 2.0 * i / dims);
      const double x1 = v[i], x2 = v[i + dims / 2];
      v[i] = x1 * std::cos(a) - x2 * std::sin(a);
      v[i + dims / 2] = x1 * std::sin(a) + x2 * std::cos(a);
    }
  };
  for (size_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    const std::string a = p + ".self_attn";
    // Without a layer_types list every layer counts as full attention.
    const bool sliding = c.contains("layer_types") && c["layer_types"][l] == "sliding_attention";
    const size_t heads = c.contains("num_attention_heads_per_layer") ? c["num_attention_heads_per_layer"][l].get<size_t>()
                                                                      : c["num_attention_heads"].get<size_t>();
    const size_t dims = sliding ? d : full_dims;
    const double theta = sliding ? 10000.0 : 500000.0;
    std::vector<Vec> q(n), k(n), v(n), gate(n);
    // Keys and values of all positions are filled before any attention runs, because position t
    // reads those of earlier positions.
    for (size_t t = 0; t < n; ++t) {
      const Vec h = norm(x[t], p + ".input_layernorm.weight");
      q[t] = matvec(values(f, a + ".q_proj.weight"), h);
      k[t] = matvec(values(f, a + ".k_proj.weight"), h);
      v[t] = matvec(values(f, a + ".v_proj.weight"), h);
      // Holds one gate value per head, taken from the same normalised input as q, k and v.
      gate[t] = matvec(values(f, a + ".g_proj.weight"), h);
      // Normalises before rotating, one head at a time, with the same d-long weight for every head
      // of the projection.
      auto per_head = [&](Vec& all, size_t count, const std::string& w) {
        for (size_t hh = 0; hh < count; ++hh) {
          Vec head(all.begin() + hh * d, all.begin() + (hh + 1) * d);
          head = norm(head, w);
          rotate(head.data(), t, dims, theta);
          std::copy(head.begin(), head.end(), all.begin() + hh * d);
        }
      };
      per_head(q[t], heads, a + ".q_norm.weight");
      per_head(k[t], kv_heads, a + ".k_norm.weight");
    }
    std::vector<Vec> next(n);
    for (size_t t = 0; t < n; ++t) {
      Vec attn(heads * d, 0.0);
      // Comparing before subtracting keeps the unsigned difference from wrapping. With window 4, t
      // = 5 starts at 2 and sees positions 2 to 5.
      const size_t first = sliding && t + 1 > window ? t + 1 - window : 0;
      for (size_t hh = 0; hh < heads; ++hh) {
        // Consecutive query heads share a key-value head: with 8 heads over 2, head 5 reads
        // key-value head 1.
        const size_t g = hh / (heads / kv_heads);
        std::vector<double> s(t + 1, 0.0);
        double m = -1e300, z = 0.0;
        for (size_t j = first; j <= t; ++j) {
          double dot = 0.0;
          for (size_t i = 0; i < d; ++i) dot += q[t][hh * d + i] * k[j][g * d + i];
          m = std::max(m, s[j] = dot / std::sqrt(static_cast<double>(d)));
        }
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and z is at
        // least 1.
        for (size_t j = first; j <= t; ++j) z += (s[j] = std::exp(s[j] - m));
        // softplus(g) scales the whole head.
        const double gv = std::log1p(std::exp(gate[t][hh]));
        for (size_t j = first; j <= t; ++j)
          for (size_t i = 0; i < d; ++i) attn[hh * d + i] += gv * s[j] / z * v[j][g * d + i];
      }
      const Vec o = matvec(values(f, a + ".o_proj.weight"), attn);
      Vec x1 = x[t];
      for (size_t i = 0; i < hidden; ++i) x1[i] += o[i];
      const Vec m = norm(x1, p + ".post_attention_layernorm.weight");
      // The weights present decide the block: a layer with its own gate_proj is dense, any other
      // is routed.
      const Vec y = f.find(p + ".mlp.gate_proj.weight") != nullptr ? swiglu(f, p + ".mlp", m) : sparse_mlp(f, p + ".mlp", m);
      for (size_t i = 0; i < hidden; ++i) x1[i] += y[i];
      next[t] = std::move(x1);
    }
    x = std::move(next);
  }
  const Vec last = norm(x[n - 1], "model.norm.weight");
  // A tied model reuses the embedding table as the output matrix, one row per vocabulary entry.
  const Vec logits = matvec(tied ? embed : values(f, "lm_head.weight"), last);
  return std::vector<float>(logits.begin(), logits.end());
}

}  // namespace laguna_reference
