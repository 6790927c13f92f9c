/*
 * Recomputes the text tower with plain loops over double vectors, one token at a time, so results
 * can be checked against code that shares none of the runtime's array operations. Token ids become
 * embedding rows, the rows pass through the layers, and a last norm gives the hidden states that
 * the pooling tests average or project. The rotation is a callable, which lets text tests use
 * plain positions and image tests supply three-axis ones over the same layers.
 */
#pragma once
// A straightforward f64 host forward of the tiny embedding model's text tower from the values
// the testkit folder wrote, LoRA deltas included, for comparison with the runtime forward.

#include <cmath>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"
#include "testkit/model_folder.h"

namespace tessel::models::jina_v4::test {

using reference::Vec;

struct TextReference {
  // Held by reference, so the folder has to outlive this object.
  const testkit::ModelFolder& folder;
  std::string task;  // "retrieval", "text-matching", "code"
  double scale = 2.0;  // lora_alpha / r of the tiny folder

  const std::vector<float>& w(const std::string& name) const { return reference::values(folder, name); }

  // W x + b + s B (A x) for a layer's projection (module "self_attn.q_proj", ...).
  Vec project(size_t layer, const std::string& module, const Vec& x) const {
    const std::string base = "model.layers." + std::to_string(layer) + "." + module;
    const std::string adapter = "base_model.model.model.language_model.layers." + std::to_string(layer) + "." + module;
    return linear(base, adapter, x);
  }
  Vec projector(const Vec& x) const { return linear("multi_vector_projector", "base_model.model.multi_vector_projector", x); }

  // The adapter is added as a separate path: A takes x down to r values, 2 in the tiny folder, B
  // brings them back to the output width, and the result is scaled. Base weights are never
  // modified, so switching tasks only changes the names looked up.
  Vec linear(const std::string& base, const std::string& adapter, const Vec& x) const {
    Vec y = reference::matvec(w(base + ".weight"), x);
    // Some projections have no bias in the folder; those skip this step.
    if (folder.find(base + ".bias") != nullptr) {
      const auto& b = w(base + ".bias");
      for (size_t i = 0; i < y.size(); ++i) y[i] += b[i];
    }
    const Vec t = reference::matvec(w(adapter + ".lora_A." + task + ".weight"), x);
    const Vec d = reference::matvec(w(adapter + ".lora_B." + task + ".weight"), t);
    for (size_t i = 0; i < y.size(); ++i) y[i] += scale * d[i];
    return y;
  }

  // Final hidden states of every position, plain rotary positions.
  std::vector<Vec> hidden(const std::vector<uint32_t>& ids) const {
    const auto& tc = folder.config["text_config"];
    const size_t width = tc["hidden_size"];
    const double theta = tc["rope_theta"];
    return hidden_from(reference::embed_rows(folder, ids, width), [&](size_t t, size_t i, size_t d) {
      // Position 3 turns pair 0 by 3 radians, and later pairs by ever smaller angles as theta's
      // exponent grows.
      const double a = static_cast<double>(t) / std::pow(theta, 2.0 * static_cast<double>(i) / static_cast<double>(d));
      return std::pair{std::cos(a), std::sin(a)};
    });
  }

  // The same from prompt embeddings, pair i of position t turned by the (cos, sin) that
  // turn(t, i, head width) gives.
  template <typename Turn>
  std::vector<Vec> hidden_from(std::vector<Vec> x, const Turn& rotation) const {
    const auto& tc = folder.config["text_config"];
    const size_t hidden = tc["hidden_size"], heads = tc["num_attention_heads"], kv = tc["num_key_value_heads"];
    // For the tiny folder d = 32 / 2 = 16; keys and values use the same head width but have only
    // one head.
    const size_t layers = tc["num_hidden_layers"], d = hidden / heads;
    const double eps = tc["rms_norm_eps"];
    const size_t n = x.size();
    auto turn = [&](double* v, size_t t) {
      for (size_t i = 0; i < d / 2; ++i) {
        const auto [c, s] = rotation(t, i, d);
        // Pairs join the two halves of a head, element 0 with 8 when d is 16, not neighbours. Both
        // old values are read before either is overwritten.
        const double x1 = v[i], x2 = v[i + d / 2];
        v[i] = x1 * c - x2 * s;
        v[i + d / 2] = x1 * s + x2 * c;
      }
    };
    for (size_t l = 0; l < layers; ++l) {
      const std::string p = "model.layers." + std::to_string(l);
      std::vector<Vec> q(n), k(n), v(n);
      // Queries, keys and values are finished for all positions before the next loop, because that
      // loop updates x in place and attention must see the layer's input.
      for (size_t t = 0; t < n; ++t) {
        const Vec h = reference::rms_norm(x[t], w(p + ".input_layernorm.weight"), eps, false);
        q[t] = project(l, "self_attn.q_proj", h);
        k[t] = project(l, "self_attn.k_proj", h);
        v[t] = project(l, "self_attn.v_proj", h);
        for (size_t hh = 0; hh < heads; ++hh) turn(q[t].data() + hh * d, t);
        for (size_t hh = 0; hh < kv; ++hh) turn(k[t].data() + hh * d, t);
      }
      for (size_t t = 0; t < n; ++t) {
        const Vec o = project(l, "self_attn.o_proj", reference::attend(q, k, v, t, heads, kv, d));
        for (size_t i = 0; i < hidden; ++i) x[t][i] += o[i];
        // Normalises x after the attention output was added, so the two residual steps run in
        // sequence.
        const Vec m = reference::rms_norm(x[t], w(p + ".post_attention_layernorm.weight"), eps, false);
        const Vec gate = project(l, "mlp.gate_proj", m);
        Vec up = project(l, "mlp.up_proj", m);
        // gate / (1 + exp(-gate)) is the SiLU activation, multiplied into the up projection
        // element by element.
        for (size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
        const Vec down = project(l, "mlp.down_proj", up);
        for (size_t i = 0; i < hidden; ++i) x[t][i] += down[i];
      }
    }
    for (auto& row : x) row = reference::rms_norm(row, w("model.norm.weight"), eps, false);
    return x;
  }
};

inline Vec normalized(Vec v) {
  double ss = 0;
  for (double e : v) ss += e * e;
  // The small term under the root keeps a zero vector at zero: 0 / 1e-6 = 0 rather than 0 / 0.
  for (double& e : v) e /= std::sqrt(ss + 1e-12);
  return v;
}

}  // namespace tessel::models::jina_v4::test
