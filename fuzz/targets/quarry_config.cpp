// quarry's config.toml.

#include <cstdint>
#include <string_view>

#include "quarry/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quarry::config::parse(text);
  // A rejected input also gets its error rendered, so the message code runs on malformed text too.
  if (!config.ok()) (void)config.error().display();
  return 0;
}
