// The embedding model's tokenizer.json (WordPiece); and any text through a fixed tokenizer.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarry/bert/wordpiece.h"
#include "testkit/bert_folder.h"

namespace {
// Stays empty if the built-in vocabulary fails to parse, and the encode step is then skipped.
std::optional<quarry::bert::WordPieceTokenizer> fixed;
}

// libFuzzer calls this once before the first input, so the fixed tokenizer is built a single time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto parsed = quarry::bert::WordPieceTokenizer::parse(testkit::bert::tokenizer_json(testkit::bert::test_vocab()));
  if (parsed.ok()) fixed.emplace(std::move(*parsed));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes serve twice, first as a tokenizer definition and then as text to encode.
  auto tokenizer = quarry::bert::WordPieceTokenizer::parse(text);
  if (tokenizer.ok()) (void)tokenizer->encode("Hello, World! caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD unaffable", 32);
  if (fixed) (void)fixed->encode(text, 512);
  return 0;
}
