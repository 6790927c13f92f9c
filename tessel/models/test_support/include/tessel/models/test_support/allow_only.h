#pragma once
// A decoding constraint for tests: allows only the listed ids, and records every id it is told
// about.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/models/constraint/constraint.h"

namespace tessel::models::test_support {

class AllowOnly final : public ConstraintEngine {
 public:
  explicit AllowOnly(std::set<uint32_t> allowed) : allowed_(std::move(allowed)) {}
  std::string debug() const override { return "AllowOnly"; }
  std::span<const uint8_t> step_mask(size_t vocab_size) override {
    mask_.assign(vocab_size, 0);
    for (uint32_t id : allowed_) {
      if (id < vocab_size) mask_[id] = 1;
    }
    return mask_;
  }
  void advance(uint32_t id) override { seen.push_back(id); }
  bool finished() const override { return false; }

  std::vector<uint32_t> seen;

 private:
  std::set<uint32_t> allowed_;
  std::vector<uint8_t> mask_;
};

}  // namespace tessel::models::test_support
