// The output head restricted to a hot vocabulary: the head's rows at the hot ids, gathered and
// evaluated once per model, so a draft step multiplies only those rows.

#include <cstring>

#include "tessel/models/qwen3_5_moe/model.h"

namespace tessel::models::qwen3_5_moe {
namespace {

constexpr const char* kWord = "hot_logits_from_final_hidden";

Error refuse(std::string text) { return Error::model(std::string(kWord) + ": " + std::move(text)); }

// The ids of a U32 or I32 array of any shape, each checked against the vocabulary.
Result<std::vector<uint32_t>> host_ids(const mlx::Array& ids, uint64_t vocab) {
  if (ids.dtype() != mlx::Dtype::U32 && ids.dtype() != mlx::Dtype::I32) {
    return common::fail(refuse("hot ids must be U32 or I32, got " + std::string(mlx::dtype_debug_name(ids.dtype()))));
  }
  const std::vector<uint8_t> bytes = TRY(ids.to_bytes());
  std::vector<uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  if (out.empty()) return common::fail(refuse("no hot ids"));
  for (uint32_t id : out) {
    // An I32 below zero reads as a large unsigned value and is refused here too.
    if (id >= vocab) {
      return common::fail(refuse("hot id " + std::to_string(static_cast<int32_t>(id)) + " outside the vocabulary of " +
                                 std::to_string(vocab)));
    }
  }
  return out;
}

Result<mlx::Array> rows(const mlx::Array& a, const mlx::Array& index) {
  mlx::Array out = TRY(a.take(index, 0, mlx::Device::Cpu));
  TRY_VOID(out.eval());
  return out;
}

Result<layers::QuantizedMatrix> quantized_rows(const layers::QuantizedMatrix& m, const mlx::Array& index) {
  layers::QuantizedMatrix out;
  out.mode = m.mode;
  out.group_size = m.group_size;
  out.bits = m.bits;
  out.weight = TRY(rows(m.weight, index));
  out.scales = TRY(rows(m.scales, index));
  if (m.biases) out.biases = TRY(rows(*m.biases, index));
  return out;
}

// The separate head's rows, else the tied embedding's.
Result<Linear> hot_rows(const Qwen3_5MoeText& model, const mlx::Array& index) {
  if (model.lm_head) {
    const auto& kind = model.lm_head->kind;
    if (const auto* dense = std::get_if<Linear::Dense>(&kind)) return Linear::dense(TRY(rows(dense->weight, index)));
    if (const auto* q = std::get_if<Linear::Quantized>(&kind)) return Linear::quantized(TRY(quantized_rows(*q, index)));
    return common::fail(refuse("Paro lm_head not supported for restricted-vocab hot-path (not expected in practice)"));
  }
  const auto& kind = model.embed_tokens.kind;
  if (const auto* q = std::get_if<layers::Embedding::Quantized>(&kind)) {
    return Linear::quantized(TRY(quantized_rows(*q, index)));
  }
  return Linear::dense(TRY(rows(std::get<layers::Embedding::Dense>(kind).table, index)));
}

}  // namespace

Result<mlx::Array> Qwen3_5MoeText::hot_logits_from_final_hidden(const mlx::Array& hidden, const mlx::Array& hot_ids,
                                                                 mlx::Device device) const {
  std::vector<uint32_t> ids = TRY(host_ids(hot_ids, config.vocab_size));
  std::lock_guard lock(cached_hot_head->mutex);
  std::optional<CachedHotHead>& slot = cached_hot_head->head;
  if (!slot) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 4);
    const mlx::Array index = TRY(mlx::Array::from_bytes(bytes, {static_cast<int32_t>(ids.size())}, mlx::Dtype::I32));
    slot = CachedHotHead{TRY(hot_rows(*this, index)), std::move(ids)};
  } else if (slot->ids != ids) {
    return common::fail(refuse("the hot head was built for " + std::to_string(slot->ids.size()) +
                               " ids; this call passes a different list of " + std::to_string(ids.size()) + " ids"));
  }
  return slot->head.forward(hidden, device);
}

}  // namespace tessel::models::qwen3_5_moe
