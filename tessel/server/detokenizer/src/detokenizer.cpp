/*
 * Recognises the decoder family from a parsed tokenizer.json and streams the text of generated
 * ids. Both step and finalize decode the whole id list again and hand the result to accept, which
 * sends only what extends the text accepted before. The ids, that text and the flag for the first
 * piece carry over between calls, so one object serves one stream.
 */
#include "tessel/server/detokenizer/detokenizer.h"

#include <nlohmann/json.hpp>

namespace tessel::server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";

// Gives an empty string for anything without a textual type, so callers can compare without checks
// of their own.
std::string type_of(const nlohmann::json& step) {
  if (step.is_object()) {
    auto it = step.find("type");
    if (it != step.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool replaces_space_marker(const nlohmann::json& step) {
  if (type_of(step) != "Replace") return false;
  auto pattern = step.find("pattern");
  if (pattern == step.end() || !pattern->is_object()) return false;
  auto literal = pattern->find("String");
  auto content = step.find("content");
  return literal != pattern->end() && literal->is_string() && literal->get<std::string>() == kSpaceMarker &&
         content != step.end() && content->is_string() && content->get<std::string>() == " ";
}

}  // namespace

TokenizerKind tokenizer_kind_from_tokenizer_json(const nlohmann::json& doc) {
  if (!doc.is_object()) return TokenizerKind::Other;
  auto decoder = doc.find("decoder");
  if (decoder == doc.end()) return TokenizerKind::Other;
  std::string type = type_of(*decoder);
  if (type == "ByteLevel") return TokenizerKind::ByteLevel;
  if (type != "Sequence") return TokenizerKind::Other;
  auto steps = decoder->find("decoders");
  if (steps == decoder->end() || !steps->is_array() || steps->empty()) return TokenizerKind::Other;
  std::vector<std::string> types;
  for (const auto& s : *steps) types.push_back(type_of(s));
  if (!replaces_space_marker((*steps)[0])) return TokenizerKind::Other;
  // Order and length must match exactly; an extra step after Strip gives Other.
  if (types == std::vector<std::string>{"Replace", "ByteFallback", "Fuse", "Strip"}) return TokenizerKind::SpmStrip;
  if (types == std::vector<std::string>{"Replace", "ByteFallback", "Fuse"}) return TokenizerKind::SpmNoStrip;
  return TokenizerKind::Other;
}

std::string StreamingDetokenizer::accept(std::string full) {
  std::string piece;
  // If earlier text was rewritten, nothing is sent, but the new text still becomes the base: "a",
  // "X", "Xc" sends "a", nothing, "c".
  if (full.compare(0, decoded_.size(), decoded_) == 0) piece = full.substr(decoded_.size());
  decoded_ = std::move(full);
  if (!piece.empty() && first_pending_) {
    first_pending_ = false;
    if (kind_ == TokenizerKind::SpmStrip && piece[0] == ' ') piece.erase(0, 1);
  }
  return piece;
}

tokenizer::TokResult<std::string> StreamingDetokenizer::step(const tokenizer::Tokenizer& tokenizer, uint32_t id) {
  ids_.push_back(id);
  std::string full = TRY(tokenizer.decode(ids_, true));
  // Leaves decoded_ as it was, so the text held back goes out with a later piece.
  if (full.size() >= kReplacement.size() && full.compare(full.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0)
    return std::string();
  return accept(std::move(full));
}

tokenizer::TokResult<std::string> StreamingDetokenizer::finalize(const tokenizer::Tokenizer& tokenizer) {
  std::string full = TRY(tokenizer.decode(ids_, true));
  return accept(std::move(full));
}

}  // namespace tessel::server
