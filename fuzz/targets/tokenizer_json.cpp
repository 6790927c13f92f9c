// tokenizer.json of a model folder: loading, then encoding and decoding a fixed sample.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessel/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::tokenizer::Tokenizer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokenizer = Tokenizer::from_json_text(text);
  if (!tokenizer.ok()) return 0;
  const Tokenizer& t = **tokenizer;
  // Mixes ASCII, repeated spaces, multi-byte UTF-8, a marker-like string and a last byte that is
  // never valid UTF-8. The literal is split before "de" because the hex escape would otherwise
  // swallow those letters.
  auto ids = t.encode("Hello, world!  123 \xC3\xBCnic\xC3\xB6" "de \xE4\xBD\xA0\xE5\xA5\xBD\n\t<|im_start|>x\xFF");
  if (ids.ok()) (void)t.decode(*ids, false);
  std::vector<uint32_t> probe;
  for (uint32_t id = 0; id < 64; ++id) probe.push_back(id);
  // The largest possible id makes decode meet one outside the vocabulary.
  probe.push_back(UINT32_MAX);
  (void)t.decode(probe, true);
  (void)t.vocab_size(true);
  (void)t.id_to_token(0);
  (void)t.token_to_id("a");
  return 0;
}
