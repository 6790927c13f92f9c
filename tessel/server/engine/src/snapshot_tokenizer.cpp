/*
 * Loads a snapshot's tokenizer.json and derives the tokenizer kind from the same parsed document,
 * so the file is read once.
 */
#include "tessel/server/engine/snapshot_tokenizer.h"

#include <nlohmann/json.hpp>

#include "common/read_file.h"

namespace tessel::server::engine {

Result<LoadedTokenizer> load_snapshot_tokenizer(const std::filesystem::path& snapshot) {
  const std::filesystem::path path = snapshot / "tokenizer.json";
  auto text = common::read_whole_file(path);
  if (!text.ok()) return common::fail(Error::other("load tokenizer: " + path.string() + ": " + text.error().message()));
  // The last argument turns exceptions off: malformed JSON gives a discarded value instead of a
  // throw. The raw text then goes to the text loader, whose result decides success, and the kind
  // falls back to Other.
  const auto doc = nlohmann::json::parse(text.value(), nullptr, false);
  auto tokenizer = doc.is_discarded() ? tokenizer::Tokenizer::from_json_text(text.value())
                                      : tokenizer::Tokenizer::from_json(doc);
  if (!tokenizer.ok()) return common::fail(Error::other("load tokenizer: " + tokenizer.error().message));
  return LoadedTokenizer{std::move(tokenizer).value(),
                         doc.is_discarded() ? TokenizerKind::Other : tokenizer_kind_from_tokenizer_json(doc)};
}

const char* tokenizer_kind_name(TokenizerKind kind) {
  switch (kind) {
    case TokenizerKind::SpmStrip: return "SpmStrip";
    case TokenizerKind::SpmNoStrip: return "SpmNoStrip";
    case TokenizerKind::ByteLevel: return "ByteLevel";
    case TokenizerKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

}  // namespace tessel::server::engine
