#pragma once
// Turns the growing list of generated ids into the text each new id adds, never sending half a
// character and never re-sending text the decoder rewrote.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server {

// The family of a tokenizer's decoder; only SpmStrip changes how text is streamed.
enum class TokenizerKind : uint8_t { SpmStrip = 0, SpmNoStrip = 1, ByteLevel = 2, Other = 3 };

// Recognises the kind from a parsed tokenizer.json; never fails.
TokenizerKind tokenizer_kind_from_tokenizer_json(const nlohmann::json& doc);

class StreamingDetokenizer {
 public:
  explicit StreamingDetokenizer(TokenizerKind kind) : kind_(kind) {}

  // Appends `id` and returns the text it adds (possibly empty).
  tokenizer::TokResult<std::string> step(const tokenizer::Tokenizer& tokenizer, uint32_t id);
  // Whatever is still held back, a trailing U+FFFD included; called once at the end.
  tokenizer::TokResult<std::string> finalize(const tokenizer::Tokenizer& tokenizer);

  const std::vector<uint32_t>& ids() const { return ids_; }
  const std::string& decoded() const { return decoded_; }
  bool first_pending() const { return first_pending_; }
  TokenizerKind kind() const { return kind_; }

 private:
  std::string accept(std::string full);

  std::vector<uint32_t> ids_;
  std::string decoded_;
  bool first_pending_ = true;
  TokenizerKind kind_;
};

}  // namespace tessel::server
