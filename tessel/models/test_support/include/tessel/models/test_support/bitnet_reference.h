/*
 * Reruns the whole sequence in double precision with no KV cache and turns only the last
 * position's state into logits. Each layer first fills q, k and v for every position from x, then
 * goes over the positions again, adding the attention and MLP results to x in place. The tensor
 * math comes from decoder_reference.h, where values throws on a missing tensor name.
 */
#pragma once
// A host computation of a BitNet decoder's last-position logits from the values a testkit folder
// wrote: RMS sub-norms before o_proj and down_proj, relu(gate)^2 * up, the token table as head.

#include <algorithm>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace reference {

// ids must not be empty, since the head reads x[n - 1], and each id must be a row of the token
// table.
inline std::vector<float> bitnet_last_logits(const testkit::ModelFolder& f,
                                             const std::vector<uint32_t>& ids) {
  const auto& c = f.config;
  const size_t hidden = c["hidden_size"].get<size_t>();
  const size_t heads = c["num_attention_heads"].get<size_t>();
  const size_t kv_heads = c["num_key_value_heads"].get<size_t>();
  const size_t d = hidden / heads;
  const double eps = c.value("rms_norm_eps", 1e-5), theta = c.value("rope_theta", 500000.0);
  auto w = [&](const std::string& name) -> const std::vector<float>& { return values(f, name); };
  // The false keeps the norm weights as stored, without bf16 rounding.
  auto norm = [&](const Vec& x, const std::string& name) { return rms_norm(x, w(name), eps, false); };

  const size_t n = ids.size();
  std::vector<Vec> x = embed_rows(f, ids, hidden);
  for (size_t l = 0; l < c["num_hidden_layers"].get<size_t>(); ++l) {
    const std::string p = "model.layers." + std::to_string(l);
    std::vector<Vec> q(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      const Vec h = norm(x[t], p + ".input_layernorm.weight");
      q[t] = matvec(w(p + ".self_attn.q_proj.weight"), h);
      k[t] = matvec(w(p + ".self_attn.k_proj.weight"), h);
      v[t] = matvec(w(p + ".self_attn.v_proj.weight"), h);
      for (size_t hh = 0; hh < heads; ++hh) rotate_half(q[t].data() + hh * d, t, d, theta);
      // k holds only kv_heads heads, hence its own bound: with 4 heads and 2 KV heads, query heads
      // 0 and 1 share key head 0.
      for (size_t hh = 0; hh < kv_heads; ++hh) rotate_half(k[t].data() + hh * d, t, d, theta);
    }
    for (size_t t = 0; t < n; ++t) {
      const Vec attn = attend(q, k, v, t, heads, kv_heads, d);
      const Vec o =
          matvec(w(p + ".self_attn.o_proj.weight"), norm(attn, p + ".self_attn.attn_sub_norm.weight"));
      for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
      const Vec m = norm(x[t], p + ".post_attention_layernorm.weight");
      const Vec gate = matvec(w(p + ".mlp.gate_proj.weight"), m);
      Vec up = matvec(w(p + ".mlp.up_proj.weight"), m);
      // The clamp comes before the squaring, or a negative gate would pass: -2 gives 0, not 4,
      // while 3 gives 9.
      for (size_t i = 0; i < up.size(); ++i) up[i] *= std::max(gate[i], 0.0) * std::max(gate[i], 0.0);
      const Vec down = matvec(w(p + ".mlp.down_proj.weight"), norm(up, p + ".mlp.ffn_sub_norm.weight"));
      for (size_t i = 0; i < hidden; ++i) x[t][i] += down[i];
    }
  }
  const Vec logits = matvec(values(f, "model.embed_tokens.weight"), norm(x[n - 1], "model.norm.weight"));
  return std::vector<float>(logits.begin(), logits.end());
}

}  // namespace reference
