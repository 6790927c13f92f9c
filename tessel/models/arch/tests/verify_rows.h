#pragma once
// The check the verify-pass tests share: a pass over several rows against as many one-row steps.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <vector>

#include "tessel/models/arch/architecture.h"

namespace verify_rows {

inline std::vector<uint8_t> bytes_of(const tessel::mlx::Array& a) {
  return a.astype(tessel::mlx::Dtype::F32, tessel::mlx::Device::Cpu).value().to_bytes().value();
}

// Two sets of caches from `caches`, each prefilled with `prompt`; the first `rows` tokens of
// `round` go through one set a token at a time and through the other as one verify pass. The
// pass must hold exactly the steps' bytes, and after the pass is cut back to its first row, the
// second token taken alone must hold the bytes its step had.
inline void expect_pass_holds_step_bits(const tessel::models::arch::Architecture& model,
                                        const std::function<std::vector<tessel::kv_quant::KvCache>()>& caches,
                                        std::span<const uint32_t> prompt, std::span<const uint32_t> round, size_t rows,
                                        tessel::mlx::Device device) {
  auto stepped = caches(), verified = caches();
  for (auto* set : {&stepped, &verified}) {
    for (auto& cache : *set) cache.enter_prefill();
    auto prefill = model.forward_arr_with_cache(prompt, *set, device);
    ASSERT_TRUE(prefill.ok()) << prefill.error().display();
    for (auto& cache : *set) ASSERT_TRUE(cache.exit_prefill(device).ok());
  }
  std::vector<uint8_t> one;
  std::vector<uint8_t> after_first;  // the step after the first row, taken alone
  for (size_t i = 0; i < rows; ++i) {
    auto step = model.forward_seq_last_k_with_cache(round.subspan(i, 1), 1, stepped, device);
    ASSERT_TRUE(step.ok()) << step.error().display();
    const auto values = bytes_of(*step);
    if (i == 1) after_first = values;
    one.insert(one.end(), values.begin(), values.end());
  }
  auto pass = model.forward_seq_last_k_with_cache(round.first(rows), rows, verified, device);
  ASSERT_TRUE(pass.ok()) << pass.error().display();
  EXPECT_EQ(pass->shape(), (std::vector<int32_t>{1, int32_t(rows), int32_t(model.vocab_size())}));
  EXPECT_TRUE(bytes_of(*pass) == one) << "the pass";
  // Keep the first row, take the second again on its own.
  for (auto& cache : verified) ASSERT_TRUE(cache.truncate_to(int32_t(prompt.size() + 1)).ok());
  auto again = model.forward_seq_last_k_with_cache(round.subspan(1, 1), 1, verified, device);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(bytes_of(*again) == after_first) << "the step after the rollback";
}

}  // namespace verify_rows
