// config.json of a model folder.

#include <cstdint>
#include <string_view>

#include "tessel/loader/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tessel::loader::parse_config(text, "config.json");
  // Only an accepted config has a value to dereference; its derived getters run too, since parsing
  // alone need not reach their code.
  if (config.ok()) {
    (void)config->head_dim();
    (void)config->eos_token_ids();
    (void)config->is_paroquant();
  }
  return 0;
}
