#pragma once
// The "json_object" response format as a decoding constraint: the model talks freely until
// it opens a JSON object or array (outside its reasoning), then only tokens that keep the
// output valid JSON are allowed until the outermost container closes, and then only
// end-of-sequence tokens.

#include <atomic>
#include <memory>
#include <vector>

#include "tessel/models/constraint/constraint.h"
#include "tessel/server/constraint_json/json_grammar.h"
#include "tessel/server/constraint_json/token_bytes_map.h"

namespace tessel::server::constraint_json {

// True while the model's output is inside its reasoning section. The generation's per-token
// step stores it; the constraint allows every token while it is set and not yet engaged.
using ThinkingFlag = std::shared_ptr<std::atomic<bool>>;

class JsonObjectConstraint final : public models::ConstraintEngine {
 public:
  JsonObjectConstraint(const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer, std::vector<uint32_t> eos_ids);
  JsonObjectConstraint(std::shared_ptr<const TokenBytesMap> token_bytes, std::vector<uint32_t> eos_ids);

  std::string debug() const override;
  std::span<const uint8_t> step_mask(size_t vocab_size) override;
  void advance(uint32_t token_id) override;
  bool finished() const override { return engaged_ && grammar_.done(); }

  const ThinkingFlag& thinking_flag() const { return thinking_flag_; }
  bool engaged() const { return engaged_; }
  const JsonGrammar& grammar() const { return grammar_; }

 private:
  bool is_eos(uint32_t id) const;

  JsonGrammar grammar_;
  std::vector<uint32_t> eos_ids_;
  std::vector<uint8_t> mask_;
  std::shared_ptr<const TokenBytesMap> token_bytes_;
  ThinkingFlag thinking_flag_ = std::make_shared<std::atomic<bool>>(false);
  bool engaged_ = false;
  MaskFiller<JsonGrammar> filler_;
};

}  // namespace tessel::server::constraint_json
