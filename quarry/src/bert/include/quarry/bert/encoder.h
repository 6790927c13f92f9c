#pragma once
// The BERT forward pass on the CPU. A batch of token sequences is packed end to end with no
// padding: the per-token layers run over all rows at once, and attention runs per sequence,
// so a sequence's output never depends on what else is in the batch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quarry/bert/catalogue.h"
#include "quarry/bert/model.h"
#include "quarry/core/parallel_for.h"

namespace quarry::bert {

class BertEncoder {
 public:
  // `threads` counts the calling thread; 0 means one per core. Matrix products run one
  // OpenBLAS thread per worker, so the pool is the only source of parallelism.
  BertEncoder(BertWeights weights, size_t threads);

  const BertConfig& config() const { return weights_.config; }

  // The last layer's output for every token: sequences one after another, hidden_size floats
  // per token. Ids must be below vocab_size and sequences no longer than max_positions
  // (longer ones are cut there).
  std::vector<float> hidden_states(const std::vector<std::vector<int32_t>>& sequences) const;

  // One unit-length vector per sequence, pooled as asked. An empty sequence gives zeros.
  std::vector<std::vector<float>> embed(const std::vector<std::vector<int32_t>>& sequences, Pooling pooling) const;

 private:
  // Runs the layers; the result lives in the scratch buffers until the next pass. Holds mutex_.
  const float* forward(const std::vector<std::vector<int32_t>>& sequences) const;

  BertWeights weights_;
  std::unique_ptr<ParallelFor> pool_;
  mutable std::mutex mutex_;  // one forward pass at a time on the pool and scratch
  struct Scratch {
    std::vector<float> x, qkv, ctx, sum, inter;
  };
  mutable Scratch scratch_;
};

// Scales a vector to unit length; a zero vector stays zero.
void normalize_l2(std::vector<float>& vector);

}  // namespace quarry::bert
