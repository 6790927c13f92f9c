/*
 * Stands in for a real snapshot in the cache tests: plain fields set by a test drive what the
 * accessors report, so reuse, mismatch and failure paths can be picked directly. entry_of builds
 * an entry whose hashes match lookups seeded with test_seed for the same quant. prepare_reuse goes
 * through deep_clone, so both obey the same failure switch and add to the same copy count.
 */
#pragma once
// A snapshot type for prompt-cache tests: token ids and hashes, no tensors.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/prompt_cache/prompt_cache.h"

namespace tessel::models::testing {

struct FakeQuant {
  std::string text = "k8v8";
  bool operator==(const FakeQuant&) const = default;
  std::string display() const { return text; }
  uint64_t cache_key_salt() const {
    return fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

struct FakeEntry {
  using Quant = FakeQuant;

  std::vector<uint32_t> prompt;
  std::vector<uint64_t> hashes;
  uint64_t model = 1;
  std::optional<FakeQuant> quant = FakeQuant{};
  bool hydrated = false;
  uint64_t bytes = 100;
  bool payload_less = false;
  bool truncatable = true;
  bool raw = false;  // resumes anywhere, not only at a block boundary
  uint64_t step = 1;  // of a raw entry: 1 or the positions it resumes at
  bool fail_copies = false;
  // Copying the struct copies the pointer, so a test can read the count from the original or from
  // a copy handed out.
  std::shared_ptr<int> copies = std::make_shared<int>(0);  // shared count of copies made

  std::span<const uint32_t> tokens() const { return prompt; }
  std::span<const uint64_t> block_hashes() const { return hashes; }
  uint64_t model_key() const { return model; }
  std::optional<FakeQuant> kv_quant() const { return quant; }
  bool is_hydrated() const { return hydrated; }
  uint64_t resident_bytes() const { return bytes; }
  bool has_payload_less_layer() const { return payload_less; }
  bool all_layers_truncatable() const { return truncatable; }
  bool resumes_anywhere() const { return raw; }
  uint64_t resume_step() const { return step; }

  Result<FakeEntry> deep_clone() const {
    if (fail_copies) return common::fail(Error::other("copy failed"));
    *copies += 1;
    return FakeEntry(*this);
  }
  Result<FakeEntry> prepare_reuse(ReuseMode mode, uint64_t n) const {
    auto copy = TRY(deep_clone());
    // Only the prompt is shortened: hashes still cover the full one, and other modes ignore n.
    if (mode == ReuseMode::CutBack) copy.prompt.resize(n);
    return copy;
  }
};

// Tokens base, base + 1, ... (distinct prompts for distinct bases).
inline std::vector<uint32_t> prompt_of(size_t len, uint32_t base = 1000) {
  std::vector<uint32_t> out(len);
  for (size_t i = 0; i < len; ++i) out[i] = base + static_cast<uint32_t>(i);
  return out;
}

inline uint64_t test_seed(const FakeQuant& q = {}) { return prompt_cache_seed(0, q.cache_key_salt()); }

inline FakeEntry entry_of(std::vector<uint32_t> prompt, uint64_t bytes = 100, uint64_t model = 1,
                          FakeQuant quant = {}) {
  FakeEntry e;
  // Must run before the move below empties prompt. The quant seeds the chain, so a test that
  // changes quant afterwards keeps hashes that still match the old seed.
  e.hashes = chained_block_hashes_seeded(prompt, test_seed(quant));
  e.prompt = std::move(prompt);
  e.bytes = bytes;
  e.model = model;
  e.quant = quant;
  return e;
}

}  // namespace tessel::models::testing
