/*
 * Turns flattened patches into the image embeddings and the deepstack features, in double
 * precision and plain loops. Patches are embedded and given a position, pass through the blocks in
 * turn, and are joined by a merger after each listed block and again at the end. The merge-group
 * order of the patches set up at the start carries through the whole run: the rotation takes its
 * coordinates from it, and the mergers rely on it to find neighbouring patches. Weights are looked
 * up by name in the folder, which must outlive the tower.
 */
#pragma once
// A straightforward host computation of the Qwen3-VL vision tower from the values a testkit
// folder wrote: the stored [out, T, p, p, C] convolution read element by element, positions
// interpolated bilinearly, 2-D rotary quarters, full attention, tanh-GELU MLPs and the mergers.

#include <cmath>
#include <string>
#include <vector>

#include "tessel/models/test_support/decoder_reference.h"

namespace qwen3_vl_vision_reference {

using Rows = std::vector<std::vector<double>>;

class Tower {
 public:
  explicit Tower(const testkit::ModelFolder& f) : f_(f), v_(f.config["vision_config"]) {
    hidden_ = v_["hidden_size"].get<size_t>();
    heads_ = v_["num_heads"].get<size_t>();
    p_ = v_["patch_size"].get<size_t>();
    t_ = v_["temporal_patch_size"].get<size_t>();
    m_ = v_["spatial_merge_size"].get<size_t>();
    // The position table is a square grid stored as one list, so its side is the root of its
    // length: 2304 entries give 48. Rounding keeps a root that falls just short from losing one.
    n_side_ = static_cast<size_t>(std::llround(std::sqrt(v_["num_position_embeddings"].get<double>())));
  }

  // image_embeds then each deepstack feature, rows of out_hidden_size.
  std::vector<Rows> forward(const std::vector<float>& pixels, size_t gh, size_t gw) const {
    // pixels holds n runs of feat floats, one per patch, already in the merge-group order built
    // below.
    const size_t n = gh * gw, feat = 3 * t_ * p_ * p_, d = hidden_ / heads_;
    // Patch coordinates in merge-group order.
    std::vector<std::pair<size_t, size_t>> at;
    // For a 4 x 4 grid and a merge of 2 the order is (0,0), (0,1), (1,0), (1,1), then (0,2), (0,3)
    // and so on. Both grid sides must be multiples of m_, or fewer than n coordinates are
    // produced.
    for (size_t br = 0; br < gh / m_; ++br)
      for (size_t bc = 0; bc < gw / m_; ++bc)
        for (size_t r = 0; r < m_; ++r)
          for (size_t c = 0; c < m_; ++c) at.emplace_back(br * m_ + r, bc * m_ + c);
    const auto& pe = w("vision_tower.patch_embed.proj.weight");
    const auto& pb = w("vision_tower.patch_embed.proj.bias");
    // A 5-D weight is stored with the channel last. Any other shape is read as one flat row of
    // feat values per output.
    const bool conv = f_.find("vision_tower.patch_embed.proj.weight")->shape.size() == 5;
    Rows x(n, std::vector<double>(hidden_));
    for (size_t i = 0; i < n; ++i) {
      for (size_t o = 0; o < hidden_; ++o) {
        double acc = pb[o];
        for (size_t c = 0; c < 3; ++c)
          for (size_t fr = 0; fr < t_; ++fr)
            for (size_t y = 0; y < p_; ++y)
              for (size_t xx = 0; xx < p_; ++xx) {
                // Pixels run channel, frame, y, x, while the convolution weight runs frame, y, x,
                // channel. With t_ = 2 and p_ = 16, the first value of channel 1 is pixel 512 but,
                // for output 0, weight 1.
                const size_t col = ((c * t_ + fr) * p_ + y) * p_ + xx;
                const size_t stored = conv ? (((o * t_ + fr) * p_ + y) * p_ + xx) * 3 + c : o * feat + col;
                acc += double(pe[stored]) * pixels[i * feat + col];
              }
        x[i][o] = acc + position(at[i].first, at[i].second, gh, gw, o);
      }
    }
    const auto listed = v_["deepstack_visual_indexes"].get<std::vector<size_t>>();
    // Slot 0 is kept for the final merger, which can run only after the last block, so the
    // deepstack features are appended from slot 1 on.
    std::vector<Rows> out(1);
    for (size_t b = 0; b < v_["depth"].get<size_t>(); ++b) {
      block("vision_tower.blocks." + std::to_string(b), x, at, d);
      for (size_t j = 0; j < listed.size(); ++j) {
        if (listed[j] != b) continue;
        // Features come out in block order, while the merger's weights are named by the place j in
        // the configured list.
        out.push_back(merger("vision_tower.deepstack_merger_list." + std::to_string(j), x, true));
        break;
      }
    }
    out[0] = merger("vision_tower.merger", x, false);
    return out;
  }

 private:
  const std::vector<float>& w(const std::string& name) const { return reference::values(f_, name); }

  double position(size_t r, size_t c, size_t gh, size_t gw, size_t o) const {
    const auto& table = w("vision_tower.pos_embed.weight");
    // Stretches the patch grid over the table so that the first patch lands on entry 0 and the
    // last on n_side_ - 1. With a side of 4 and 7 patches, patch 3 lands on 1.5. A single patch
    // gets 0, which avoids a division by zero.
    auto coord = [&](size_t i, size_t count) { return count > 1 ? double(i) * double(n_side_ - 1) / double(count - 1) : 0.0; };
    const double y = coord(r, gh), xx = coord(c, gw);
    const size_t y0 = size_t(std::floor(y)), x0 = size_t(std::floor(xx));
    // The last patch falls exactly on the last entry, where the next neighbour would lie outside
    // the table. The clamp keeps the read inside, and its weight there is 0.
    const size_t y1 = std::min(y0 + 1, n_side_ - 1), x1 = std::min(x0 + 1, n_side_ - 1);
    const double dy = y - double(y0), dx = xx - double(x0);
    auto cell = [&](size_t a, size_t b) { return double(table[(a * n_side_ + b) * hidden_ + o]); };
    // The four weights sum to 1. At y = 1.5 and x = 0 the result is half of row 1 plus half of row
    // 2.
    return (1 - dy) * (1 - dx) * cell(y0, x0) + (1 - dy) * dx * cell(y0, x1) + dy * (1 - dx) * cell(y1, x0) +
           dy * dx * cell(y1, x1);
  }

  std::vector<double> layer_norm(const std::vector<double>& x, const std::string& stem) const {
    const auto& g = w(stem + ".weight");
    const auto& b = w(stem + ".bias");
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    // Divides by the count, not by the count less one. The small term under the root below keeps a
    // row of equal values from dividing by zero, and such a row comes out as the bias.
    var /= double(x.size());
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
    return y;
  }

  std::vector<double> linear(const std::string& stem, const std::vector<double>& x) const {
    std::vector<double> y = reference::matvec(w(stem + ".weight"), x);
    const auto& b = w(stem + ".bias");
    for (size_t i = 0; i < y.size(); ++i) y[i] += b[i];
    return y;
  }

  static double gelu_tanh(double v) { return 0.5 * v * (1 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v))); }

  std::vector<double> mlp(const std::string& a, const std::string& b, const std::vector<double>& x) const {
    std::vector<double> h = linear(a, x);
    for (double& v : h) v = gelu_tanh(v);
    return linear(b, h);
  }

  void block(const std::string& b, Rows& x, const std::vector<std::pair<size_t, size_t>>& at, size_t d) const {
    const size_t n = x.size(), q4 = d / 4;
    Rows q(n), k(n), v(n);
    for (size_t i = 0; i < n; ++i) {
      // One projection yields 3 x hidden_ values, split in order into query, key and value.
      const std::vector<double> qkv = linear(b + ".attn.qkv", layer_norm(x[i], b + ".norm1"));
      q[i].assign(qkv.begin(), qkv.begin() + hidden_);
      k[i].assign(qkv.begin() + hidden_, qkv.begin() + 2 * hidden_);
      v[i].assign(qkv.begin() + 2 * hidden_, qkv.end());
      // Only queries and keys are rotated, so position affects which patches attend to each other
      // but not the values that are summed.
      for (auto* t : {&q[i], &k[i]}) {
        for (size_t hh = 0; hh < heads_; ++hh) {
          double* head = t->data() + hh * d;
          std::vector<double> rotated(d);
          for (size_t j = 0; j < d / 2; ++j) {
            // For d = 16 each quarter has 4 slots: slots 0 to 3 turn by the patch row and 4 to 7
            // by its column, each paired with the slot 8 places on. The frequencies restart in the
            // second quarter. d should be a multiple of 4 so that both axes get equal shares.
            const size_t quarter = j / q4;
            const double id = double(quarter % 2 == 0 ? at[i].first : at[i].second);
            const double a = id / std::pow(10000.0, double(2 * (j % q4)) / double(d / 2));
            // Both results need the old pair, so they go to a separate buffer that is copied back
            // once the head is done.
            rotated[j] = head[j] * std::cos(a) - head[j + d / 2] * std::sin(a);
            rotated[j + d / 2] = head[j + d / 2] * std::cos(a) + head[j] * std::sin(a);
          }
          std::copy(rotated.begin(), rotated.end(), head);
        }
      }
    }
    // Every patch attends to all n patches, with no causal limit. Replacing x[i] inside this loop
    // is harmless, as all queries, keys and values were computed before it.
    for (size_t i = 0; i < n; ++i) {
      std::vector<double> o(hidden_, 0.0);
      for (size_t hh = 0; hh < heads_; ++hh) {
        std::vector<double> s(n);
        double top = -1e300, z = 0;
        for (size_t j = 0; j < n; ++j) {
          double dot = 0;
          for (size_t e = 0; e < d; ++e) dot += q[i][hh * d + e] * k[j][hh * d + e];
          top = std::max(top, s[j] = dot / std::sqrt(double(d)));
        }
        // The largest score is subtracted first, so the exponentials stay at or below 1 and z is
        // at least 1.
        for (double& sv : s) z += (sv = std::exp(sv - top));
        for (size_t j = 0; j < n; ++j)
          for (size_t e = 0; e < d; ++e) o[hh * d + e] += s[j] / z * v[j][hh * d + e];
      }
      x[i] = add(x[i], linear(b + ".attn.proj", o));
    }
    // Runs after all attention residuals are in, and each row depends only on itself here.
    for (size_t i = 0; i < n; ++i) x[i] = add(x[i], mlp(b + ".mlp.linear_fc1", b + ".mlp.linear_fc2", layer_norm(x[i], b + ".norm2")));
  }

  static std::vector<double> add(std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  }

  // Joins each m_ x m_ group into one row. With after unset, every patch is normalised before
  // joining, by weights of length hidden_. With it set, the joined row is normalised as a whole,
  // by weights m_ * m_ times as long.
  Rows merger(const std::string& stem, const Rows& x, bool after) const {
    Rows out;
    // A 4 x 8 grid with a merge of 2 has 32 patches and gives 8 rows. Taking m_ * m_ consecutive
    // rows as one square works only because of the merge-group order.
    for (size_t g = 0; g < x.size() / (m_ * m_); ++g) {
      std::vector<double> row;
      for (size_t k = 0; k < m_ * m_; ++k) {
        const auto part = after ? x[g * m_ * m_ + k] : layer_norm(x[g * m_ * m_ + k], stem + ".norm");
        row.insert(row.end(), part.begin(), part.end());
      }
      if (after) row = layer_norm(row, stem + ".norm");
      out.push_back(mlp(stem + ".linear_fc1", stem + ".linear_fc2", row));
    }
    return out;
  }

  const testkit::ModelFolder& f_;
  const nlohmann::ordered_json& v_;
  size_t hidden_ = 0, heads_ = 0, p_ = 0, t_ = 0, m_ = 0, n_side_ = 0;
};

}  // namespace qwen3_vl_vision_reference
