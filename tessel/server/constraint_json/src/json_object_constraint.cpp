/*
 * Steers token choice so that the output becomes one JSON object or array. step_mask() gives each
 * vocabulary id a 1 or 0, and advance() feeds the chosen token's bytes to grammar_, so each mask
 * depends on the tokens fed before it. Until advance() meets an opening bracket with
 * thinking_flag_ clear, the mask allows every token.
 */
#include "tessel/server/constraint_json/json_object_constraint.h"

#include <algorithm>

#include "common/log.h"
#include "constraint_common.h"

namespace tessel::server::constraint_json {
namespace {

constexpr const char* kTarget = "tessel_server::constraint_json";

}  // namespace

JsonObjectConstraint::JsonObjectConstraint(const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer,
                                           std::vector<uint32_t> eos_ids)
    : JsonObjectConstraint(TokenBytesMap::shared_for(tokenizer), std::move(eos_ids)) {}

JsonObjectConstraint::JsonObjectConstraint(std::shared_ptr<const TokenBytesMap> token_bytes,
                                           std::vector<uint32_t> eos_ids)
    : eos_ids_(std::move(eos_ids)), token_bytes_(std::move(token_bytes)) {}

std::string JsonObjectConstraint::debug() const {
  return "JsonObjectConstraint { done: " + std::string(grammar_.done() ? "true" : "false") +
         ", eos_ids: " + format_ids(eos_ids_) + ", vocab_size: " + std::to_string(token_bytes_->vocab_size()) + " }";
}

bool JsonObjectConstraint::is_eos(uint32_t id) const {
  return std::find(eos_ids_.begin(), eos_ids_.end(), id) != eos_ids_.end();
}

// The returned span views mask_, so the next call overwrites what an earlier caller still holds.
std::span<const uint8_t> JsonObjectConstraint::step_mask(size_t vocab_size) {
  if (!engaged_) {
    reset_mask(mask_, vocab_size, 1);
    return mask_;
  }
  reset_mask(mask_, vocab_size, 0);
  if (!grammar_.done()) {
    filler_.fill(token_bytes_->index(), grammar_, mask_);
  }
  // An end token ends the output: allowed once the value is complete, never inside it (its
  // text could otherwise pass as string contents and cut the JSON short).
  for (uint32_t e : eos_ids_)
    if (e < vocab_size) mask_[e] = grammar_.done() ? 1 : 0;
  return mask_;
}

void JsonObjectConstraint::advance(uint32_t token_id) {
  // The text of an end token is not part of the JSON and must not reach the grammar.
  if (is_eos(token_id)) return;
  const std::string_view bytes = token_bytes_->bytes(token_id);
  if (engaged_) {
    for (char c : bytes) {
      if (!grammar_.step(static_cast<uint8_t>(c))) {
        common::log(common::LogLevel::Warn, kTarget, "JsonObjectConstraint: grammar rejected byte; forcing terminal",
                    {{"byte", std::to_string(static_cast<uint8_t>(c))}});
        // Once the grammar is forced to its end, the rest of the token is dropped and later masks
        // offer only end tokens.
        grammar_.force_done();
        return;
      }
    }
    return;
  }
  if (thinking_flag_->load()) return;
  // Text before the bracket is skipped: a token holding x{"a engages at the brace. A token without
  // a bracket leaves the mask open.
  const size_t start = bytes.find_first_of("{[");
  if (start == std::string_view::npos) return;
  engaged_ = true;
  common::log(common::LogLevel::Info, kTarget, "JsonObjectConstraint: engaging from this token",
              {{"token_id", std::to_string(token_id)}, {"engage_byte", std::to_string(static_cast<uint8_t>(bytes[start]))}});
  // The grammar keeps the state after the last byte it accepted.
  for (char c : bytes.substr(start)) {
    // JsonGrammar::step() can change state even when it returns false, so each byte is tried on a
    // copy. For a token {}. the grammar stays at the finished {} and the point is ignored.
    JsonGrammar next = grammar_;
    if (!next.step(static_cast<uint8_t>(c))) {
      if (common::min_log_level() <= common::LogLevel::Debug)
        common::log(common::LogLevel::Debug, kTarget,
                    "JsonObjectConstraint: engagement token suffix byte rejected (expected for multi-byte tokens); "
                    "stopping feed",
                    {{"byte", std::to_string(static_cast<uint8_t>(c))}});
      return;
    }
    grammar_ = std::move(next);
  }
}

}  // namespace tessel::server::constraint_json
