// generation_config.json and tokenizer_config.json of a model folder.

#include <cstdint>
#include <string_view>

#include "tessel/server/generation_config_io/generation_config_io.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One input feeds both parsers, so a single corpus entry exercises both formats. The view
  // carries its own length: the bytes have no terminating zero.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessel::server::parse_generation_config(text, "generation_config.json");
  (void)tessel::server::parse_tokenizer_config(text, "tokenizer_config.json");
  return 0;
}
