#pragma once
// Perplexity of a text model over a token corpus: sliding windows, each run without a KV cache,
// averaging the negative log-likelihood of the targets the windows predict.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models {

// How a model lays out its windows: Qwen3 scores a plain corpus slice; Gemma 4 puts its
// beginning-of-sequence token (id 2) first.
enum class PplFamily : uint8_t { Qwen3, Gemma4, Unsupported };

// What the perplexity run needs of a loaded model.
class PplModel {
 public:
  virtual ~PplModel() = default;
  virtual std::string arch_name() const = 0;
  virtual PplFamily ppl_family() const = 0;
  // Logits [1, L, vocab] for every position of the I32 ids [1, L], computed without a cache.
  virtual Result<mlx::Array> forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) = 0;
};

struct PplReport {
  double ppl = 0.0;
  double mean_nll = 0.0;
  uint64_t scored_tokens = 0;
  uint64_t windows = 0;
};

class PplError {
 public:
  enum class Kind : uint8_t { UnsupportedArch, InvalidConfig, Forward };

  static PplError unsupported_arch(std::string arch) { return PplError(Kind::UnsupportedArch, std::move(arch)); }
  static PplError invalid_config(std::string message) { return PplError(Kind::InvalidConfig, std::move(message)); }
  static PplError forward(Error error) { return PplError(std::move(error)); }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  PplError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit PplError(Error error) : kind_(Kind::Forward), forward_(std::move(error)) {}

  Kind kind_;
  std::string text_;
  std::optional<Error> forward_;
};

Result<std::vector<float>> logits_3d_to_host_f32(const mlx::Array& logits, size_t len, size_t vocab);

common::Result<PplReport, PplError> compute_ppl(PplModel& model, std::span<const uint32_t> tokens,
                                                uint32_t ctx_window, uint32_t stride, mlx::Device device);

}  // namespace tessel::models
