/*
 * Steers token choice so that the output matches a compiled schema. create() compiles the schema
 * and fails if it is refused; after that, step_mask() and advance() take turns, the first marking
 * the tokens that may come next and the second feeding the chosen token to grammar_. While
 * thinking_flag_ is set and the constraint isn't engaged, everything is allowed. The first call of
 * step_mask() with the flag clear engages it, and advance() can do so too if it comes first.
 */
#include "tessel/server/constraint_json/schema/constraint.h"

#include <algorithm>

#include "../constraint_common.h"
#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::server::constraint_json::schema {
namespace {

constexpr const char* kTarget = "tessel_server::constraint_json::schema::constraint";
constexpr const char* kPolicy = "immediate";

bool debug_enabled() { return common::min_log_level() <= common::LogLevel::Debug; }

}  // namespace

SchemaResult<std::unique_ptr<SchemaConstraint>> SchemaConstraint::create(
    const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer, std::vector<uint32_t> eos_ids, const Json& schema,
    bool strict, FreeStrings free) {
  // Compile first: a refused schema costs no vocabulary decoding.
  auto graph = TRY(compile_schema(schema, strict));
  return std::unique_ptr<SchemaConstraint>(
      new SchemaConstraint(std::move(graph), TokenBytesMap::shared_for(tokenizer), std::move(eos_ids), free));
}

SchemaResult<std::unique_ptr<SchemaConstraint>> SchemaConstraint::create(std::shared_ptr<const TokenBytesMap> token_bytes,
                                                                        std::vector<uint32_t> eos_ids,
                                                                        const Json& schema, bool strict,
                                                                        FreeStrings free) {
  auto graph = TRY(compile_schema(schema, strict));
  return std::unique_ptr<SchemaConstraint>(
      new SchemaConstraint(std::move(graph), std::move(token_bytes), std::move(eos_ids), free));
}

// The grammar starts from graph_ because the graph parameter has been moved from by then. Members
// are initialised in declaration order, so graph_ must stay declared before grammar_.
SchemaConstraint::SchemaConstraint(std::shared_ptr<const SchemaGraph> graph,
                                   std::shared_ptr<const TokenBytesMap> token_bytes, std::vector<uint32_t> eos_ids,
                                   FreeStrings free)
    : graph_(std::move(graph)),
      grammar_(graph_->root(), free),
      eos_ids_(std::move(eos_ids)),
      token_bytes_(std::move(token_bytes)) {}

std::string SchemaConstraint::debug() const {
  return "SchemaConstraint { done: " + std::string(grammar_.is_done() ? "true" : "false") +
         ", eos_ids: " + format_ids(eos_ids_) + ", vocab_size: " + std::to_string(token_bytes_->vocab_size()) +
         ", engage_policy: Immediate }";
}

bool SchemaConstraint::is_eos(uint32_t id) const {
  return std::find(eos_ids_.begin(), eos_ids_.end(), id) != eos_ids_.end();
}

std::span<const uint8_t> SchemaConstraint::step_mask(size_t vocab_size) {
  if (!engaged_) {
    // The flag is read again on each call until the constraint engages, so the first mask after it
    // clears is already restricted.
    if (thinking_flag_->load(std::memory_order_acquire)) {
      reset_mask(mask_, vocab_size, 1);
      return mask_;
    }
    common::log(common::LogLevel::Info, kTarget, "SchemaConstraint: proactively engaging at first step_mask (scalar root)",
                {{"policy", kPolicy}});
    // Set before any byte is fed, so the very first token of the answer is limited to what can
    // start the root value.
    engaged_ = true;
  }
  reset_mask(mask_, vocab_size, 0);
  // With the value finished, only end tokens are left to allow, and the vocabulary search is
  // skipped.
  if (grammar_.is_done()) {
    for (uint32_t e : eos_ids_)
      if (e < vocab_size) mask_[e] = 1;
    // Counting scans the whole mask, so it is done only when the result will be logged.
    if (debug_enabled()) {
      const size_t allowed = static_cast<size_t>(std::count(mask_.begin(), mask_.end(), 1));
      common::log(common::LogLevel::Debug, kTarget, "SchemaConstraint::step_mask result (fast-path: grammar done)",
                  {{"allowed_count", std::to_string(allowed)}, {"grammar_done", "true"}});
    }
    return mask_;
  }
  filler_.fill(token_bytes_->index(), grammar_, mask_);
  // End tokens end the output: allowed exactly when the bytes so far are one whole value.
  const bool can_end = grammar_.can_end();
  // Runs after fill() and overwrites what it set for these ids, since the text of an end token
  // could also fit inside a string. A root number such as 12 may end here even though more digits
  // could follow.
  for (uint32_t e : eos_ids_)
    if (e < vocab_size) mask_[e] = can_end ? 1 : 0;
  if (debug_enabled()) log_mask();
  return mask_;
}

void SchemaConstraint::log_mask() const {
  std::vector<uint32_t> examples;
  size_t allowed = 0;
  for (size_t i = 0; i < mask_.size(); ++i) {
    if (!mask_[i]) continue;
    ++allowed;
    const std::string_view bytes = token_bytes_->bytes(static_cast<uint32_t>(i));
    // Byte 60 in the log fields is the character <. At most five allowed tokens starting with it
    // are kept as examples, while the count covers all allowed tokens.
    if (examples.size() < 5 && !bytes.empty() && bytes.front() == '<') examples.push_back(static_cast<uint32_t>(i));
  }
  COMMON_LOG(common::LogLevel::Debug, kTarget, "SchemaConstraint::step_mask result",
             {{"allowed_count", std::to_string(allowed)},
              {"byte60_allowed", examples.empty() ? "false" : "true"},
              {"byte60_examples", format_ids(examples)},
              {"grammar_done", grammar_.is_done() ? "true" : "false"}});
}

void SchemaConstraint::feed_bytes(std::string_view bytes) {
  // Read before the loop changes the grammar, so the warning can tell bytes after a finished value
  // from a bad byte inside one.
  const bool was_done = grammar_.done();
  for (char c : bytes) {
    if (grammar_.step(static_cast<uint8_t>(c))) continue;
    common::log(common::LogLevel::Warn, kTarget, "SchemaConstraint: grammar rejected byte; forcing terminal",
                {{"byte", std::to_string(static_cast<uint8_t>(c))},
                 {"all_bytes", format_bytes(bytes)},
                 {"grammar_was_done_before", was_done ? "true" : "false"}});
    // The bytes left in the token are dropped, and the grammar counts as finished from here on.
    grammar_.force_done();
    return;
  }
}

void SchemaConstraint::feed_bytes_partial(std::string_view bytes) {
  // The grammar keeps the state after the last byte it accepted.
  for (char c : bytes) {
    // The copy takes the step, so a refused byte leaves grammar_ as it was and the value can go on
    // from there. feed_bytes() instead treats a refusal as the end of the output.
    SchemaGrammar next = grammar_;
    if (!next.step(static_cast<uint8_t>(c))) {
      if (debug_enabled())
        common::log(common::LogLevel::Debug, kTarget,
                    "SchemaConstraint: engagement token suffix byte rejected (expected for multi-byte tokens); "
                    "stopping feed",
                    {{"byte", std::to_string(static_cast<uint8_t>(c))}});
      return;
    }
    grammar_ = std::move(next);
  }
}

void SchemaConstraint::advance(uint32_t token_id) {
  if (is_eos(token_id)) return;
  const std::string_view bytes = token_bytes_->bytes(token_id);
  if (debug_enabled())
    common::log(common::LogLevel::Debug, kTarget, "SchemaConstraint::advance",
                {{"token_id", std::to_string(token_id)},
                 {"bytes", format_bytes(bytes)},
                 {"grammar_done", grammar_.done() ? "true" : "false"},
                 {"engaged", engaged_ ? "true" : "false"}});
  if (engaged_) return feed_bytes(bytes);
  // Tokens produced while thinking, and tokens without bytes, don't engage the constraint.
  if (thinking_flag_->load() || bytes.empty()) return;
  engaged_ = true;
  // Taken before anything is fed, so it holds the bytes that may start the root value.
  const auto allowed = grammar_.allowed_bytes();
  const size_t first = bytes.find_first_not_of(" \t\n\r");
  const std::string id = std::to_string(token_id);
  if (first == std::string_view::npos) {
    common::log(common::LogLevel::Info, kTarget, "SchemaConstraint: engaging (scalar root, whitespace token)",
                {{"token_id", id}, {"policy", kPolicy}});
    // Whitespace is fed through the grammar like normal output, so it counts there, and the value
    // is still to come.
    return feed_bytes(bytes);
  }
  const uint8_t b = static_cast<uint8_t>(bytes[first]);
  // Only the first byte after leading whitespace decides. For a root number, the token 7x engages
  // at the 7, and the x is refused without undoing it.
  if (allowed[b]) {
    common::log(common::LogLevel::Info, kTarget,
                "SchemaConstraint: engaging (scalar root, first post-think token, valid starter)",
                {{"token_id", id}, {"engage_byte", std::to_string(b)}, {"policy", kPolicy}});
    return feed_bytes_partial(bytes.substr(first));
  }
  // Nothing is fed, not even a valid starter later in the token. The grammar stays at its start,
  // and since engaged_ is set, the next mask allows only tokens that can begin the value.
  common::log(common::LogLevel::Info, kTarget,
              "SchemaConstraint: engaging (scalar root, non-JSON token discarded, mask will correct)",
              {{"token_id", id}, {"first_byte", std::to_string(b)}, {"policy", kPolicy}});
}

}  // namespace tessel::server::constraint_json::schema
