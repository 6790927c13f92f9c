// Chunks embedded per second by quarry's BERT encoder for 256-token chunks, with the shapes
// of the two embedded models (6 and 12 layers, 384 wide), random weights, all cores.
//
//   bert_bench [threads] [seconds per case]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "quarry/bert/encoder.h"

namespace {

using quarry::bert::BertConfig;
using quarry::bert::BertEncoder;
using quarry::bert::BertWeights;

// Both generators are seeded with constants, so every run measures the same weights and the same
// input. Values are drawn around a center with a spread of 0.02, and the order of the fill calls
// decides which draws each buffer gets.
BertWeights random_weights(const BertConfig& c) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  auto fill = [&](size_t count, float center = 0.0f) {
    std::vector<float> values(count);
    for (float& v : values) v = center + normal(rng);
    return values;
  };
  const size_t H = c.hidden_size, I = c.intermediate_size;
  BertWeights w;
  w.config = c;
  w.word_embeddings = fill(c.vocab_size * H);
  w.position_embeddings = fill(c.max_positions * H);
  w.token_type_embedding = fill(H);
  // Normalization weights sit around 1, so they roughly keep the scale of what passes through
  // them; around 0 they would shrink it to almost nothing.
  w.embed_norm_weight = fill(H, 1.0f);
  w.embed_norm_bias = fill(H);
  for (size_t l = 0; l < c.num_layers; ++l) {
    // The buffers are matched to the layer's members by position alone. Several share a size, so
    // swapping two of them would still compile. With H = 384 the first holds 3 * 384 * 384 =
    // 442368 floats.
    w.layers.push_back({fill(3 * H * H), fill(3 * H), fill(H * H), fill(H), fill(H, 1.0f), fill(H), fill(I * H),
                        fill(I), fill(H * I), fill(H), fill(H, 1.0f), fill(H)});
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : std::thread::hardware_concurrency();
  double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 3.0;
  const size_t chunk_tokens = 256, batch = 32;

  std::printf("%-8s %-8s %-8s %-8s %14s %14s\n", "layers", "tokens", "batch", "threads", "chunks/s", "ms/batch");
  for (size_t layers : {6, 12}) {
    BertConfig config;
    config.vocab_size = 30522;
    config.hidden_size = 384;
    config.num_layers = layers;
    // The width must divide evenly among the heads: 384 / 12 = 32 values each.
    config.num_heads = 12;
    config.intermediate_size = 1536;
    config.max_positions = 512;
    config.type_vocab_size = 2;
    BertEncoder encoder(random_weights(config), threads);

    // Seeded again for each layer count, so the 6-layer and 12-layer runs embed identical chunks.
    std::mt19937 rng(2);
    // The upper bound stays below vocab_size (30522), so each id has an embedding row.
    std::uniform_int_distribution<int32_t> token(1000, 30000);
    std::vector<std::vector<int32_t>> chunks(batch, std::vector<int32_t>(chunk_tokens));
    for (auto& chunk : chunks) {
      for (auto& id : chunk) id = token(rng);
      chunk.front() = 101;
      chunk.back() = 102;
    }

    encoder.embed(chunks, quarry::bert::Pooling::Cls);  // warm-up: page in weights and buffers
    size_t batches = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    // The clock is read after a whole batch, so at least one runs and the last may overshoot the
    // limit. Dividing by the real elapsed time accounts for that: 10 batches in 3.2 s give 320 /
    // 3.2 = 100 chunks/s and 320 ms/batch.
    do {
      encoder.embed(chunks, quarry::bert::Pooling::Cls);
      ++batches;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("%-8zu %-8zu %-8zu %-8zu %14.1f %14.1f\n", layers, chunk_tokens, batch, threads,
                static_cast<double>(batches * batch) / elapsed, elapsed * 1000.0 / static_cast<double>(batches));
  }
  return 0;
}
