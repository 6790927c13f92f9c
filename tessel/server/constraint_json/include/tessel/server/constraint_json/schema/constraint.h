#pragma once
// Holds the model's answer to a JSON Schema: once engaged, every mask allows exactly the
// tokens whose bytes the schema grammar accepts next (and end-of-sequence tokens once the
// value is whole); while the output is reasoning and not yet engaged, every token is free.

#include <memory>
#include <vector>

#include "tessel/models/constraint/constraint.h"
#include "tessel/server/constraint_json/json_object_constraint.h"
#include "tessel/server/constraint_json/schema/compiler.h"
#include "tessel/server/constraint_json/schema/grammar.h"
#include "tessel/server/constraint_json/token_bytes_map.h"

namespace tessel::server::constraint_json::schema {

class SchemaConstraint final : public models::ConstraintEngine {
 public:
  // Compiles the schema (with its own "$defs"/"definitions") and fails with the compiler's error;
  // `free` bounds the strings the schema leaves undescribed.
  static SchemaResult<std::unique_ptr<SchemaConstraint>> create(
      const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer, std::vector<uint32_t> eos_ids, const Json& schema,
      bool strict, FreeStrings free = {});
  static SchemaResult<std::unique_ptr<SchemaConstraint>> create(std::shared_ptr<const TokenBytesMap> token_bytes,
                                                                std::vector<uint32_t> eos_ids, const Json& schema,
                                                                bool strict, FreeStrings free = {});

  std::string debug() const override;
  std::span<const uint8_t> step_mask(size_t vocab_size) override;
  void advance(uint32_t token_id) override;
  bool finished() const override { return engaged_ && grammar_.can_end(); }

  const ThinkingFlag& thinking_flag() const { return thinking_flag_; }
  bool engaged() const { return engaged_; }
  const SchemaGrammar& grammar() const { return grammar_; }

 private:
  SchemaConstraint(std::shared_ptr<const SchemaGraph> graph, std::shared_ptr<const TokenBytesMap> token_bytes,
                   std::vector<uint32_t> eos_ids, FreeStrings free);
  bool is_eos(uint32_t id) const;
  void feed_bytes(std::string_view bytes);
  void feed_bytes_partial(std::string_view bytes);
  void log_mask() const;

  std::shared_ptr<const SchemaGraph> graph_;  // owns the nodes the grammar points into
  SchemaGrammar grammar_;
  std::vector<uint32_t> eos_ids_;
  std::vector<uint8_t> mask_;
  std::shared_ptr<const TokenBytesMap> token_bytes_;
  ThinkingFlag thinking_flag_ = std::make_shared<std::atomic<bool>>(false);
  bool engaged_ = false;
  MaskFiller<SchemaGrammar> filler_;
};

}  // namespace tessel::server::constraint_json::schema
