// KV cache-type text from the command line and profiles: what parses writes back to the same value.

#include <cstdint>
#include <string_view>

#include "tessel/kv-quant/quant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessel::kv_quant::kv_quant_from_str(text);
  if (!parsed.ok()) {
    (void)parsed.error().message();
    return 0;
  }
  auto again = tessel::kv_quant::kv_quant_from_str(parsed->fmt());
  if (!again.ok() || !(*again == *parsed)) __builtin_trap();
  (void)parsed->debug();
  (void)parsed->estimated_resident_bytes_per_layer(UINT64_MAX / 3, 256, 64);
  return 0;
}
