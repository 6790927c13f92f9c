// The HTML and plain-text readers of quarry's extraction step, on any bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarry/extract/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)quarry::html_to_text(quarry::lossy_utf8(bytes));
  std::string plain = quarry::lossy_utf8(bytes);
  quarry::cap_utf8(plain, size / 2);
  return 0;
}
