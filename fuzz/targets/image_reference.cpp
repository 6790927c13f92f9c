// An image reference from a request: whatever the bytes, classification names one of the four
// kinds, and the lenient base64 reader (alone and through data URIs and bare base64) either
// decodes at most three bytes per four alphabet characters or says why not. Web addresses and
// files are classified only, never fetched or read.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "tessel/server/image_io/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::set_min_log_level(common::LogLevel::Error);
    return true;
  }();
  (void)quiet;
  using namespace tessel::server::image_io;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = base64_decode(input);
  if (decoded.ok()) {
    if (decoded->empty() || decoded->size() > size * 3 / 4) __builtin_trap();
  } else if (decoded.error() != "empty base64 payload" && !decoded.error().starts_with("invalid base64 char '")) {
    __builtin_trap();
  }

  const ImageRefKind kind = classify_reference(input);
  if (detect_kind(input) != kind_name(kind)) __builtin_trap();
  if (kind == ImageRefKind::DataUri || kind == ImageRefKind::Base64) {
    const auto loaded = load_image(input, 1);
    if (loaded.ok() && loaded->empty()) __builtin_trap();
  }
  return 0;
}
